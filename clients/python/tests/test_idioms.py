"""The shapes a Python app expects: the monitors as context managers, events() as an async
iterator, and coroutine callbacks in the asyncio form."""

import asyncio
import sys
import tempfile
import unittest
from unittest import mock
from pathlib import Path

import fn_key_monitor as client
from fn_key_monitor import Ended, Exit, Pressed, Released
from forms import each_form
from processes import Relay, alive

DEADLINE = 10
STARTED_THEN_HANGS = "echo MONITORING_STARTED\nexec sleep 30\n"
LEVELS = ["FN_KEY_DOWN", "FN_KEY_UP"] * 2
ALL_EVENTS = [Pressed(), Released(), Pressed(), Released(), Ended(Exit(status=0))]


class Case(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.pids = self.folder / "pids"
        self.addCleanup(self.assert_no_helper_left)

    def helper(self, body, name="helper"):
        """A script that notes its pid in the case's `pids`."""
        path = self.folder / name
        path.write_text(f"#!/bin/sh\necho $$ >> '{self.pids}'\n{body}")
        path.chmod(0o755)
        return str(path)

    def relay(self):
        relay = Relay(self.folder, self.pids)
        self.addCleanup(relay.close)
        return relay

    def assert_no_helper_left(self):
        pids = [int(pid) for pid in self.pids.read_text().split()] if self.pids.exists() else []
        self.assertEqual([pid for pid in pids if alive(pid)], [], "a helper was left")


# Helpers whose start is not STARTED, and the outcome that entering gives.
NOT_STARTED = {
    "missing": (None, client.NotStarted),
    "unexpected line": ("echo Usage\nexec sleep 30\n", client.UnexpectedLine),
    "no permission": ("echo ERROR_NO_ACCESSIBILITY_PERMISSION\n", client.NoPermission),
}


class ContextManagers(Case):
    def test_a_block_starts_on_entry_and_stops_on_exit(self):
        async def scenario(form, place):
            ended = []
            monitor = form.monitor(place.helper("echo $$ >> pids\n" + STARTED_THEN_HANGS),
                                   on_ended=ended.append)
            async with form.entered(monitor) as entered:
                self.assertIs(entered, monitor)
                self.assertEqual(len(place.pids()), 1)
                self.assertIsInstance(await form.start(monitor), client.Refused)
            self.assertEqual(ended, [Exit(signal=15)])

        each_form(self, self.folder, scenario)

    def test_an_error_in_the_block_stops_the_helper_and_goes_on(self):
        async def scenario(form, place):
            with self.assertRaises(KeyError):
                async with form.entered(form.monitor(place.helper(
                        "echo $$ >> pids\n" + STARTED_THEN_HANGS))):
                    raise KeyError("the app's")
            self.assertFalse(any(alive(pid) for pid in place.pids()), "a helper was left")

        each_form(self, self.folder, scenario)

    def test_entering_raises_start_error_with_the_outcome_unless_started(self):
        for name, (body, kind) in NOT_STARTED.items():
            async def scenario(form, place, body=body, kind=kind):
                path = str(place.folder / "missing") if body is None else place.helper(body)
                with self.assertRaises(client.StartError) as raised:
                    async with form.entered(form.monitor(path)):
                        self.fail("entered")
                self.assertIsInstance(raised.exception.outcome, kind)
                self.assertTrue(str(raised.exception).startswith(str(raised.exception.outcome)))

            with self.subTest(helper=name):
                each_form(self, self.folder, scenario)


class EventsIterator(Case):
    def test_events_gives_presses_releases_and_the_end_then_stops(self):
        relay = self.relay()

        async def run():
            heard = []
            async with client.FnKeyMonitor(relay.path) as monitor:
                events = monitor.events()
                for level in LEVELS:
                    relay.send(level)
                    heard.append(await events.__anext__())
                relay.close()
                return heard + [event async for event in events]

        self.assertEqual(asyncio.run(asyncio.wait_for(run(), DEADLINE)), ALL_EVENTS)

    def test_events_asked_before_the_start_hears_it_and_each_iterator_hears_all(self):
        relay = self.relay()

        async def run():
            monitor = client.FnKeyMonitor(relay.path)
            iterators = [monitor.events(), monitor.events()]
            self.assertIsInstance(await monitor.start(), client.Started)
            heard = [[], []]
            for level in LEVELS:
                relay.send(level)
                for events, into in zip(iterators, heard):
                    into.append(await events.__anext__())
            relay.close()
            for events, into in zip(iterators, heard):
                into += [event async for event in events]
            return heard

        self.assertEqual(asyncio.run(asyncio.wait_for(run(), DEADLINE)), [ALL_EVENTS] * 2)

    def test_events_stop_with_nothing_when_the_start_fails_or_is_stopped(self):
        async def run(path, stop):
            monitor = client.FnKeyMonitor(path)
            events = monitor.events()
            starting = asyncio.ensure_future(monitor.start())
            if stop:
                while not self.pids.exists():
                    await asyncio.sleep(0.01)
                await monitor.stop()
            outcome = await starting
            return type(outcome), [event async for event in events]

        for name, path, stop, kind in (
                ("missing", str(self.folder / "missing"), False, client.NotStarted),
                ("stopped", self.helper("exec sleep 30\n"), True, client.Stopped)):
            with self.subTest(helper=name):
                self.assertEqual(asyncio.run(asyncio.wait_for(run(path, stop), DEADLINE)),
                                 (kind, []))

    def test_leaving_the_iteration_at_a_press_and_the_block_stops_the_helper(self):
        ended = []

        async def run():
            helper = self.helper("echo MONITORING_STARTED\necho FN_KEY_DOWN\nexec sleep 30\n")
            async with client.FnKeyMonitor(helper, on_ended=ended.append) as monitor:
                async for event in monitor.events():
                    return event

        self.assertEqual(asyncio.run(asyncio.wait_for(run(), DEADLINE)), Pressed())
        self.assertEqual(ended, [Exit(signal=15)])


class CoroutineCallbacks(Case):
    def test_coroutine_callbacks_run_in_order_with_plain_ones(self):
        reports = []
        relay = self.relay()

        async def pressed():
            await asyncio.sleep(0.05)  # the release after it waits for it
            reports.append("pressed")

        async def ended(exit):
            await asyncio.sleep(0)
            reports.append(f"ended {exit}")

        async def run():
            monitor = client.FnKeyMonitor(relay.path, on_pressed=pressed,
                                          on_released=lambda: reports.append("released"),
                                          on_ended=ended)
            self.assertIsInstance(await monitor.start(), client.Started)
            for told in (2, 4):
                relay.send("FN_KEY_DOWN", "FN_KEY_UP")
                while len(reports) < told:
                    await asyncio.sleep(0.01)
            relay.close()
            await monitor.wait_ended()
            return reports

        self.assertEqual(asyncio.run(asyncio.wait_for(run(), DEADLINE)),
                         ["pressed", "released"] * 2 + ["ended exit 0"])

    def test_a_coroutine_callback_may_await_stop_and_one_that_raises_is_logged(self):
        ended = []

        async def pressed():
            await monitor.stop()  # returns: it cannot wait for its own callback
            raise RuntimeError("the app's fault")

        monitor = client.FnKeyMonitor(
            self.helper("echo MONITORING_STARTED\necho FN_KEY_DOWN\nexec sleep 30\n"),
            on_pressed=pressed, on_ended=ended.append)

        async def run():
            self.assertIsInstance(await monitor.start(), client.Started)
            await monitor.wait_ended()

        with self.assertLogs("fn_key_monitor") as logged:
            asyncio.run(asyncio.wait_for(run(), DEADLINE))
        self.assertEqual(ended, [Exit(signal=15)])
        self.assertEqual(len(logged.records), 1)
        self.assertIn("pressed", logged.records[0].getMessage())

    def test_the_threaded_form_refuses_coroutine_functions_at_once(self):
        async def pressed():
            pass

        with self.assertRaisesRegex(TypeError, "coroutine function.*FnKeyMonitor"):
            client.ThreadedFnKeyMonitor(self.helper(STARTED_THEN_HANGS), on_pressed=pressed)
        self.assertFalse(self.pids.exists(), "a helper was started")


class Messages(Case):
    """What a start that failed says to the user who reads it."""

    def test_each_says_what_happened_and_where(self):
        folder = str(self.folder)
        missing = str(self.folder / "missing")
        crlf = self.helper("printf 'MONITORING_STARTED\\r\\n'\nexec sleep 30\n", "crlf")
        for path, said in ((missing, f"not-started {missing!r}: No such file or directory"),
                           (folder, f"not-started {folder!r}: Is a directory"),
                           (None, "not-started no path given"),
                           (crlf, "unexpected-line 'MONITORING_STARTED\\r'")):
            with self.subTest(said=said):
                self.assertEqual(str(asyncio.run(client.FnKeyMonitor(path).start())), said)

    def test_no_permission_says_what_to_do_on_each_system(self):
        helper = self.helper("echo ERROR_NO_ACCESSIBILITY_PERMISSION\n")
        for system, advice in (("linux", "add the user to the input group"),
                               ("darwin", "grant the app Accessibility in System Settings")):
            with self.subTest(system=system), mock.patch.object(sys, "platform", system):
                with self.assertRaises(client.StartError) as raised:
                    with client.ThreadedFnKeyMonitor(helper):
                        pass
                self.assertIn(f"no-permission: {advice}", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
