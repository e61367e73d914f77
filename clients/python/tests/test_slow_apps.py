"""An app that falls behind its helper: while it is behind, edges that undo each other are
dropped, and once it is back it hears at most one edge toward the newest level, then the end;
what waits for it is bounded, and stop() returns promptly."""

import asyncio
import threading
import time
import unittest

import fn_key_monitor as client
from fn_key_monitor import Ended, Exit, Pressed, Released
from forms import FORMS
from test_idioms import Case

# Levels as fast as a pipe takes them, Fn down last in each pair until ended.
FLOODS_LEVELS = "echo MONITORING_STARTED\nexec yes 'FN_KEY_UP\nFN_KEY_DOWN'\n"
# Changes that undo each other, Fn up at the end.
BURST = ["FN_KEY_DOWN", "FN_KEY_UP"] * 20
# Past the grace a stop may take, and the moment after it.
PROMPTLY = 1.5
FLOOD_SECONDS = 1.0
DEADLINE = 10


def held(form):
    """A callback that records its call and then waits until the test lets it go, as a slow
    app's start or stop of a recording does, and the call that lets it go."""
    if form.name == "asyncio":
        go = asyncio.Event()

        async def callback(record):
            record()
            await go.wait()
        return callback, go.set
    go_on = threading.Event()

    def callback(record):
        record()
        go_on.wait(DEADLINE)
    return callback, go_on.set


async def until(condition):
    while not condition():
        await asyncio.sleep(0.01)


class SlowApps(Case):
    def test_an_app_that_is_behind_hears_the_newest_level_then_the_end(self):
        for form in FORMS:
            with self.subTest(form=form.name):
                self.pids.unlink(missing_ok=True)
                relay = self.relay()
                asyncio.run(asyncio.wait_for(self.behind(form, relay), DEADLINE))
                relay.close()

    async def behind(self, form, relay):
        heard = []
        slow, let_go = held(form)
        monitor = form.monitor(relay.path, on_pressed=lambda: heard.append("pressed"),
                               on_released=lambda: slow(lambda: heard.append("released")),
                               on_ended=lambda exit: heard.append(f"ended {exit}"))
        self.assertIsInstance(await form.start(monitor), client.Started)
        relay.send("FN_KEY_DOWN", "FN_KEY_UP")
        await until(lambda: heard == ["pressed", "released"])
        # While on_released is held: changes that undo each other, and the end.
        relay.send(*BURST)
        relay.close()
        await until(lambda: monitor.state.phase is client.Phase.ENDED)
        let_go()
        await until(lambda: heard[-1].startswith("ended"))
        self.assertEqual(heard, ["pressed", "released", "ended exit 0"])

    def test_an_iterator_that_is_behind_hears_the_newest_level_then_the_end(self):
        # Ending up, or down and then released by the end: the press is undone either way.
        for burst in (BURST, BURST + ["FN_KEY_DOWN"]):
            with self.subTest(last=burst[-1]):
                self.pids.unlink(missing_ok=True)
                says = "".join(f"{line}\\n" for line in ["MONITORING_STARTED", *burst])
                helper = self.helper(f"printf '{says}'\nexit 0\n")

                async def run():
                    monitor = client.FnKeyMonitor(helper)
                    events = monitor.events()
                    self.assertIsInstance(await monitor.start(), client.Started)
                    await until(lambda: monitor.state.phase is client.Phase.ENDED)
                    return [event async for event in events]

                self.assertEqual(asyncio.run(asyncio.wait_for(run(), DEADLINE)),
                                 [Ended(Exit(status=0))])

    def test_a_slow_coroutine_callback_is_not_swamped_and_stop_is_prompt(self):
        called = []

        async def slow():
            called.append(None)
            await asyncio.sleep(0.001)

        async def run():
            monitor = client.FnKeyMonitor(self.helper(FLOODS_LEVELS), on_pressed=slow,
                                          on_released=slow)
            self.assertIsInstance(await monitor.start(), client.Started)
            await asyncio.sleep(FLOOD_SECONDS)
            began = time.monotonic()
            await monitor.stop()
            return time.monotonic() - began

        took = asyncio.run(asyncio.wait_for(run(), DEADLINE))
        self.assertLess(took, PROMPTLY, f"stop() took {took:.2f} s")
        # About one call a millisecond: the app kept up with what it could, no more.
        self.assertLess(len(called), FLOOD_SECONDS * 1000 + 500)

    def test_an_iterator_that_is_not_read_holds_at_most_an_edge_and_the_end(self):
        async def run():
            monitor = client.FnKeyMonitor(self.helper(FLOODS_LEVELS))
            self.assertIsInstance(await monitor.start(), client.Started)
            events = monitor.events()
            await asyncio.sleep(FLOOD_SECONDS)
            began = time.monotonic()
            await monitor.stop()
            took = time.monotonic() - began
            return [event async for event in events], took

        events, took = asyncio.run(asyncio.wait_for(run(), DEADLINE))
        self.assertLess(took, PROMPTLY, f"stop() took {took:.2f} s")
        # At most a press and the release of it that the end makes, then the end.
        self.assertIn(events[:-1], ([], [Pressed()], [Released()], [Pressed(), Released()]))
        self.assertIsInstance(events[-1], Ended)


if __name__ == "__main__":
    unittest.main()
