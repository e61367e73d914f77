"""An app that ends without stop() leaves no helper behind: real Python processes that start a
monitor, then end in the ways an app ends, each with a helper that notes its pid."""

import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import fn_key_monitor as client
from processes import alive

# The client's grace between SIGTERM and SIGKILL, and the bound on one app's life.
GRACE = 2
DEADLINE = 10
PACKAGE_FOLDER = str(Path(client.__file__).resolve().parents[1])

# Each form as an app uses it, up to a started helper that it never stops.
STARTS = {
    "threaded": """
monitor = client.ThreadedFnKeyMonitor(helper)
assert isinstance(monitor.start(), client.Started)
""",
    # asyncio.run() returns with the helper running: its loop ends it, and the exit follows.
    "asyncio.run": """
async def main():
    assert isinstance(await client.FnKeyMonitor(helper).start(), client.Started)
asyncio.run(main())
""",
    # The exit waits for the app's other threads before it ends the helper.
    "threaded, used by another thread of the app's": """
monitor = client.ThreadedFnKeyMonitor(helper)
assert isinstance(monitor.start(), client.Started)
def later():
    threading.main_thread().join()
    if isinstance(monitor.start(), client.Refused):
        print('the helper still ran', flush=True)
threading.Thread(target=later).start()
""",
    # A loop that is never closed ends nothing itself.
    "asyncio, loop left open": """
loop = asyncio.new_event_loop()
assert isinstance(loop.run_until_complete(client.FnKeyMonitor(helper).start()), client.Started)
""",
}
# How the app then ends.
ENDINGS = {
    "returns": "",
    "raises": "raise SystemExit(3)\n",
    # Until the case sends SIGINT. It waits as an event loop does, on a wakeup descriptor,
    # which hears the signal whichever of the app's threads the system hands it to: a sleep of
    # the main thread's would not wake for one handed to another thread.
    "is interrupted": "wake, waker = os.pipe()\nos.set_blocking(waker, False)\n"
                      "signal.set_wakeup_fd(waker)\nselect.select([wake], [], [], 30)\n",
}
HELPERS = {
    "ends on SIGTERM": "",
    "ignores SIGTERM": "trap '' TERM\n",
}


# Apps whose monitor is in a task that asyncio.run cancels, each as it ends: they print what
# they were told and say when they have started.
CANCELLED = {
    # The background task is cancelled as main() returns, with the monitor's own work.
    "a background task's async with, as main() returns": ("""
async def main():
    entered = asyncio.Event()
    async def background():
        try:
            async with client.FnKeyMonitor(helper) as monitor:
                entered.set()
                async for event in monitor.events():
                    pass
        except asyncio.CancelledError:
            print('the background task was cancelled', flush=True)
            raise
    task = asyncio.ensure_future(background())
    await entered.wait()
    print('started', flush=True)
asyncio.run(main())
""", False, b"the background task was cancelled\n"),
    # ... and so is a coroutine callback that it awaits, which says FN_KEY_DOWN started.
    "a background task's async with, a callback awaited, as main() returns": ("""
async def main():
    pressed = asyncio.Event()
    async def press():
        pressed.set()
        await asyncio.sleep(30)
    async def background():
        try:
            async with client.FnKeyMonitor(helper, on_pressed=press) as monitor:
                await asyncio.sleep(30)
        except asyncio.CancelledError:
            print('the background task was cancelled', flush=True)
            raise
    task = asyncio.ensure_future(background())
    await pressed.wait()
    print('started', flush=True)
asyncio.run(main())
""", False, b"the background task was cancelled\n"),
    "a background task inside stop(), as main() returns": ("""
async def main():
    monitor = client.FnKeyMonitor(helper)
    assert isinstance(await monitor.start(), client.Started)
    async def quit():
        try:
            await monitor.stop()
        except asyncio.CancelledError:
            print('stop() was cancelled', flush=True)
            raise
    task = asyncio.ensure_future(quit())
    await asyncio.sleep(0)
    print('started', flush=True)
asyncio.run(main())
""", False, b"stop() was cancelled\n"),
    # Ctrl-C: asyncio.run cancels main(), or, before Python 3.11, every task once the
    # KeyboardInterrupt has left the loop.
    "the README's async with, on Ctrl-C": ("""
async def main():
    async with client.FnKeyMonitor(helper) as monitor:
        print('started', flush=True)
        async for event in monitor.events():
            pass
try:
    asyncio.run(main())
except KeyboardInterrupt:
    print('interrupted', flush=True)
""", True, b"interrupted\n"),
}


class AppExit(unittest.TestCase):
    """Each case in a process of its own, all at once."""

    def test_no_helper_outlives_the_interpreter(self):
        cases = {}
        for start, code in STARTS.items():
            for ending, then in ENDINGS.items():
                for helper in HELPERS:
                    said = b"the helper still ran\n" if "another thread" in start else b""
                    cases[f"{start}, {ending}, {helper}"] = (
                        code + "print('started', flush=True)\n" + then, helper,
                        ending == "is interrupted", said)
        self.check_all(cases)

    def test_a_cancelled_task_hears_its_cancellation_and_the_app_ends(self):
        self.check_all({f"{name}, {helper}": (code, helper, interrupt, said)
                        for name, (code, interrupt, said) in CANCELLED.items()
                        for helper in HELPERS})

    def check_all(self, cases):
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            checks = {name: pool.submit(self.check, *case) for name, case in cases.items()}
        for name, check in checks.items():
            with self.subTest(case=name):
                check.result()

    def check(self, code, helper, interrupt, expected):
        with tempfile.TemporaryDirectory() as folder:
            pids = Path(folder) / "pids"
            script = Path(folder) / "helper"
            script.write_text(f"#!/bin/sh\n{HELPERS[helper]}echo $$ >> '{pids}'\n"
                              "echo MONITORING_STARTED\necho FN_KEY_DOWN\nexec sleep 30\n")
            script.chmod(0o755)
            app = ("import asyncio, os, select, signal, sys, threading, time\n"
                   "import fn_key_monitor as client\n"
                   # Ctrl-C's KeyboardInterrupt, even where this test runs with SIGINT ignored,
                   # as a job in the background is.
                   "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                   f"helper = {str(script)!r}\n{code}")
            environment = dict(os.environ, PYTHONPATH=PACKAGE_FOLDER)
            errors = Path(folder) / "stderr"
            with errors.open("wb") as stderr:
                # -X faulthandler: an app that does not end says where its threads are.
                process = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", app],
                                           stdout=subprocess.PIPE, stderr=stderr,
                                           env=environment)
            try:
                self.assertEqual(process.stdout.readline(), b"started\n", errors.read_text())
                if interrupt:
                    process.send_signal(signal.SIGINT)
                began = time.monotonic()
                try:
                    process.wait(DEADLINE)
                except subprocess.TimeoutExpired:
                    process.send_signal(signal.SIGABRT)
                    process.wait()
                    self.fail(f"the app did not end:\n{errors.read_text()}")
                took = time.monotonic() - began
                said = process.stdout.read()
            finally:
                process.kill()
                process.wait()
                process.stdout.close()
            # Checked at once: the exit itself waits for the helper's end.
            left = [pid for pid in map(int, pids.read_text().split()) if alive(pid)]
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            self.assertEqual(left, [], f"the helper outlived the app:\n{errors.read_text()}")
            self.assertEqual(said, expected, errors.read_text())
            if helper == "ignores SIGTERM":
                self.assertGreater(took, GRACE - 0.5, "the helper had no grace")
            self.assertLess(took, GRACE + 2, "the exit waited too long")


if __name__ == "__main__":
    unittest.main()
