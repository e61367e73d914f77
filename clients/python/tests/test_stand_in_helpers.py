"""The client against the stand-in helpers that the three clients' tests share: every way a
helper can start, run and end, and what the client must report of it, in both forms."""

import asyncio
import contextlib
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import fn_key_monitor as client

TABLE = Path(__file__).resolve().parents[2] / "stand-in-helpers.json"
ROWS = json.loads(TABLE.read_text())["rows"]
# The table's bound on a row, from its first start to its last report.
ROW_SECONDS = 10
UNAVAILABLE = object()
# Make the stand-ins and judge what is left of them, for the three clients alike.
MAKER = TABLE.parent / "make-stand-in"
JUDGE = TABLE.parent / "still-running"


def make_helper(row, folder):
    """The path that a row's helper is started by; UNAVAILABLE when it cannot be had here. A
    script notes its process ID in `<path>.pids`."""
    made = subprocess.run([str(MAKER), folder, json.dumps(row)], capture_output=True, text=True)
    if made.returncode == 77:
        return UNAVAILABLE
    assert made.returncode == 0, f"{MAKER}: {made.stderr}"
    return made.stdout[:-1] or None


def settings(row):
    return {"first_line_timeout": row["firstLineTimeout"]} if "firstLineTimeout" in row else {}


def detail_text(detail):
    """The table's words for a detail: one longer than 40 characters as its first 40, '...'
    and its length."""
    return detail if len(detail) <= 40 else f"{detail[:40]}... ({len(detail)})"


def outcome_text(outcome, row):
    """The table's words for an outcome; a system error's reason where the row words one."""
    if isinstance(outcome, client.NotStarted):
        # The system's reason is given, in the C library's words.
        assert outcome.reason, "no reason given"
        worded = any(entry.startswith("not-started ") for entry in row["reports"])
        return f"not-started {outcome.reason}" if worded else "not-started"
    if isinstance(outcome, client.UnexpectedLine):
        return f"unexpected-line {detail_text(outcome.line)}"
    return str(outcome)


def state_text(state, row):
    """What a part of the app that comes late learns from the state, in the table's words."""
    if state.phase is client.Phase.RUNNING and state.fn_down:
        return ["pressed"]
    if state.phase is client.Phase.ENDED:
        return [f"ended {state.exit}"]
    if state.phase is client.Phase.FAILED:
        return [outcome_text(state.outcome, row)]
    return []


async def listen_late(monitor, row):
    """A part of the app that comes late, in the asyncio form: an iterator of events(), and the
    state when it ends with nothing."""
    state = monitor.state
    heard = [f"ended {event.exit}" if isinstance(event, client.Ended) else
             type(event).__name__.lower() async for event in monitor.events()]
    return heard or state_text(state, row)


class Recorder:
    """What the client reports, as the table words it, in order: what the callbacks are told,
    and each start's outcome when start() returns; a started one where start() was called, as
    what the callbacks tell may come before start() returns."""

    def __init__(self, row):
        self.row = row
        self.reports = []

    def pressed(self):
        self.reports.append("pressed")

    def released(self):
        self.reports.append("released")

    def ended(self, exit):
        self.reports.append(f"ended {exit}")

    async def start(self, monitor):
        at = len(self.reports)
        self._outcome(at, await monitor.start())

    def start_threaded(self, monitor):
        at = len(self.reports)
        self._outcome(at, monitor.start())

    def _outcome(self, at, outcome):
        if isinstance(outcome, client.Started):
            self.reports.insert(at, "started")
        else:
            self.reports.append(outcome_text(outcome, self.row))

    def has(self, count):
        return len(self.reports) >= count


def is_call(entry):
    return entry in ("stop", "start", "listen") or entry.startswith("wait ")


def expected(row):
    return [entry for entry in row["reports"] if not is_call(entry)]


def steps(row):
    """The app's calls after the first start, each with how many reports come before it."""
    seen = 0
    for entry in row["reports"]:
        if is_call(entry):
            yield entry, seen
        else:
            seen += 1


def seconds(call):
    return float(call.split()[1])


@contextlib.contextmanager
def the_app_as(row):
    """The test's own process as the row's app: its standard input a pipe that holds a line,
    a signal ignored, one blocked (on this thread, and so on those it starts meanwhile)."""
    with contextlib.ExitStack() as restore:
        if "appStdin" in row:
            read, write = os.pipe()
            os.write(write, (row["appStdin"] + "\n").encode())
            saved = os.dup(0)
            os.dup2(read, 0)
            os.close(read)
            restore.callback(os.close, write)
            restore.callback(os.close, saved)
            restore.callback(os.dup2, saved, 0)
        if "appIgnores" in row:
            number = signal.Signals[f"SIG{row['appIgnores']}"]
            restore.callback(signal.signal, number, signal.signal(number, signal.SIG_IGN))
        if "appBlocks" in row:
            number = signal.Signals[f"SIG{row['appBlocks']}"]
            before = signal.pthread_sigmask(signal.SIG_BLOCK, [number])
            restore.callback(signal.pthread_sigmask, signal.SIG_SETMASK, before)
        yield


