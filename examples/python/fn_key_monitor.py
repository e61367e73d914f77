"""Runs fn-key-monitor from an asyncio app and turns its lines into Fn presses and releases.

Copy this file into your app. Typical use:

    monitor = FnKeyMonitor("/path/to/fn-key-monitor",
                           on_pressed=start_recording, on_released=stop_recording)
    outcome = await monitor.start()      # "started", "no-permission", "tap-failed"
                                         # or "not-started" (no helper at that path, say)
    if outcome == "started":
        ended = asyncio.create_task(monitor.run())   # returns when the helper ends
    ...
    await monitor.stop()                 # when the app quits
"""

import asyncio
import signal
import sys

STARTED = "started"
NO_PERMISSION = "no-permission"
TAP_FAILED = "tap-failed"
NOT_STARTED = "not-started"

_START_LINES = {
    b"MONITORING_STARTED\n": STARTED,
    b"ERROR_NO_ACCESSIBILITY_PERMISSION\n": NO_PERMISSION,
    b"ERROR_EVENT_TAP_FAILED\n": TAP_FAILED,
}


class FnKeyMonitor:
    def __init__(self, path, on_pressed, on_released):
        self._path = path
        self._on_pressed = on_pressed
        self._on_released = on_released
        self._process = None

    async def start(self):
        """Starts the helper and waits for its first line, which tells how the start went."""
        try:
            self._process = await asyncio.create_subprocess_exec(
                self._path,
                stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE,
                # Gives the helper SIGPIPE's default action, so that it ends once we are gone.
                restore_signals=True,
            )
        except OSError:
            # Missing, not executable, or not a program this machine runs.
            return NOT_STARTED
        first = await self._process.stdout.readline()
        outcome = _START_LINES.get(first)
        if outcome is None:
            await self.stop()
            raise RuntimeError(f"fn-key-monitor said {first!r} instead of starting")
        if outcome != STARTED:
            await self._process.wait()
        return outcome

    async def run(self):
        """Reports each press and release until the helper ends. The lines tell a level, and
        repeat it for every other modifier change: an edge is a change from the line before."""
        fn_down = False
        while line := await self._process.stdout.readline():
            down = line == b"FN_KEY_DOWN\n"
            if down != fn_down:
                fn_down = down
                (self._on_pressed if down else self._on_released)()
        await self._process.wait()
        if fn_down:
            # A helper that ends while Fn is held must not leave the action running.
            self._on_released()

    async def stop(self):
        """Ends the helper and waits for it."""
        if self._process is not None and self._process.returncode is None:
            self._process.terminate()
            await self._process.wait()


async def _main(path):
    """Prints what an app would be told, one line each: started, no permission, tap failed,
    could not start, pressed, released, helper ended, stopped. Ends the helper on SIGTERM or
    SIGINT. Exits with 1 when the helper could not be started."""

    def say(text):
        print(text, flush=True)

    monitor = FnKeyMonitor(path, lambda: say("pressed"), lambda: say("released"))
    outcome = await monitor.start()
    say(
        {
            STARTED: "started",
            NO_PERMISSION: "no permission",
            TAP_FAILED: "tap failed",
            NOT_STARTED: "could not start",
        }[outcome]
    )
    if outcome == NOT_STARTED:
        return 1
    if outcome != STARTED:
        return 0
    quit_requested = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, quit_requested.set)
    helper = asyncio.create_task(monitor.run())
    quitting = asyncio.create_task(quit_requested.wait())
    await asyncio.wait({helper, quitting}, return_when=asyncio.FIRST_COMPLETED)
    if helper.done():
        say("helper ended")
    else:
        await monitor.stop()
        await helper
        say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(_main(sys.argv[1] if len(sys.argv) > 1 else "fn-key-monitor")))
