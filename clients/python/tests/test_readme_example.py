"""The README's example, as an app developer pastes it: as it is, and with the path of a
helper that presses and releases Fn and exits."""

import re
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import fn_key_monitor as client
from processes import Relay

README = Path(__file__).resolve().parents[1] / "README.md"
EXAMPLE = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
PACKAGE_FOLDER = str(Path(client.__file__).resolve().parents[1])
DEADLINE = 10


def run(example):
    return subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                          timeout=DEADLINE, env={"PYTHONPATH": PACKAGE_FOLDER})


class ReadmeExample(unittest.TestCase):
    def test_as_pasted_it_says_where_it_looked(self):
        ran = run(EXAMPLE)
        self.assertEqual((ran.returncode, ran.stderr), (0, ""))
        self.assertEqual(ran.stdout, "not started: not-started '/path/to/fn-key-monitor': "
                                     "No such file or directory\n")

    def test_with_a_helper_it_records_while_fn_is_down(self):
        with tempfile.TemporaryDirectory() as folder:
            relay = Relay(Path(folder), Path(folder) / "pids")
            self.addCleanup(relay.close)
            example = EXAMPLE.replace("/path/to/fn-key-monitor", relay.path)
            app = subprocess.Popen([sys.executable, "-c", example], stdout=subprocess.PIPE,
                                   text=True, env={"PYTHONPATH": PACKAGE_FOLDER,
                                                   "PYTHONUNBUFFERED": "1"})
            # Its life is bounded, so that a read of an app that says nothing ends.
            watch = threading.Timer(DEADLINE, app.kill)
            watch.start()
            try:
                heard = []
                for level in ("FN_KEY_DOWN", "FN_KEY_UP"):
                    relay.send(level)
                    heard.append(app.stdout.readline())
                relay.close()
                heard.append(app.stdout.read())
                self.assertEqual(app.wait(DEADLINE), 0)
            finally:
                watch.cancel()
                app.kill()
                app.wait()
                app.stdout.close()
        self.assertEqual(heard, ["recording\n", "done recording\n", "the helper ended: exit 0\n"])

if __name__ == "__main__":
    unittest.main()
