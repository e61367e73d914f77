"""The asyncio form of the monitor."""

from __future__ import annotations

import asyncio
import inspect
import weakref
from types import TracebackType
from typing import AsyncIterator, Awaitable, Callable, Optional, Type, Union

from ._events import Ended, Event, Events, Pressed, Released
from ._helper import Helper, HelperPath
from ._levels import Levels, call, log_raised
from ._monitor import FIRST_LINE_TIMEOUT, Monitor, nothing
from ._outcome import (AlreadyRunning, EndedEarly, Exit, Kind, StartError, StartOutcome, Stopped,
                       TimedOut, of_first_line)

# A callback may be a coroutine function: its coroutine is awaited before the next is called.
MaybeAwaitable = Optional[Awaitable[None]]


class _Run:
    """One helper, from start() until its end has been reported. Its lines and its end come
    through `events`, in order, from the helper's reader thread, to the loop it started on."""

    def __init__(self, helper: Helper, loop: asyncio.AbstractEventLoop) -> None:
        self.helper = helper
        self.loop = loop
        self.events: asyncio.Queue[Union[str, Exit]] = asyncio.Queue()
        self.exit: Optional[Exit] = None
        # stop() came before start() had its outcome.
        self.stopped = False
        self.reported: asyncio.Future[None] = loop.create_future()
        self.reporting: Optional[asyncio.Task[None]] = None

        def post(event: Union[str, Exit]) -> None:
            try:
                loop.call_soon_threadsafe(self.events.put_nowait, event)
            except RuntimeError:  # the loop has closed: nobody hears the helper any more
                helper.end()

        helper.hear(post, post)

    async def next(self) -> Union[str, Exit]:
        event = await self.events.get()
        if isinstance(event, Exit):
            self.exit = event
        return event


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
        """The presses, releases and end of the helper that runs or is starting now, or else of
        the next one started, from this call on; the iteration stops after the end, or with
        nothing if that start is not STARTED."""
        events = Events()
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
                self._tell_listeners(None)
                return Stopped()
        helper = self._new_helper()
        if not isinstance(helper, Helper):
            self._tell_listeners(None)
            return helper
        run = self._run = _Run(helper, loop)
        try:
            outcome = await self._first_outcome(run)
        except asyncio.CancelledError:
            # Whoever cancelled the start will not hear of this helper.
            self._tell_listeners(None)
            await self._end(run)
            raise
        if run.stopped:
            outcome = Stopped()
        if outcome.kind is Kind.STARTED:
            run.reporting = asyncio.ensure_future(self._report(run))
        else:
            self._tell_listeners(None)
            await self._end(run)
        return outcome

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
