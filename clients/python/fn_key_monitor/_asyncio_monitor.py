"""The asyncio form of the monitor, which hears its helper on the app's own loop."""

from __future__ import annotations

import asyncio
import concurrent.futures
import os
import weakref
from types import TracebackType
from typing import AsyncIterator, Awaitable, Callable, Optional, Type

from ._callbacks import Callbacks
from ._events import PRESSED, RELEASED, Ended, Event, Events, Phase, State
from ._helper import LINE_BOUND, Helper, HelperPath, Lines, spawn
from ._outcome import (EndedEarly, Exit, Refused, StartError, StartOutcome, Started, Stopped,
                       TimedOut, of_first_line)

# How long start() waits for the helper's first line, in seconds, unless told otherwise.
FIRST_LINE_TIMEOUT = 5.0
# How much of what an exited helper's pipe still holds is read: a child of its own may go on
# filling it.
_LEFT_IN_PIPE = 1 << 20
_LEVELS = {"FN_KEY_DOWN": True, "FN_KEY_UP": False}
MaybeAwaitable = Optional[Awaitable[None]]
_STARTED = Started()
_FN_DOWN = State(Phase.RUNNING, fn_down=True, outcome=_STARTED)
_FN_UP = State(Phase.RUNNING, fn_down=False, outcome=_STARTED)


def nothing(*_: object) -> None:
    pass


class _Run:
    """One helper, from its spawn to its finish, on the loop that started it, whose add_reader
    reads its output as it comes."""

    def __init__(self, monitor: FnKeyMonitor, helper: Helper,
                 loop: asyncio.AbstractEventLoop) -> None:
        self.helper = helper
        self.loop = loop
        self.outcome: Optional[StartOutcome] = None
        self.settled: asyncio.Future[StartOutcome] = loop.create_future()
        # Done once the end has been told, or a start that did not start has ended.
        self.finished: asyncio.Future[None] = loop.create_future()
        # stop() came after Started: the lines still to come are not told.
        self.stopping = False
        self.fn_down = False
        self.telling_end = False
        self.watch: Optional[asyncio.Task[None]] = None
        self._monitor = monitor
        self._lines = Lines(lambda line: monitor._hear(self, line))
        loop.add_reader(helper.output, self._read)
        helper.exited.add_done_callback(self._exited_elsewhere)

    def settle(self, outcome: StartOutcome) -> StartOutcome:
        """Gives the start this outcome, unless it has one: the outcome it has."""
        if self.outcome is None:
            self.outcome = outcome
            self.settled.set_result(outcome)
        return self.outcome

    def _read(self) -> None:
        try:
            chunk = os.read(self.helper.output, LINE_BOUND)
        except BlockingIOError:
            return
        if not chunk:  # closed; the end is the process's exit, which is told apart
            self.loop.remove_reader(self.helper.output)
            return
        self._lines.add(chunk)
        if self._lines.cut_off:
            # Left to fill its pipe until it has ended.
            self.loop.remove_reader(self.helper.output)
            self.helper.end()

    def _exited_elsewhere(self, exited: "concurrent.futures.Future[Exit]") -> None:
        try:
            self.loop.call_soon_threadsafe(self._exited, exited.result())
        except RuntimeError:  # the loop has closed: nobody hears this helper any more
            os.close(self.helper.output)

    def _exited(self, exit: Exit) -> None:
        # All that it wrote is in the pipe already.
        output = self.helper.output
        taken = 0
        if self.loop.remove_reader(output):
            while taken < _LEFT_IN_PIPE and not self._lines.cut_off:
                try:
                    chunk = os.read(output, LINE_BOUND)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self._lines.add(chunk)
                taken += len(chunk)
        self._lines.end()
        os.close(output)
        self._monitor._finish(self, exit)


