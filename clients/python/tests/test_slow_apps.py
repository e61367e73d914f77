"""An app that falls behind a helper that floods it with levels: what waits for it is bounded,
the newest level is the one kept, and stop() returns promptly."""

import asyncio
import time
import unittest

import fn_key_monitor as client
from fn_key_monitor import Ended, Pressed, Released
from test_idioms import Case

# Levels as fast as a pipe takes them, Fn down last in each pair until ended.
FLOODS_LEVELS = "echo MONITORING_STARTED\nexec yes 'FN_KEY_UP\nFN_KEY_DOWN'\n"
# Past the grace a stop may take, and the moment after it.
PROMPTLY = 1.5
FLOOD_SECONDS = 1.0


class SlowApps(Case):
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

        took = asyncio.run(asyncio.wait_for(run(), 10))
        self.assertLess(took, PROMPTLY, f"stop() took {took:.2f} s")
        # About one call a millisecond: the app kept up with what it could, no more.
        self.assertLess(len(called), FLOOD_SECONDS * 1000 + 500)

    def test_an_iterator_that_is_not_read_holds_a_bounded_backlog_ending_at_the_newest_level(self):
        async def run():
            monitor = client.FnKeyMonitor(self.helper(FLOODS_LEVELS))
            self.assertIsInstance(await monitor.start(), client.Started)
            events = monitor.events()
            await asyncio.sleep(FLOOD_SECONDS)
            began = time.monotonic()
            await monitor.stop()
            took = time.monotonic() - began
            return [event async for event in events], took

        events, took = asyncio.run(asyncio.wait_for(run(), 10))
        self.assertLess(took, PROMPTLY, f"stop() took {took:.2f} s")
        self.assertIsInstance(events[-1], Ended)
        self.assertLessEqual(len(events), client._events.BACKLOG + 2)
        edges = events[:-1]
        # Presses and releases in turn, from the first press on, Fn up at the end.
        self.assertEqual(edges, [Pressed() if i % 2 == 0 else Released()
                                 for i in range(len(edges))])
        self.assertEqual(len(edges) % 2, 0)


if __name__ == "__main__":
    unittest.main()
