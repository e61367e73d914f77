"""The client against the stand-in helpers that the three clients' tests share: every way a
helper can start, run and end, and what the client must report of it, in both forms."""

import asyncio
import json
import os
import tempfile
import threading
import time
import unittest
from pathlib import Path

import fn_key_monitor as client

TABLE = Path(__file__).resolve().parents[2] / "stand-in-helpers.json"
ROWS = json.loads(TABLE.read_text())["rows"]
# Set by the build's test; without it the row of the real helper is left out.
REAL_HELPER = os.environ.get("FN_KEY_MONITOR_HELPER")
# The table's bound on a row, from its first start to its last report.
ROW_SECONDS = 10
UNAVAILABLE = object()


def make_helper(row, folder):
    """The path that a row's helper is started by; UNAVAILABLE when it cannot be had here."""
    path = Path(folder) / row["name"]
    kind = row["helper"]
    if kind == "missing":
        return str(path)
    if kind == "no-path":
        return None
    if kind == "path-with-nul":
        return f"{path}\0"
    if kind == "real":
        if REAL_HELPER is None:
            return UNAVAILABLE
        if os.path.exists("/dev/input"):
            if os.geteuid() != 0:
                return UNAVAILABLE
            # Hides this machine's keyboards in a mount namespace of the helper's own.
            body = f"exec unshare -m sh -c 'mount -t tmpfs none /dev && exec \"$0\"' {REAL_HELPER}\n"
        else:
            body = f"exec {REAL_HELPER}\n"
    else:
        body = f"trap '' {row['ignores']}\n" if "ignores" in row else ""
        if row.get("grandchild"):
            # Its standard error is left out, so that it does not hold up the test's own.
            body += "sleep 30 2>/dev/null &\n"
        body += "".join(f"printf '%s\\n' '{line}'\n" for line in row.get("says", []))
        then = row.get("then", "exit 0")
        if then == "hang":
            body += "exec sleep 600\n"
        elif then == "stop-self":
            body += "kill -STOP $$\n"
        elif then.startswith("kill "):
            body += f"kill -{then.split()[1]} $$\n"
        else:
            body += then + "\n"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o644 if kind == "not-executable" else 0o755)
    return str(path)


def settings(row):
    return {"first_line_timeout": row["firstLineTimeout"]} if "firstLineTimeout" in row else {}


class Recorder:
    """What the client reports, as the table words it, in order: each start's outcome where
    the start was called, and what the callbacks are told."""

    def __init__(self):
        self.reports = []

    def pressed(self):
        self.reports.append("pressed")

    def released(self):
        self.reports.append("released")

    def ended(self, exit):
        self.reports.append(f"ended {exit}")

    async def start(self, monitor):
        self._outcome(len(self.reports), await monitor.start())

    def start_threaded(self, monitor):
        self._outcome(len(self.reports), monitor.start())

    def _outcome(self, at, outcome):
        # At the start's place: what the callbacks tell may come before start() returns.
        if outcome.kind is client.NOT_STARTED:
            # The system's reason is given, but its words are the system's.
            assert outcome.detail, "no reason given"
            self.reports.insert(at, "not-started")
        elif outcome.kind is client.ALREADY_RUNNING:
            self.reports.insert(at, "refused")
        else:
            self.reports.insert(at, str(outcome))

    def has(self, count):
        return len(self.reports) >= count


def expected(row):
    return [entry for entry in row["reports"] if entry not in ("stop", "start")]


def steps(row):
    """The app's calls after the first start, each with how many reports come before it."""
    seen = 1
    for entry in row["reports"][1:]:
        if entry in ("stop", "start"):
            yield entry, seen
        else:
            seen += 1


async def run_asyncio(row, helper):
    recorder = Recorder()
    monitor = client.FnKeyMonitor(helper, recorder.pressed, recorder.released, recorder.ended,
                                  **settings(row))
    await recorder.start(monitor)
    stops = []
    for call, after in steps(row):
        while not recorder.has(after):
            await asyncio.sleep(0.01)
        if call == "stop":
            stops.append(asyncio.ensure_future(monitor.stop()))
            await asyncio.sleep(0)  # lets it send SIGTERM
        else:
            await recorder.start(monitor)
    await asyncio.gather(*stops)
    await monitor.wait_ended()
    return recorder.reports


def run_threaded(row, helper):
    recorder = Recorder()
    deadline = time.monotonic() + ROW_SECONDS
    # stop() waits until the end has been reported, so a start at once after it can only come
    # from another thread, while the end is being reported.
    at_once = []

    def ended(exit):
        for start in at_once:
            thread = threading.Thread(target=start)
            thread.start()
            thread.join(ROW_SECONDS)
        at_once.clear()
        recorder.ended(exit)

    monitor = client.ThreadedFnKeyMonitor(helper, recorder.pressed, recorder.released, ended,
                                          **settings(row))

    def wait_for(count):
        while not recorder.has(count) and time.monotonic() < deadline:
            time.sleep(0.01)

    # Each call, with the number of starts made at once after it (after a stop, before any
    # report).
    calls = []
    for call, after in steps(row):
        if call == "start" and calls and calls[-1][:2] == ["stop", after]:
            calls[-1][2] += 1
        else:
            calls.append([call, after, 0])
    recorder.start_threaded(monitor)
    for call, after, starts_at_once in calls:
        wait_for(after)
        if call == "stop":
            at_once.extend([lambda: recorder.start_threaded(monitor)] * starts_at_once)
            monitor.stop()
        else:
            recorder.start_threaded(monitor)
    wait_for(len(expected(row)))
    return recorder.reports


class StandInHelpers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def rows(self):
        for row in ROWS:
            helper = make_helper(row, self.folder.name)
            if helper is not UNAVAILABLE:
                yield row, helper

    def test_asyncio_form(self):
        for row, helper in self.rows():
            with self.subTest(row=row["name"]):
                reports = asyncio.run(asyncio.wait_for(run_asyncio(row, helper), ROW_SECONDS))
                self.assertEqual(reports, expected(row))

    def test_threaded_form(self):
        for row, helper in self.rows():
            with self.subTest(row=row["name"]):
                self.assertEqual(run_threaded(row, helper), expected(row))


if __name__ == "__main__":
    unittest.main()
