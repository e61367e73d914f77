"""The asyncio form of the monitor."""

from __future__ import annotations

import asyncio
import inspect
import threading
import weakref
from collections import deque
from types import TracebackType
from typing import AsyncIterator, Awaitable, Callable, Deque, Optional, Type, Union

from ._events import BACKLOG, PRESSED, Ended, Event, Events, Pressed, Released
from ._helper import Helper, HelperPath
from ._levels import LEVELS, Levels, call, log_raised
from ._monitor import FIRST_LINE_TIMEOUT, Monitor, nothing
from ._outcome import (AlreadyRunning, EndedEarly, Exit, Kind, StartError, StartOutcome, Started,
                       Stopped, TimedOut, of_first_line)
from ._state import NONE, STARTING, Phase, State

# A callback may be a coroutine function: its coroutine is awaited before the next is called.
MaybeAwaitable = Optional[Awaitable[None]]


class _Run:
    """One helper, from start() until its end has been reported. Its lines and its end come
    from the helper's reader thread, in order, to the loop it started on. At most BACKLOG lines
    wait for a loop that falls behind: past that, a level takes the place of the last one
    waiting, and any other line is dropped, so that the newest level is the one kept, as the
    helper itself keeps it; the loop is woken once for all that has come meanwhile."""

    def __init__(self, helper: Helper, loop: asyncio.AbstractEventLoop) -> None:
        self.helper = helper
        self.loop = loop
        self.exit: Optional[Exit] = None
        # stop() came before start() had its outcome.
        self.stopped = False
        # stop() came after it: the lines still to come are not told.
        self.ending = False
        self.reported: asyncio.Future[None] = loop.create_future()
        self.reporting: Optional[asyncio.Task[None]] = None
        self._lock = threading.Lock()
        self._lines: Deque[str] = deque()
        self._ended: Optional[Exit] = None
        self._ready = asyncio.Event()
        # Whether the loop waits to be woken for what comes next.
        self._asleep = True
        helper.hear(self._post_line, self._post_end)

    def _post_line(self, line: str) -> None:
        with self._lock:
            if len(self._lines) < BACKLOG:
                self._lines.append(line)
            elif line in LEVELS:
                self._lines[-1] = line
            self._wake_if_asleep()

    def _post_end(self, exit: Exit) -> None:
        with self._lock:
            self._ended = exit
            self._wake_if_asleep()

    def _wake_if_asleep(self) -> None:
        if not self._asleep:
            return
        self._asleep = False
        try:
            self.loop.call_soon_threadsafe(self._ready.set)
        except RuntimeError:  # the loop has closed: nobody hears the helper any more
            self.helper.end()

    async def next(self) -> Union[str, Exit]:
        while True:
            with self._lock:
                if self._lines:
                    return self._lines.popleft()
                if self._ended is not None:
                    self.exit = self._ended
                    return self.exit
                self._asleep = True
                self._ready.clear()
            await self._ready.wait()


