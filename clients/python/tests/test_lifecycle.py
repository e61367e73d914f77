"""The Python client's own cases, beyond the shared table: starts and stops that come
together or at awkward times, cancelled starts, a closing loop and callbacks that raise."""

import asyncio
import os
import tempfile
import threading
import time
import unittest
from pathlib import Path

import fn_key_monitor as client
from processes import alive

# Long enough that no case here ends by it, unless it fails.
LONG_WAIT = 60
DEADLINE = 10
STARTED_THEN_HANGS = "echo $$ >> pids\necho MONITORING_STARTED\nexec sleep 30\n"
SILENT = "echo $$ >> pids\nexec sleep 30\n"


def monitor_threads():
    return [thread for thread in threading.enumerate() if thread.name.startswith("fn-key-monitor")]


class Case(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.pids = self.folder / "pids"

    def helper(self, body):
        """A script that runs in the case's folder, where it notes its pid in `pids`."""
        path = self.folder / "helper"
        path.write_text(f"#!/bin/sh\ncd '{self.folder}'\n{body}")
        path.chmod(0o755)
        return str(path)

    def started_pids(self):
        return [int(pid) for pid in self.pids.read_text().split()] if self.pids.exists() else []

    def wait_until_started(self):
        deadline = time.monotonic() + DEADLINE
        while not self.started_pids() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(self.started_pids(), "the helper did not start")


class Starts(Case):
    def test_two_starts_together_give_one_helper_and_one_refusal(self):
        helper = self.helper(STARTED_THEN_HANGS)

        async def together():
            monitor = client.FnKeyMonitor(helper)
            outcomes = await asyncio.gather(monitor.start(), monitor.start())
            running = [pid for pid in self.started_pids() if alive(pid)]
            await monitor.stop()
            return outcomes, running

        outcomes, running = asyncio.run(together())
        self.assertEqual(sorted(outcome for outcome in outcomes),
                         [client.Refused, client.Started])
        self.assertEqual(len(running), 1)

    def test_threaded_starts_together_give_one_helper_and_one_refusal(self):
        monitor = client.ThreadedFnKeyMonitor(self.helper(STARTED_THEN_HANGS))
        together = threading.Barrier(2)
        outcomes = []

        def start():
            together.wait()
            outcomes.append(monitor.start())

        starts = [threading.Thread(target=start) for _ in range(2)]
        for thread in starts:
            thread.start()
        for thread in starts:
            thread.join()
        running = [pid for pid in self.started_pids() if alive(pid)]
        monitor.stop()
        self.assertEqual(sorted(outcomes), [client.Refused, client.Started])
        self.assertEqual(len(running), 1)

    def test_a_second_start_while_one_runs_is_refused_and_a_start_after_the_end_is_not(self):
        helper = self.helper(STARTED_THEN_HANGS)

        async def run():
            monitor = client.FnKeyMonitor(helper)
            first = await monitor.start()
            second = await monitor.start()
            await monitor.stop()
            third = await monitor.start()
            await monitor.stop()
            return [first, second, third]

        self.assertEqual(asyncio.run(run()), [client.Started, client.Refused, client.Started])
        monitor = client.ThreadedFnKeyMonitor(helper)
        outcomes = [monitor.start(), monitor.start()]
        monitor.stop()
        outcomes.append(monitor.start())
        monitor.stop()
        self.assertEqual(outcomes, [client.Started, client.Refused, client.Started])

    def test_a_threaded_start_from_on_ended_is_not_refused(self):
        outcomes = []

        def restart(exit):
            if not outcomes:
                outcomes.append(monitor.start())

        monitor = client.ThreadedFnKeyMonitor(self.helper(STARTED_THEN_HANGS), on_ended=restart)
        monitor.start()
        monitor.stop()
        monitor.stop()
        self.assertEqual(outcomes, [client.Started])


class EndingEarly(Case):
    def test_stop_ends_a_helper_that_has_not_said_its_first_line(self):
        helper = self.helper(SILENT)

        async def stop_while_starting():
            monitor = client.FnKeyMonitor(helper, first_line_timeout=LONG_WAIT)
            starting = asyncio.ensure_future(monitor.start())
            while not self.started_pids():
                await asyncio.sleep(0.01)
            await asyncio.wait_for(monitor.stop(), DEADLINE)
            return await asyncio.wait_for(starting, DEADLINE)

        with self.subTest(form="asyncio"):
            self.assertEqual(str(asyncio.run(stop_while_starting())), "stopped")
        self.pids.unlink()
        with self.subTest(form="threaded"):
            monitor = client.ThreadedFnKeyMonitor(helper, first_line_timeout=LONG_WAIT)
            outcomes = []
            starting = threading.Thread(target=lambda: outcomes.append(monitor.start()))
            starting.start()
            self.wait_until_started()
            stopping = threading.Thread(target=monitor.stop)
            stopping.start()
            stopping.join(DEADLINE)
            self.assertFalse(stopping.is_alive(), "stop() waited for the start")
            starting.join(DEADLINE)
            self.assertEqual([str(outcome) for outcome in outcomes], ["stopped"])

    def test_a_cancelled_start_ends_the_helper_and_the_next_start_runs(self):
        helper = self.helper(SILENT)

        async def cancel_twice():
            monitor = client.FnKeyMonitor(helper, first_line_timeout=LONG_WAIT)
            for _ in range(2):
                # A refused start would return at once.
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(monitor.start(), 0.5)
                self.assertFalse(any(alive(pid) for pid in self.started_pids()),
                                 "the helper outlived its start")

        asyncio.run(cancel_twice())
        self.assertEqual(len(self.started_pids()), 2)

    def test_a_loop_that_closes_ends_its_helper_and_the_monitors_threads(self):
        helper = self.helper(STARTED_THEN_HANGS)
        errors = []
        self.addCleanup(setattr, threading, "excepthook", threading.excepthook)
        threading.excepthook = errors.append

        async def start_and_leave():
            self.assertIs((await client.FnKeyMonitor(helper).start()), client.Started)

        asyncio.run(start_and_leave())
        pid = self.started_pids()[0]
        deadline = time.monotonic() + DEADLINE
        while (alive(pid) or monitor_threads()) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(alive(pid), "the helper outlived the app's loop")
        self.assertEqual(monitor_threads(), [])
        self.assertEqual([error.exc_value for error in errors], [])

    def test_a_child_that_floods_the_output_of_an_ended_helper_does_not_hold_up_its_end(self):
        helper = self.helper("echo MONITORING_STARTED\nyes FN_KEY_UP 2>/dev/null &\n"
                             "echo $! >> pids\nsleep 0.5\nexit 0\n")
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in self.started_pids() if alive(pid)])

        async def start_and_wait():
            ended = []
            monitor = client.FnKeyMonitor(helper, on_ended=ended.append)
            await monitor.start()
            await asyncio.wait_for(monitor.wait_ended(), DEADLINE)
            return ended

        with self.subTest(form="asyncio"):
            self.assertEqual([str(exit) for exit in asyncio.run(start_and_wait())], ["exit 0"])
        with self.subTest(form="threaded"):
            ended = threading.Event()
            client.ThreadedFnKeyMonitor(helper, on_ended=lambda exit: ended.set()).start()
            self.assertTrue(ended.wait(DEADLINE), "the end was never reported")


