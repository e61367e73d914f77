"""The Python client's own cases, beyond the shared table: starts and stops that come together
or at awkward times, stops and starts from the callbacks, callbacks that raise and a child that
floods, each a row of both forms; then cancelled starts and closing loops, of the asyncio form."""

import asyncio
import os
import tempfile
import threading
import time
import unittest
from pathlib import Path

import fn_key_monitor as client
from forms import DEADLINE, FORMS, Place, each_form, until
from processes import alive

# Long enough that no case here ends by it, unless it fails.
LONG_WAIT = 60
STARTED_THEN_HANGS = "echo $$ >> pids\necho MONITORING_STARTED\nexec sleep 30\n"
SILENT = "echo $$ >> pids\nexec sleep 30\n"
SAYS_AN_EDGE_EACH_WAY = "echo MONITORING_STARTED\necho FN_KEY_DOWN\necho FN_KEY_UP\n"


def monitor_threads():
    """The threads of a helper's own: those that wait for its exit and end it."""
    return [thread for thread in threading.enumerate()
            if thread.name in ("fn-key-monitor wait", "fn-key-monitor end")]


class Case(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def place(self):
        return Place(tempfile.mkdtemp(dir=self.folder))

    def each_form(self, scenario):
        each_form(self, self.folder, scenario)


class Starts(Case):
    def test_two_starts_together_give_one_helper_and_one_refusal(self):
        async def scenario(form, place):
            monitor = form.monitor(place.helper(STARTED_THEN_HANGS))
            outcomes = await asyncio.gather(form.start(monitor), form.start(monitor))
            running = [pid for pid in place.pids() if alive(pid)]
            await form.stop(monitor)
            self.assertEqual(sorted(map(str, outcomes)), ["refused", "started"])
            self.assertEqual(len(running), 1)

        self.each_form(scenario)

    def test_a_second_start_while_one_runs_is_refused_and_a_start_after_the_end_is_not(self):
        async def scenario(form, place):
            monitor = form.monitor(place.helper(STARTED_THEN_HANGS))
            outcomes = [await form.start(monitor), await form.start(monitor)]
            await form.stop(monitor)
            outcomes.append(await form.start(monitor))
            await form.stop(monitor)
            self.assertEqual(list(map(str, outcomes)), ["started", "refused", "started"])

        self.each_form(scenario)

    def test_a_start_from_on_ended_is_not_refused(self):
        async def scenario(form, place):
            outcomes, holder = [], []
            monitor = form.monitor(place.helper(STARTED_THEN_HANGS),
                                   on_ended=form.calling(holder, "start", outcomes))
            holder.append(monitor)
            await form.start(monitor)
            await form.stop(monitor)  # once on_ended, which starts the next, has returned
            self.assertEqual(list(map(str, outcomes)), ["started"])
            await form.stop(monitor)
            self.assertFalse(any(alive(pid) for pid in place.pids()))

        self.each_form(scenario)


class EndingEarly(Case):
    def test_stop_ends_a_helper_that_has_not_said_its_first_line(self):
        async def scenario(form, place):
            monitor = form.monitor(place.helper(SILENT), first_line_timeout=LONG_WAIT)
            starting = asyncio.ensure_future(form.start(monitor))
            await place.until_started()
            await form.stop(monitor)  # without waiting for the start
            self.assertIsInstance(await starting, client.Stopped)
            self.assertFalse(any(alive(pid) for pid in place.pids()))

        self.each_form(scenario)

    def test_a_child_that_floods_the_output_of_an_ended_helper_does_not_hold_up_its_end(self):
        async def scenario(form, place):
            ended = []
            # It exits once its child is yes, flooding (where /proc tells).
            helper = place.helper("echo MONITORING_STARTED\nyes FN_KEY_UP 2>/dev/null &\n"
                                  "echo $! >> pids\n[ -d /proc/self ] && until "
                                  "grep -q yes /proc/$!/cmdline 2>/dev/null; do :; done\n"
                                  "exit 0\n")
            monitor = form.monitor(helper, on_ended=ended.append)
            self.assertIsInstance(await form.start(monitor), client.Started)
            await until(lambda: ended)
            # At once, before its id can be another's; its writes would end it soon.
            for pid in place.pids():
                if alive(pid):
                    os.kill(pid, 9)
            self.assertEqual(list(map(str, ended)), ["exit 0"])

        self.each_form(scenario)

    def test_a_cancelled_start_ends_the_helper_and_the_next_start_runs(self):
        place = self.place()

        async def cancel_twice():
            monitor = client.FnKeyMonitor(place.helper(SILENT), first_line_timeout=LONG_WAIT)
            for _ in range(2):
                # A refused start would return at once.
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(monitor.start(), 0.5)
                self.assertFalse(any(alive(pid) for pid in place.pids()),
                                 "the helper outlived its start")

        asyncio.run(cancel_twice())
        self.assertEqual(len(place.pids()), 2)

    def test_a_loop_that_closes_ends_its_helper_and_the_monitors_threads(self):
        place = self.place()
        errors = []
        self.addCleanup(setattr, threading, "excepthook", threading.excepthook)
        threading.excepthook = errors.append

        async def start_and_leave():
            monitor = client.FnKeyMonitor(place.helper(STARTED_THEN_HANGS))
            self.assertIsInstance(await monitor.start(), client.Started)

        asyncio.run(start_and_leave())
        pid = place.pids()[0]
        deadline = time.monotonic() + DEADLINE
        while (alive(pid) or monitor_threads()) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(alive(pid), "the helper outlived the app's loop")
        self.assertEqual(monitor_threads(), [])
        self.assertEqual([error.exc_value for error in errors], [])


class FromTheCallbacks(Case):
    """An app may call stop() from the monitor's own callbacks: stop() returns, on_ended
    follows, and the next start starts. One that raises is logged, and the monitor goes on."""

    def test_stop_from_each_callback(self):
        for name in ("on_pressed", "on_released", "on_ended"):
            async def scenario(form, place, name=name):
                stopped, ended, holder = [], [], []
                callbacks = {"on_ended": lambda exit: ended.append(exit),
                             name: form.calling(holder, "stop", stopped)}
                monitor = form.monitor(place.helper(SAYS_AN_EDGE_EACH_WAY + "exec sleep 30\n"),
                                       **callbacks)
                holder.append(monitor)
                self.assertIsInstance(await form.start(monitor), client.Started)
                if name == "on_ended":
                    await form.stop(monitor)
                await until(lambda: stopped)  # stop() from the callback has returned
                await form.stop(monitor)  # returns once on_ended has
                self.assertIsInstance(await form.start(monitor), client.Started)
                await form.stop(monitor)

            with self.subTest(callback=name):
                self.each_form(scenario)

    def test_callbacks_that_raise_are_logged_and_the_monitor_goes_on(self):
        def recorder():
            reports = []

            def pressed():
                reports.append("pressed")
                raise RuntimeError("the app's fault")

            def ended(exit):
                reports.append(f"ended {exit}")
                raise RuntimeError("the app's fault")

            return reports, dict(on_pressed=pressed, on_ended=ended,
                                 on_released=lambda: reports.append("released"))

        async def scenario(form, place):
            reports, callbacks = recorder()
            monitor = form.monitor(place.helper(SAYS_AN_EDGE_EACH_WAY + "exit 0\n"), **callbacks)
            outcomes = []
            for told in (3, 6):
                # It exits by itself: a stop() before that would end it with SIGTERM.
                outcomes.append(await form.start(monitor))
                await until(lambda: len(reports) == told)
                await form.stop(monitor)  # until on_ended has returned
            self.assertEqual(list(map(str, outcomes)), ["started", "started"])
            self.assertEqual(reports, ["pressed", "released", "ended exit 0"] * 2)

        with self.assertLogs("fn_key_monitor") as logged:
            self.each_form(scenario)
        self.assertEqual(len(logged.records), 4 * len(FORMS))
        self.assertTrue(all(record.exc_info for record in logged.records), "no traceback logged")


class AnotherLoop(Case):
    """A monitor whose helper ran when its loop closed can be used from the next loop; one
    whose loop is still open says so at once."""

    def test_the_next_loop_starts_and_stops_a_monitor_whose_loop_closed_with_its_helper(self):
        for ignores_sigterm in (False, True):
            with self.subTest(ignores_sigterm=ignores_sigterm):
                place = self.place()
                trap = "trap '' TERM\n" if ignores_sigterm else ""
                monitor = client.FnKeyMonitor(place.helper(trap + STARTED_THEN_HANGS))

                async def start():
                    return await asyncio.wait_for(monitor.start(), DEADLINE)

                async def stop():
                    await asyncio.wait_for(monitor.stop(), DEADLINE)

                self.assertIsInstance(asyncio.run(start()), client.Started)
                self.assertIsInstance(asyncio.run(start()), client.Started)
                first, second = place.pids()
                self.assertFalse(alive(first), "the first loop's helper still runs")
                asyncio.run(stop())
                self.assertFalse(alive(second), "stop() from the next loop left the helper")
                # stop() alone, from the loop after the one that closed.
                self.assertIsInstance(asyncio.run(start()), client.Started)
                asyncio.run(stop())
                self.assertFalse(any(alive(pid) for pid in place.pids()))
                self.assertIsInstance(asyncio.run(start()), client.Started)
                asyncio.run(stop())

    def test_a_stop_while_a_start_waits_for_the_closed_loops_helper_gives_stopped(self):
        place = self.place()
        monitor = client.FnKeyMonitor(place.helper("trap '' TERM\n" + STARTED_THEN_HANGS))

        async def start_and_stop():
            starting = asyncio.ensure_future(monitor.start())
            await asyncio.sleep(0.1)  # while the first helper has its grace
            await monitor.stop()
            return await starting

        self.assertIsInstance(asyncio.run(monitor.start()), client.Started)
        self.assertIsInstance(asyncio.run(asyncio.wait_for(start_and_stop(), DEADLINE)),
                              client.Stopped)
        self.assertEqual(len(place.pids()), 1, "the stopped start started a helper")
        self.assertFalse(any(alive(pid) for pid in place.pids()))

    def test_a_monitor_whose_loop_is_still_open_is_refused_at_once_elsewhere(self):
        place = self.place()
        monitor = client.FnKeyMonitor(place.helper(STARTED_THEN_HANGS))
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        self.assertIsInstance(loop.run_until_complete(monitor.start()), client.Started)
        for call in (monitor.start, monitor.stop):
            with self.subTest(call=call.__name__):
                with self.assertRaisesRegex(RuntimeError, "another event loop"):
                    asyncio.run(asyncio.wait_for(call(), 1))
        loop.run_until_complete(asyncio.wait_for(monitor.stop(), DEADLINE))
        self.assertFalse(any(alive(pid) for pid in place.pids()))


if __name__ == "__main__":
    unittest.main()