class FnKeyMonitor:
    """Runs the helper at `path` and tells its app what it says, on the app's event loop.

    The primary form is `async with FnKeyMonitor(path) as monitor:` with `async for event in
    monitor.events():` inside; or the callbacks, on_pressed(), on_released() and
    on_ended(exit), plain or coroutine functions, with start() and stop(). The callbacks may be
    called before start() returns, one at a time: one that is still running (or being awaited)
    when more comes hears at most one edge toward the newest level once it is done, then the
    end. first_line_timeout is how long start() waits for the helper's first line, in seconds.

    A helper belongs to the loop it was started on. Once that loop has closed (at the end of
    asyncio.run, say), its helper is ended and the monitor can be started on another loop;
    while that loop is still open, start() and stop() on another raise RuntimeError."""

    def __init__(self, path: Optional[HelperPath],
                 on_pressed: Callable[[], MaybeAwaitable] = nothing,
                 on_released: Callable[[], MaybeAwaitable] = nothing,
                 on_ended: Callable[[Exit], MaybeAwaitable] = nothing,
                 *, first_line_timeout: float = FIRST_LINE_TIMEOUT) -> None:
        self._path = path
        self._first_line_timeout = first_line_timeout
        self._callbacks = Callbacks(on_pressed, on_released, on_ended)
        # The iterators that wait for the current run, or the next.
        self._listeners: weakref.WeakSet[Events] = weakref.WeakSet()
        self._state = State(Phase.NONE)
        self._run: Optional[_Run] = None
        # stop() calls so far, so that a start waiting for a closed loop's helper hears of one.
        self._stops = 0

    @property
    def state(self) -> State:
        """The run under way, or the last one, as told so far."""
        return self._state

    async def __aenter__(self) -> FnKeyMonitor:
        """Starts the helper; raises StartError unless the start is Started."""
        outcome = await self.start()
        if not isinstance(outcome, Started):
            raise StartError(outcome)
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        """Stops the helper, as stop() does, even while the task is being cancelled."""
        await self.stop()

    def events(self) -> AsyncIterator[Event]:
        """The presses, releases and end of the helper that runs or is starting now, from this
        call on, and first a press when Fn is down already; once a run is over, its end alone
        (nothing, when its start was not Started: `state` says how it went); before any start,
        those of the next one started. The iteration stops after the end, or with nothing if
        the start is not Started. While the loop of the iteration is behind, edges that undo
        each other are dropped: it hears at most one edge toward the newest level, then the
        end."""
        events = Events()
        state = self._state
        if state.phase is Phase.ENDED:
            assert state.exit is not None
            events.tell(Ended(state.exit))
        elif state.phase is Phase.FAILED:
            events.tell(None)
        else:
            if state.fn_down:
                events.tell(PRESSED)
            self._listeners.add(events)
        return events

    async def start(self) -> StartOutcome:
        """Starts the helper and waits for its first line, which tells how the start went; any
        outcome but Started comes once the helper has ended. Raises nothing for any of them.
        Cancelling it ends the helper. A start while the last helper's end is not yet told is
        Refused, but for one from on_ended."""
        return await self._start(from_a_callback=self._callbacks.calling_now())

    async def _start(self, from_a_callback: bool) -> StartOutcome:
        loop = asyncio.get_running_loop()
        stops = self._stops
        while (run := self._run) is not None:
            if run.loop is loop:
                if run.telling_end and from_a_callback:
                    break
                return Refused()
            await self._outlive(run)
            if self._stops != stops:
                self._failed(Stopped())
                return Stopped()
        helper = spawn(self._path)
        if not isinstance(helper, Helper):
            self._failed(helper)
            return helper
        self._state = State(Phase.STARTING)
        run = self._run = _Run(self, helper, loop)
        try:
            outcome = await asyncio.wait_for(asyncio.shield(run.settled),
                                             self._first_line_timeout)
        except asyncio.TimeoutError:
            outcome = run.settle(TimedOut())
        except asyncio.CancelledError:
            # Whoever cancelled the start will not hear of this helper.
            run.settle(Stopped())
            helper.end()
            await asyncio.shield(run.finished)
            raise
        if isinstance(outcome, Started):
            run.watch = loop.create_task(self._watch(run))
        else:
            helper.end()
            await asyncio.shield(run.finished)
        return outcome

    @staticmethod
    async def _watch(run: _Run) -> None:
        """Ends a started helper whose loop is closing: asyncio.run cancels what is left."""
        try:
            await asyncio.shield(run.finished)
        except asyncio.CancelledError:
            run.helper.end()
            raise

    async def _outlive(self, run: _Run) -> None:
        """Frees the monitor of a run whose loop has closed, once its helper has ended."""
        if not run.loop.is_closed():
            raise RuntimeError("this monitor's helper runs on another event loop, which is still "
                               "open: stop it there")
        run.helper.end()
        await asyncio.wrap_future(run.helper.exited)
        if self._run is run:
            self._run = None

    def _hear(self, run: _Run, line: str) -> None:
        if run.outcome is None:
            outcome = run.settle(of_first_line(line))
            if isinstance(outcome, Started):
                self._state = State(Phase.RUNNING, outcome=outcome)
            else:
                run.helper.end()
        elif isinstance(run.outcome, Started) and not run.stopping:
            down = _LEVELS.get(line)
            if down is not None and down != run.fn_down:
                run.fn_down = down
                self._tell(PRESSED if down else RELEASED)

    def _tell(self, event: Event, then: Optional[Callable[[], None]] = None) -> None:
        if isinstance(event, Ended):
            self._state = State(Phase.ENDED, exit=event.exit, outcome=_STARTED)
        else:
            self._state = _FN_DOWN if event is PRESSED else _FN_UP
        if self._listeners:
            self._tell_listeners(event)
        self._callbacks.tell(event, then)

    def _tell_listeners(self, event: Optional[Event]) -> None:
        for listener in list(self._listeners):
            listener.tell(event)
        if event is None or isinstance(event, Ended):
            self._listeners = weakref.WeakSet()

    def _failed(self, outcome: StartOutcome) -> None:
        self._state = State(Phase.FAILED, outcome=outcome)
        self._tell_listeners(None)

    def _finish(self, run: _Run, exit: Exit) -> None:
        """The helper has ended and its output is read: tells released if Fn was down, then
        the end, once; the next start may begin once on_ended has returned."""
        outcome = run.settle(EndedEarly(exit))
        if not isinstance(outcome, Started):
            self._done_with(run)
            self._failed(outcome)
            return
        if run.fn_down:
            run.fn_down = False
            self._tell(RELEASED)
        run.telling_end = True
        self._tell(Ended(exit), then=lambda: self._done_with(run))

    def _done_with(self, run: _Run) -> None:
        if self._run is run:
            self._run = None
        run.finished.set_result(None)

    async def wait_ended(self) -> None:
        """Returns once the helper has ended and its end has been told."""
        if self._run is not None:
            await asyncio.shield(self._run.finished)

    async def stop(self) -> None:
        """Ends the helper (SIGTERM, then SIGKILL if it is still there two seconds later), even
        while start() waits for its first line, which then gives Stopped, and waits until its
        end has been told (unless called from a callback, which cannot wait for itself). The
        lines it says meanwhile are not told, but a release of a held Fn and the end are."""
        self._stops += 1
        run = self._run
        if run is None:
            return
        if run.loop is not asyncio.get_running_loop():
            await self._outlive(run)
            return
        if isinstance(run.settle(Stopped()), Started):
            run.stopping = True
        run.helper.end()
        if not self._callbacks.calling_now():
            await asyncio.shield(run.finished)