async def run_asyncio(row, helper):
    recorder = Recorder(row)
    monitor = client.FnKeyMonitor(helper, recorder.pressed, recorder.released, recorder.ended,
                                  **settings(row))
    deadline = time.monotonic() + ROW_SECONDS

    async def wait_for(count):
        while not recorder.has(count) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)

    first = asyncio.ensure_future(recorder.start(monitor))
    await asyncio.sleep(0)  # lets it start the helper
    stops = []
    late = None
    for call, after in steps(row):
        await wait_for(after)
        if call == "listen":
            late = asyncio.ensure_future(listen_late(monitor, row))
        elif call == "stop":
            stops.append(asyncio.ensure_future(monitor.stop()))
            await asyncio.sleep(0)  # lets it send SIGTERM
        elif call == "start":
            await recorder.start(monitor)
        else:
            await asyncio.sleep(seconds(call))
    await wait_for(len(expected(row)))
    # What is still under way may not hold the row past its deadline.
    under_way = [first, *stops, asyncio.ensure_future(monitor.wait_ended())]
    if late is not None:
        under_way.append(late)
    done, pending = await asyncio.wait(under_way, timeout=max(0, deadline - time.monotonic()))
    for task in done:
        task.result()
    for task in pending:
        task.cancel()
    heard = late.result() if late is not None and late.done() else None
    left = await asyncio.get_running_loop().run_in_executor(None, still_running, helper)
    return recorder.reports, len(pending), heard, left


def run_threaded(row, helper):
    recorder = Recorder(row)
    # This form has no iterator: a part of the app that comes late reads the state, and then
    # hears what the callbacks tell.
    late = None
    deadline = time.monotonic() + ROW_SECONDS

    def bounded(call):
        """Runs a call that blocks on a thread of its own, and waits for it no later than the
        row's deadline, so that one that never returns fails the row."""
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        calls_made.append(thread)
        thread.join(max(0, deadline - time.monotonic()))

    calls_made = []

    # stop() waits until the end has been reported, so a start at once after it can only come
    # from another thread, while the end is being reported.
    at_once = []

    def ended(exit):
        for start in at_once:
            bounded(start)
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
    # Its outcome may come only after the calls that follow it.
    first = threading.Thread(target=recorder.start_threaded, args=(monitor,), daemon=True)
    first.start()
    calls_made.append(first)
    for call, after, starts_at_once in calls:
        wait_for(after)
        if call == "listen":
            late = (state_text(monitor.state, row), len(recorder.reports))
        elif call == "stop":
            at_once.extend([lambda: recorder.start_threaded(monitor)] * starts_at_once)
            bounded(monitor.stop)
        elif call == "start":
            bounded(lambda: recorder.start_threaded(monitor))
        else:
            time.sleep(seconds(call))
    wait_for(len(expected(row)))
    for thread in calls_made:
        thread.join(max(0, deadline - time.monotonic()))
    heard = None if late is None else late[0] + recorder.reports[late[1]:]
    left = still_running(helper)
    return recorder.reports, sum(thread.is_alive() for thread in calls_made), heard, left


def still_running(helper):
    """The processes of a script helper that still run, as still-running judges them for every
    client: none may, once its row is over; they are killed. Judged as the row ends, before
    their ids can be another's. A path with a NUL in it notes them where the part before the
    NUL would."""
    if not isinstance(helper, str):
        return []
    pids = helper.split("\0")[0] + ".pids"
    judged = subprocess.run([str(JUDGE), pids], capture_output=True, text=True, check=True)
    left = [int(pid) for pid in judged.stdout.split()]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


class StandInHelpers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def rows(self):
        """The rows whose helper can be had here: those that may run together, and those
        that change the test's own process."""
        together, alone = [], []
        for row in ROWS:
            helper = make_helper(row, self.folder.name)
            if helper is not UNAVAILABLE:
                odd = any(key in row for key in ("appStdin", "appIgnores", "appBlocks"))
                (alone if odd else together).append((row, helper))
        return together, alone

    def check(self, row, run):
        reports, calls_under_way, heard, left = run
        self.assertEqual(reports, expected(row))
        self.assertEqual(left, [], "a helper of the row still runs")
        self.assertEqual(calls_under_way, 0, "calls of the app still under way at the deadline")
        self.assertEqual(heard, row.get("heard"), "what the late listener heard")

    # Rows that make the test's own process odd run alone; the others all at once.
    def test_asyncio_form(self):
        together, alone = self.rows()

        async def all_at_once():
            return await asyncio.gather(*(asyncio.wait_for(run_asyncio(row, helper),
                                                           ROW_SECONDS + 1)
                                          for row, helper in together))

        for (row, helper), run in zip(together, asyncio.run(all_at_once())):
            with self.subTest(row=row["name"]):
                self.check(row, run)
        for row, helper in alone:
            with self.subTest(row=row["name"]), the_app_as(row):
                run = asyncio.run(asyncio.wait_for(run_asyncio(row, helper), ROW_SECONDS + 1))
                self.check(row, run)

    def test_threaded_form(self):
        together, alone = self.rows()
        runs = {}
        threads = [threading.Thread(target=lambda row, helper: runs.update(
            {row["name"]: run_threaded(row, helper)}), args=row_and_helper)
            for row_and_helper in together]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for row, helper in together:
            with self.subTest(row=row["name"]):
                self.check(row, runs[row["name"]])
        for row, helper in alone:
            with self.subTest(row=row["name"]), the_app_as(row):
                self.check(row, run_threaded(row, helper))


if __name__ == "__main__":
    unittest.main()