class FnKeyMonitor(Monitor):
    """The asyncio form: start() and stop() are coroutines; the callbacks run on the loop,
    after start() has returned, and may be coroutine functions. As an async context manager it
    starts on entry, raising StartError unless the start is STARTED, and stops on exit.

    A helper belongs to the loop it was started on. Once that loop has closed (at the end of
    asyncio.run, say), its helper is ended and the monitor can be started on another loop;
    while that loop is still open, start() and stop() on another raise RuntimeError."""

    _run: Optional[_Run] = None
    # stop() calls so far, so that a start waiting for a closed loop's helper hears of one.
    _stops = 0

    def __init__(self, path: Optional[HelperPath],
                 on_pressed: Callable[[], MaybeAwaitable] = nothing,
                 on_released: Callable[[], MaybeAwaitable] = nothing,
                 on_ended: Callable[[Exit], MaybeAwaitable] = nothing,
                 *, first_line_timeout: float = FIRST_LINE_TIMEOUT) -> None:
        super().__init__(path, on_pressed, on_released, on_ended, first_line_timeout)
        # Those that wait for the current run, or the next.
        self._listeners: weakref.WeakSet[Events] = weakref.WeakSet()
        self._state = NONE

    @property
    def state(self) -> State:
        """The run under way, or the last one, as told so far."""
        return self._state

    async def __aenter__(self) -> FnKeyMonitor:
        outcome = await self.start()
        if outcome.kind is not Kind.STARTED:
            raise StartError(outcome)
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        error: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.stop()

    def events(self) -> AsyncIterator[Event]:
        """The presses, releases and end of the helper that runs or is starting now, from this
        call on, and first a press when Fn is down already; once a run is over, its end alone
        (nothing, when its start was not STARTED: `state` says how it went); before any start,
        those of the next one started. The iteration stops after the end, or with nothing if
        the start is not STARTED."""
        events = Events()
        state = self._state
        if state.phase is Phase.ENDED:
            assert state.exit is not None
            events.put(Ended(state.exit))
        elif state.phase is Phase.FAILED:
            events.put(None)
        else:
            if state.fn_down:
                events.put(PRESSED)
            self._listeners.add(events)
        return events

    async def start(self) -> StartOutcome:
        """Starts the helper and waits for its first line, which tells how the start went.
        Cancelling it ends the helper."""
        loop = asyncio.get_running_loop()
        stops = self._stops
        while (run := self._run) is not None:
            if run.loop is loop:
                return AlreadyRunning()
            await self._outlive(run)
            if self._stops != stops:
                self._failed(Stopped())
                return Stopped()
        helper = self._new_helper()
        if not isinstance(helper, Helper):
            self._failed(helper)
            return helper
        self._state = STARTING
        run = self._run = _Run(helper, loop)
        try:
            outcome = await self._first_outcome(run)
        except asyncio.CancelledError:
            # Whoever cancelled the start will not hear of this helper.
            self._failed(Stopped())
            await self._end(run)
            raise
        if run.stopped:
            outcome = Stopped()
        if outcome.kind is Kind.STARTED:
            self._state = State(Phase.RUNNING, outcome=outcome)
            run.reporting = asyncio.ensure_future(self._report(run))
        else:
            self._failed(outcome)
            await self._end(run)
        return outcome

    def _failed(self, outcome: StartOutcome) -> None:
        self._state = State(Phase.FAILED, outcome=outcome)
        self._tell_listeners(None)

    async def _first_outcome(self, run: _Run) -> StartOutcome:
        try:
            event = await asyncio.wait_for(run.next(), self._first_line_timeout)
        except asyncio.TimeoutError:
            return TimedOut()
        return EndedEarly(event) if isinstance(event, Exit) else of_first_line(event)

    async def _outlive(self, run: _Run) -> None:
        """Frees the monitor of a run whose loop has closed, once its helper has ended."""
        if not run.loop.is_closed():
            raise RuntimeError("this monitor's helper runs on another event loop, which is still "
                               "open: stop it there")
        run.helper.end()
        await asyncio.wrap_future(run.helper.ended)
        if self._run is run:
            self._run = None

    async def _end(self, run: _Run) -> None:
        """Ends a helper that was not started, and waits for its end; if cancelled meanwhile,
        its end is still awaited, and the monitor freed, in a task of its own."""
        run.helper.end()
        await asyncio.shield(asyncio.ensure_future(self._forget(run)))

    async def _forget(self, run: _Run) -> None:
        while run.exit is None:
            await run.next()
        self._run = None
        run.reported.set_result(None)

    async def _report(self, run: _Run) -> None:
        levels = Levels()
        try:
            while isinstance(event := await run.next(), str):
                if run.ending:
                    continue
                edge = levels.line(event)
                if edge is not None:
                    await self._tell(edge)
            edge = levels.end()
            if edge is not None:
                await self._tell(edge)
            self._run = None
            await self._tell(Ended(event))
        except asyncio.CancelledError:
            # The loop is closing (at the end of asyncio.run, say) with the helper running.
            run.helper.end()
            raise
        run.reported.set_result(None)

    async def _tell(self, event: Event) -> None:
        if isinstance(event, Ended):
            self._state = State(Phase.ENDED, exit=event.exit, outcome=Started())
        else:
            self._state = State(Phase.RUNNING, fn_down=isinstance(event, Pressed),
                                outcome=Started())
        self._tell_listeners(event)
        if isinstance(event, Pressed):
            await _run_callback(self._on_pressed)
        elif isinstance(event, Released):
            await _run_callback(self._on_released)
        else:
            await _run_callback(self._on_ended, event.exit)

    def _tell_listeners(self, event: Optional[Event]) -> None:
        for listener in list(self._listeners):
            listener.put(event)
        if event is None or isinstance(event, Ended):
            self._listeners = weakref.WeakSet()

    async def wait_ended(self) -> None:
        """Returns once the helper has ended and its end has been reported."""
        if self._run is not None:
            await asyncio.shield(self._run.reported)

    async def stop(self) -> None:
        """Ends the helper (SIGTERM, then SIGKILL if it has not ended after a grace period),
        even while start() waits for its first line, which then gives STOPPED, and waits until
        its end has been reported (unless called from a callback, which cannot wait for
        itself)."""
        self._stops += 1
        run = self._run
        if run is None:
            return
        if run.loop is not asyncio.get_running_loop():
            await self._outlive(run)
            return
        if run.reporting is None:
            run.stopped = True
        else:
            run.ending = True
        run.helper.end()
        if asyncio.current_task() is not run.reporting:
            await asyncio.shield(run.reported)


async def _run_callback(callback: Callable[..., object], *args: object) -> None:
    returned = call(callback, *args)
    if inspect.isawaitable(returned):
        try:
            await returned
        except Exception:
            log_raised(callback)
