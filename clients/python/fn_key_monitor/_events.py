"""What a started helper tells, as FnKeyMonitor.events() gives it."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import AsyncIterator, Optional, Union

from ._outcome import Exit


@dataclass(frozen=True)
class Pressed:
    """Fn went down."""


@dataclass(frozen=True)
class Released:
    """Fn went up, or the helper ended while it was down."""


@dataclass(frozen=True)
class Ended:
    """The helper ended, for whatever reason; the last event of its run."""

    exit: Exit


PRESSED = Pressed()
RELEASED = Released()
Edge = Union[Pressed, Released]
Event = Union[Pressed, Released, Ended]


class Events(AsyncIterator[Event]):
    """The events of one run, from when it was made; it stops after Ended, or at once, with
    nothing, when the start it waited for was not STARTED."""

    def __init__(self) -> None:
        self._queue: asyncio.Queue[Optional[Event]] = asyncio.Queue()
        self._over = False

    def put(self, event: Optional[Event]) -> None:
        """An event, or None for a start that did not start."""
        self._queue.put_nowait(event)

    async def __anext__(self) -> Event:
        if self._over:
            raise StopAsyncIteration
        event = await self._queue.get()
        self._over = event is None or isinstance(event, Ended)
        if event is None:
            raise StopAsyncIteration
        return event
