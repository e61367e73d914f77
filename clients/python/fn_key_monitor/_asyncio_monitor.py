"""The asyncio form of the monitor."""

from __future__ import annotations

import asyncio
from typing import Optional, Union

from ._helper import Helper
from ._levels import call
from ._monitor import Monitor
from ._outcome import Exit, Kind, Outcome, of_first_line


class _Run:
    """One helper, from start() until its end has been reported. Its lines and its end come
    through `events`, in order, from the helper's reader thread."""

    def __init__(self, helper: Helper, loop: asyncio.AbstractEventLoop) -> None:
        self.helper = helper
        self.events: asyncio.Queue[Union[str, Exit]] = asyncio.Queue()
        self.exit: Optional[Exit] = None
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
    after start() has returned."""

    _run: Optional[_Run] = None

    async def start(self) -> Outcome:
        """Starts the helper and waits for its first line, which tells how the start went.
        Cancelling it ends the helper."""
        if self._run is not None:
            return Outcome(Kind.ALREADY_RUNNING)
        helper = self._new_helper()
        if isinstance(helper, Outcome):
            return helper
        run = self._run = _Run(helper, asyncio.get_running_loop())
        try:
            outcome = await self._first_outcome(run)
        except asyncio.CancelledError:
            # Whoever cancelled the start will not hear of this helper.
            await self._end(run)
            raise
        if outcome.kind is Kind.STARTED:
            run.reporting = asyncio.ensure_future(self._report(run))
        else:
            await self._end(run)
        return outcome

    async def _first_outcome(self, run: _Run) -> Outcome:
        try:
            event = await asyncio.wait_for(run.next(), self._first_line_timeout)
        except asyncio.TimeoutError:
            return Outcome(Kind.TIMED_OUT)
        return Outcome(Kind.ENDED_EARLY, event) if isinstance(event, Exit) else of_first_line(event)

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
        levels = self._levels()
        try:
            while isinstance(event := await run.next(), str):
                levels.line(event)
        except asyncio.CancelledError:
            # The loop is closing (at the end of asyncio.run, say) with the helper running.
            run.helper.end()
            raise
        levels.end()
        self._run = None
        call(self._on_ended, event)
        run.reported.set_result(None)

    async def wait_ended(self) -> None:
        """Returns once the helper has ended and its end has been reported."""
        if self._run is not None:
            await asyncio.shield(self._run.reported)

    async def stop(self) -> None:
        """Ends the helper (SIGTERM, then SIGKILL if it has not ended after a grace period) and
        waits until its end has been reported."""
        run = self._run
        if run is not None:
            run.helper.end()
            await asyncio.shield(run.reported)
