"""What a started helper tells, as FnKeyMonitor.events() gives it."""

from __future__ import annotations

import asyncio
from collections import deque
from dataclasses import dataclass
from typing import AsyncIterator, Deque, Optional, Union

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

# The most presses and releases an iterator holds for a loop that falls behind.
BACKLOG = 64


class Events(AsyncIterator[Event]):
    """The events of one run, from when it was made; it stops after Ended, or at once, with
    nothing, when the start it waited for was not STARTED. It holds at most BACKLOG presses and
    releases: past that, a new edge takes the place of the one before it, which it undoes, so
    that the newest level is the one held."""

    def __init__(self) -> None:
        self._waiting: Deque[Optional[Event]] = deque()
        self._ready = asyncio.Event()
        self._over = False

    def put(self, event: Optional[Event]) -> None:
        """An event, or None for a start that did not start."""
        edge = isinstance(event, (Pressed, Released))
        if edge and len(self._waiting) >= BACKLOG and isinstance(self._waiting[-1],
                                                                 (Pressed, Released)):
            self._waiting.pop()
        else:
            self._waiting.append(event)
        self._ready.set()

    async def __anext__(self) -> Event:
        if self._over:
            raise StopAsyncIteration
        while not self._waiting:
            self._ready.clear()
            await self._ready.wait()
        event = self._waiting.popleft()
        self._over = event is None or isinstance(event, Ended)
        if event is None:
            raise StopAsyncIteration
        return event
