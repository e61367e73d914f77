"""The client against the stand-in helpers that the three clients' tests share: every way a
helper can start, run and end, and what the client must report of it, in both forms."""

import asyncio
import json
import os
import stat
import tempfile
import threading
import unittest
from pathlib import Path

import fn_key_monitor as client

TABLE = Path(__file__).resolve().parents[1] / "stand-in-helpers.json"
ROWS = json.loads(TABLE.read_text())["rows"]
# Set by the build's test; without it the row of the real helper is left out.
REAL_HELPER = os.environ.get("FN_KEY_MONITOR_HELPER")
TIMEOUT = 10


def make_helper(row, folder):
    """The helper a row stands for, as a path; None when it cannot be had here."""
    path = Path(folder) / row["name"]
    kind = row["helper"]
    if kind == "missing":
        return str(path)
    if kind == "real":
        if REAL_HELPER is None:
            return None
        if os.path.exists("/dev/input"):
            if os.geteuid() != 0:
                return None
            # Hides this machine's keyboards in a mount namespace of the helper's own.
            body = f"exec unshare -m sh -c 'mount -t tmpfs none /dev && exec \"$0\"' {REAL_HELPER}\n"
        else:
            body = f"exec {REAL_HELPER}\n"
    else:
        body = "".join(f"printf '%s\\n' '{line}'\n" for line in row.get("says", []))
        then = row.get("then", "exit 0")
        if then == "hang":
            body += "exec sleep 600\n"
        elif then.startswith("kill "):
            body += f"kill -{then.split()[1]} $$\n"
        else:
            body += then + "\n"
    path.write_text("#!/bin/sh\n" + body)
    mode = 0o644 if kind == "not-executable" else 0o755
    path.chmod(mode)
    return str(path)


class Recorder:
    """What the client reports, as the table words it: the start's outcome first, then what
    the callbacks were told (which may begin before start() has returned)."""

    def __init__(self):
        self.start = None
        self.reports = []
        self.ended = threading.Event()

    def pressed(self):
        self.reports.append("pressed")

    def released(self):
        self.reports.append("released")

    def on_ended(self, exit):
        self.reports.append(f"ended {exit}")
        self.ended.set()

    def outcome(self, outcome):
        # The system's reason is given, but its words are the system's.
        if outcome.kind == client.NOT_STARTED:
            assert outcome.detail, "no reason given"
            self.start = outcome.kind
        else:
            self.start = str(outcome)

    def all(self):
        return [self.start] + self.reports

    def wait_for_reports(self, row):
        """Until what comes before the app's stop() has been reported."""
        while len(self.all()) < len(expected_before_stop(row)):
            threading.Event().wait(0.01)


def expected_before_stop(row):
    reports = row["reports"]
    return reports[: reports.index("stop")] if "stop" in reports else reports


def expected_without_stop(row):
    return [report for report in row["reports"] if report != "stop"]


class StandInHelpers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def rows(self):
        rows = [(row, make_helper(row, self.folder.name)) for row in ROWS]
        return [(row, helper) for row, helper in rows if helper is not None]

    def test_asyncio_form(self):
        async def run(row, helper):
            recorder = Recorder()
            monitor = client.FnKeyMonitor(helper, recorder.pressed, recorder.released,
                                          recorder.on_ended)
            recorder.outcome(await asyncio.wait_for(monitor.start(), TIMEOUT))
            if recorder.start == client.STARTED:
                if "stop" in row["reports"]:
                    while len(recorder.all()) < len(expected_before_stop(row)):
                        await asyncio.sleep(0.01)
                    await asyncio.wait_for(monitor.stop(), TIMEOUT)
                await asyncio.wait_for(monitor.wait_ended(), TIMEOUT)
            return recorder.all()

        for row, helper in self.rows():
            with self.subTest(row=row["name"]):
                self.assertEqual(asyncio.run(run(row, helper)), expected_without_stop(row))

    def test_threaded_form(self):
        for row, helper in self.rows():
            with self.subTest(row=row["name"]):
                recorder = Recorder()
                monitor = client.ThreadedFnKeyMonitor(helper, recorder.pressed,
                                                      recorder.released, recorder.on_ended)
                recorder.outcome(monitor.start())
                if recorder.start == client.STARTED:
                    if "stop" in row["reports"]:
                        recorder.wait_for_reports(row)
                        monitor.stop()
                    self.assertTrue(recorder.ended.wait(TIMEOUT), "the end was never reported")
                self.assertEqual(recorder.all(), expected_without_stop(row))

    def test_a_second_start_while_one_runs_is_refused_and_a_start_after_the_end_is_not(self):
        helper = make_helper({"name": "hangs", "helper": "script", "says": ["MONITORING_STARTED"],
                              "then": "hang"}, self.folder.name)

        async def run():
            ended = asyncio.Event()
            monitor = client.FnKeyMonitor(helper, on_ended=lambda exit: ended.set())
            first = await monitor.start()
            second = await monitor.start()
            await monitor.stop()
            third = await monitor.start()
            await monitor.stop()
            return [first.kind, second.kind, third.kind]

        self.assertEqual(asyncio.run(run()), [client.STARTED, client.ALREADY_RUNNING, client.STARTED])
        monitor = client.ThreadedFnKeyMonitor(helper)
        outcomes = [monitor.start().kind, monitor.start().kind]
        monitor.stop()
        outcomes.append(monitor.start().kind)
        monitor.stop()
        self.assertEqual(outcomes, [client.STARTED, client.ALREADY_RUNNING, client.STARTED])


if __name__ == "__main__":
    unittest.main()
