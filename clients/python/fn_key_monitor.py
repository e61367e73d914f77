"""Runs fn-key-monitor from a Python app and turns its lines into Fn presses and releases.

Copy this file into your app. Two forms, with the same outcomes:

With asyncio:

    monitor = FnKeyMonitor("/path/to/fn-key-monitor", on_pressed=start_recording,
                           on_released=stop_recording, on_ended=helper_ended)
    outcome = await monitor.start()
    if outcome.kind != STARTED:
        ...                              # tell the user: outcome.kind and outcome.detail
    ...
    await monitor.stop()                 # when the app quits

Without an event loop, the same calls block, and the callbacks run on a thread of the
monitor's own:

    monitor = ThreadedFnKeyMonitor("/path/to/fn-key-monitor", on_pressed=..., on_released=...,
                                   on_ended=...)
    outcome = monitor.start()
    ...
    monitor.stop()

What start() gives, as an Outcome with a kind and a detail:
    STARTED          the helper watches the keyboards; presses and releases follow
    NO_PERMISSION    it may not read input (on macOS: grant Accessibility to the app)
    TAP_FAILED       the system refused to let it watch input
    NOT_STARTED      it could not be started at all; detail: the system's reason
    ENDED_EARLY      it ended before saying anything (killed at exec, say); detail: an Exit
    UNEXPECTED_LINE  its first line was none of the above; detail: the line (it is ended)
    ALREADY_RUNNING  refused: a helper of this monitor is running, or has not been reported
                     ended yet; start again once on_ended has been called
Nothing is raised for any of these. After STARTED: on_pressed and on_released at each edge,
then on_ended(exit) once when the helper ends for any reason, stop() included; a helper that
ends while Fn is down gives on_released first.
"""

import asyncio
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass
from typing import Callable, Optional, Union

STARTED = "started"
NO_PERMISSION = "no-permission"
TAP_FAILED = "tap-failed"
NOT_STARTED = "not-started"
ENDED_EARLY = "ended-early"
UNEXPECTED_LINE = "unexpected-line"
ALREADY_RUNNING = "already-running"

_START_LINES = {
    "MONITORING_STARTED": STARTED,
    "ERROR_NO_ACCESSIBILITY_PERMISSION": NO_PERMISSION,
    "ERROR_EVENT_TAP_FAILED": TAP_FAILED,
}


@dataclass(frozen=True)
class Exit:
    """How the helper ended: its exit status, or the signal that ended it."""

    status: Optional[int] = None
    signal: Optional[int] = None

    @staticmethod
    def of(returncode: int) -> "Exit":
        return Exit(signal=-returncode) if returncode < 0 else Exit(status=returncode)

    def __str__(self):
        return f"signal {self.signal}" if self.signal is not None else f"exit {self.status}"


@dataclass(frozen=True)
class Outcome:
    kind: str
    detail: Union[None, str, Exit] = None

    def __str__(self):
        return self.kind if self.detail is None else f"{self.kind} {self.detail}"


def _nothing(*_):
    pass


class _Levels:
    """Turns level lines into edges. The lines repeat the level at every other modifier
    change: an edge is a change from the line before."""

    def __init__(self, on_pressed, on_released):
        self._on_pressed = on_pressed
        self._on_released = on_released
        self.fn_down = False

    def line(self, text):
        if text not in ("FN_KEY_DOWN", "FN_KEY_UP"):
            return
        down = text == "FN_KEY_DOWN"
        if down != self.fn_down:
            self.fn_down = down
            (self._on_pressed if down else self._on_released)()

    def end(self):
        # A helper that ends while Fn is held must not leave the action running.
        if self.fn_down:
            self.fn_down = False
            self._on_released()


def _line_of(raw: bytes) -> str:
    return raw.decode("utf-8", "replace").rstrip("\n")


class _Monitor:
    def __init__(self, path, on_pressed: Callable[[], None] = _nothing,
                 on_released: Callable[[], None] = _nothing,
                 on_ended: Callable[[Exit], None] = _nothing):
        self._path = path
        self._on_pressed = on_pressed
        self._on_released = on_released
        self._on_ended = on_ended