class StopFromACallback(Case):
    """An app may call stop() from the monitor's own callbacks: stop() returns, on_ended
    follows, and the next start starts."""

    BODY = "echo MONITORING_STARTED\necho FN_KEY_DOWN\necho FN_KEY_UP\nexec sleep 30\n"
    CALLBACKS = ("on_pressed", "on_released", "on_ended")

    def test_threaded_form(self):
        for name in self.CALLBACKS:
            with self.subTest(callback=name):
                returned = threading.Event()
                ended = threading.Event()

                def stop(*_):
                    if not returned.is_set():
                        monitor.stop()
                        returned.set()

                callbacks = {name: stop}
                if name == "on_ended":
                    callbacks["on_ended"] = lambda exit: (stop(), ended.set())
                else:
                    callbacks["on_ended"] = lambda exit: ended.set()
                monitor = client.ThreadedFnKeyMonitor(self.helper(self.BODY), **callbacks)
                self.assertIsInstance(monitor.start(), client.Started)
                if name == "on_ended":
                    threading.Thread(target=monitor.stop, daemon=True).start()
                self.assertTrue(returned.wait(DEADLINE), f"stop() from {name} never returned")
                self.assertTrue(ended.wait(DEADLINE), "the end was never reported")
                monitor.stop()  # returns once on_ended has
                self.assertIsInstance(monitor.start(), client.Started)
                monitor.stop()

    def test_asyncio_form(self):
        for name in self.CALLBACKS:
            with self.subTest(callback=name):
                asyncio.run(asyncio.wait_for(self.stop_from(name), DEADLINE))

    async def stop_from(self, name):
        stopping = []
        ended = asyncio.Event()

        def stop(*_):
            if not stopping:
                stopping.append(asyncio.ensure_future(monitor.stop()))

        callbacks = {name: stop}
        if name == "on_ended":
            callbacks["on_ended"] = lambda exit: (stop(), ended.set())
        else:
            callbacks["on_ended"] = lambda exit: ended.set()
        monitor = client.FnKeyMonitor(self.helper(self.BODY), **callbacks)
        self.assertIsInstance(await monitor.start(), client.Started)
        if name == "on_ended":
            await monitor.stop()
        await ended.wait()
        await stopping[0]
        self.assertIsInstance(await monitor.start(), client.Started)
        await monitor.stop()


