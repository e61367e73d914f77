"""What a started helper tells, how an app that is behind hears it, and what a part of the app
that comes late can ask."""

from __future__ import annotations

import asyncio
from collections import deque
from dataclasses import dataclass
from enum import Enum
from typing import AsyncIterator, Callable, Deque, Optional, Tuple, Union

from ._outcome import Exit, StartOutcome


@dataclass(frozen=True)
class Pressed:
    """Fn went down."""


@dataclass(frozen=True)
class Released:
    """Fn went up, or the helper ended while it was down."""


@dataclass(frozen=True)
class Ended:
    """The helper ended, whatever ended it: the last event of its run; `exit` says how."""

    exit: Exit


PRESSED = Pressed()
RELEASED = Released()
Event = Union[Pressed, Released, Ended]
# What waits for a listener: an event (None for a start that did not start), and what to do
# once the listener has had it.
Waiting = Tuple[Optional[Event], Optional[Callable[[], None]]]


def hand(waiting: Deque[Waiting], event: Optional[Event],
         then: Optional[Callable[[], None]] = None) -> None:
    """Adds an event to what waits for a listener that is behind. The edges of a run alternate,
    so an edge that finds one still waiting undoes it: the two are dropped, and what is left is
    at most one edge toward the newest level, then the end."""
    if (isinstance(event, (Pressed, Released)) and waiting
            and isinstance(waiting[-1][0], (Pressed, Released))):
        waiting.pop()
    else:
        waiting.append((event, then))


class Events(AsyncIterator[Event]):
    """The events of one run, from when it was made; it stops after Ended, or at once, with
    nothing, when the start it waited for was not Started. While the app is behind, edges that
    undo each other are dropped."""

    def __init__(self) -> None:
        self._waiting: Deque[Waiting] = deque()
        self._wakeup: Optional[asyncio.Future[None]] = None
        self._over = False

    def tell(self, event: Optional[Event]) -> None:
        hand(self._waiting, event)
        if self._wakeup is not None and not self._wakeup.done():
            self._wakeup.set_result(None)

    async def __anext__(self) -> Event:
        while not self._over and not self._waiting:
            self._wakeup = asyncio.get_running_loop().create_future()
            await self._wakeup
        event = None if self._over else self._waiting.popleft()[0]
        self._over = event is None or isinstance(event, Ended)
        if event is None:
            raise StopAsyncIteration
        return event


class Phase(str, Enum):
    """Where a monitor's run is, as State tells it."""

    NONE = "none"          # no start yet
    STARTING = "starting"  # a helper runs; its outcome has not been told
    RUNNING = "running"    # after Started, until the end has been told
    ENDED = "ended"        # after Started, the end told: `exit`
    FAILED = "failed"      # a start that was not Started: `outcome`

    def __str__(self) -> str:
        return self.value


@dataclass(frozen=True)
class State:
    """The run under way, or the last one, as told so far: Fn's level while RUNNING, how the
    helper ended once ENDED, and the start's outcome from RUNNING on."""

    phase: Phase
    fn_down: bool = False
    exit: Optional[Exit] = None
    outcome: Optional[StartOutcome] = None