class FnKeyMonitor(_Monitor):
    """The asyncio form: start() and stop() are coroutines; the callbacks run on the loop."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._busy = False
        self._process = None
        self._reading = None

    async def start(self) -> Outcome:
        """Starts the helper and waits for its first line, which tells how the start went."""
        if self._busy:
            return Outcome(ALREADY_RUNNING)
        self._busy = True
        outcome = await self._start()
        self._busy = outcome.kind == STARTED
        return outcome

    async def _start(self) -> Outcome:
        try:
            process = await asyncio.create_subprocess_exec(
                self._path,
                stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE,
                # Gives the helper SIGPIPE's default action, so that it ends once we are gone.
                restore_signals=True,
            )
        except OSError as error:
            # Missing, not executable, or not a program this machine runs.
            return Outcome(NOT_STARTED, error.strerror or str(error))
        first = await process.stdout.readline()
        if not first:
            return Outcome(ENDED_EARLY, Exit.of(await process.wait()))
        kind = _START_LINES.get(_line_of(first))
        if kind is None:
            process.terminate()
            await process.wait()
            return Outcome(UNEXPECTED_LINE, _line_of(first))
        if kind != STARTED:
            await process.wait()
            return Outcome(kind)
        self._process = process
        self._reading = asyncio.ensure_future(self._read(process))
        return Outcome(STARTED)

    async def _read(self, process):
        levels = _Levels(self._on_pressed, self._on_released)
        while line := await process.stdout.readline():
            levels.line(_line_of(line))
        exit = Exit.of(await process.wait())
        levels.end()
        self._process = None
        self._busy = False
        self._on_ended(exit)

    async def wait_ended(self):
        """Returns once the helper has ended and on_ended has been called."""
        if self._reading is not None:
            await asyncio.shield(self._reading)

    async def stop(self):
        """Ends the helper and waits until its end has been reported."""
        if self._process is not None and self._process.returncode is None:
            self._process.terminate()
        await self.wait_ended()


class ThreadedFnKeyMonitor(_Monitor):
    """The blocking form, for apps without an event loop: start() waits for the first line,
    and the callbacks run on the monitor's reading thread, in the order of the lines (they may
    begin before start() has returned)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._lock = threading.Lock()
        self._process = None
        self._reader = None

    def start(self) -> Outcome:
        with self._lock:
            if self._process is not None:
                return Outcome(ALREADY_RUNNING)
            try:
                process = subprocess.Popen([self._path], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, restore_signals=True)
            except OSError as error:
                return Outcome(NOT_STARTED, error.strerror or str(error))
            first = process.stdout.readline()
            kind = _START_LINES.get(_line_of(first))
            if kind != STARTED:
                process.stdout.close()
            if not first:
                return Outcome(ENDED_EARLY, Exit.of(process.wait()))
            if kind is None:
                process.terminate()
                process.wait()
                return Outcome(UNEXPECTED_LINE, _line_of(first))
            if kind != STARTED:
                process.wait()
                return Outcome(kind)
            self._process = process
            self._reader = threading.Thread(target=self._read, args=(process,), daemon=True,
                                            name="fn-key-monitor")
            self._reader.start()
            return Outcome(STARTED)

    def _read(self, process):
        levels = _Levels(self._on_pressed, self._on_released)
        with process.stdout:
            for line in process.stdout:
                levels.line(_line_of(line))
        exit = Exit.of(process.wait())
        levels.end()
        with self._lock:
            self._process = None
        self._on_ended(exit)

    def stop(self):
        """Ends the helper and waits until its end has been reported (unless called from a
        callback, which cannot wait for itself)."""
        with self._lock:
            process, reader = self._process, self._reader
        if process is not None and process.poll() is None:
            process.terminate()
        if reader is not None and reader is not threading.current_thread():
            reader.join()


async def _main(path):
    """Prints what an app would be told, one line each, as the outcomes read: started,
    no-permission, tap-failed, not-started REASON, ended-early EXIT, unexpected-line LINE,
    pressed, released, ended EXIT. Ends the helper on SIGTERM or SIGINT. Exits with 1 when
    the helper could not be started."""

    def say(text):
        print(text, flush=True)

    monitor = FnKeyMonitor(path, lambda: say("pressed"), lambda: say("released"),
                           lambda exit: say(f"ended {exit}"))
    outcome = await monitor.start()
    say(str(outcome))
    if outcome.kind != STARTED:
        return 1 if outcome.kind == NOT_STARTED else 0
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda: asyncio.ensure_future(monitor.stop()))
    await monitor.wait_ended()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(_main(sys.argv[1] if len(sys.argv) > 1 else "fn-key-monitor")))