class RaisingCallbacks(Case):
    """A callback that raises is logged, and the monitor goes on: presses, the end, the next
    start and stop() all as before."""

    BODY = "echo MONITORING_STARTED\necho FN_KEY_DOWN\necho FN_KEY_UP\nexit 0\n"

    def recorder(self):
        reports = []

        def pressed():
            reports.append("pressed")
            raise RuntimeError("the app's fault")

        def ended(exit):
            reports.append(f"ended {exit}")
            raise RuntimeError("the app's fault")

        return reports, dict(on_pressed=pressed, on_released=lambda: reports.append("released"),
                             on_ended=ended)

    def test_asyncio_form(self):
        reports, callbacks = self.recorder()

        async def run():
            monitor = client.FnKeyMonitor(self.helper(self.BODY), **callbacks)
            first = await monitor.start()
            await asyncio.wait_for(monitor.wait_ended(), DEADLINE)
            second = await monitor.start()
            # It exits by itself: a stop() before that would end it with SIGTERM.
            await asyncio.wait_for(monitor.wait_ended(), DEADLINE)
            await asyncio.wait_for(monitor.stop(), DEADLINE)
            return [first, second]

        with self.assertLogs("fn_key_monitor") as logged:
            self.assertEqual(asyncio.run(run()), [client.Started, client.Started])
        self.assert_went_on(reports, logged)

    def test_threaded_form(self):
        reports, callbacks = self.recorder()
        ended = threading.Event()
        on_ended = callbacks["on_ended"]

        def ended_then_raise(exit):
            ended.set()
            on_ended(exit)

        callbacks["on_ended"] = ended_then_raise
        with self.assertLogs("fn_key_monitor") as logged:
            monitor = client.ThreadedFnKeyMonitor(self.helper(self.BODY), **callbacks)
            first = monitor.start()
            self.assertTrue(ended.wait(DEADLINE), "the end was never reported")
            monitor.stop()  # until on_ended has returned
            ended.clear()
            second = monitor.start()
            # It exits by itself: a stop() before that would end it with SIGTERM.
            self.assertTrue(ended.wait(DEADLINE), "the end was never reported")
            monitor.stop()
        self.assertEqual([first, second], [client.Started, client.Started])
        self.assert_went_on(reports, logged)

    def assert_went_on(self, reports, logged):
        self.assertEqual(reports, ["pressed", "released", "ended exit 0"] * 2)
        self.assertEqual(len(logged.records), 4)
        self.assertTrue(all(record.exc_info for record in logged.records), "no traceback logged")


class AnotherLoop(Case):
    """A monitor whose helper ran when its loop closed can be used from the next loop; one
    whose loop is still open says so at once."""

    def test_the_next_loop_starts_and_stops_a_monitor_whose_loop_closed_with_its_helper(self):
        for ignores_sigterm in (False, True):
            with self.subTest(ignores_sigterm=ignores_sigterm):
                if self.pids.exists():
                    self.pids.unlink()
                trap = "trap '' TERM\n" if ignores_sigterm else ""
                monitor = client.FnKeyMonitor(self.helper(trap + STARTED_THEN_HANGS))

                async def start():
                    return (await asyncio.wait_for(monitor.start(), DEADLINE))

                async def stop():
                    await asyncio.wait_for(monitor.stop(), DEADLINE)

                self.assertIs(asyncio.run(start()), client.Started)
                self.assertIs(asyncio.run(start()), client.Started)
                first, second = self.started_pids()
                self.assertFalse(alive(first), "the first loop's helper still runs")
                asyncio.run(stop())
                self.assertFalse(alive(second), "stop() from the next loop left the helper")
                # stop() alone, from the loop after the one that closed.
                self.assertIs(asyncio.run(start()), client.Started)
                asyncio.run(stop())
                self.assertFalse(any(alive(pid) for pid in self.started_pids()))
                self.assertIs(asyncio.run(start()), client.Started)
                asyncio.run(stop())

    def test_a_stop_while_a_start_waits_for_the_closed_loops_helper_gives_stopped(self):
        monitor = client.FnKeyMonitor(self.helper("trap '' TERM\n" + STARTED_THEN_HANGS))

        async def start():
            return (await monitor.start())

        async def start_and_stop():
            starting = asyncio.ensure_future(monitor.start())
            await asyncio.sleep(0.1)  # while the first helper has its grace
            await monitor.stop()
            return (await starting)

        self.assertIs(asyncio.run(start()), client.Started)
        self.assertIs(asyncio.run(asyncio.wait_for(start_and_stop(), DEADLINE)), client.Stopped)
        self.assertEqual(len(self.started_pids()), 1, "the stopped start started a helper")
        self.assertFalse(any(alive(pid) for pid in self.started_pids()))

    def test_a_monitor_whose_loop_is_still_open_is_refused_at_once_elsewhere(self):
        monitor = client.FnKeyMonitor(self.helper(STARTED_THEN_HANGS))
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        self.assertIsInstance(loop.run_until_complete(monitor.start()), client.Started)
        for call in (monitor.start, monitor.stop):
            with self.subTest(call=call.__name__):
                with self.assertRaisesRegex(RuntimeError, "another event loop"):
                    asyncio.run(asyncio.wait_for(call(), 1))
        loop.run_until_complete(asyncio.wait_for(monitor.stop(), DEADLINE))
        self.assertFalse(any(alive(pid) for pid in self.started_pids()))


if __name__ == "__main__":
    unittest.main()
