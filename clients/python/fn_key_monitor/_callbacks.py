"""Runs the app's callbacks as one listener: each in turn, what one returns awaited before the
next is called, and what one raises logged."""

from __future__ import annotations

import asyncio
import inspect
import logging
from collections import deque
from functools import partial
from typing import Any, Callable, Deque, Optional

from ._events import Ended, Event, Pressed, Waiting, hand

_log = logging.getLogger("fn_key_monitor")


def call(callback: Callable[..., object], *args: Any) -> object:
    """Runs one of the app's callbacks, and gives what it returned. What it raises is logged and
    goes no further, so that the monitor goes on hearing the helper and still tells its end."""
    try:
        return callback(*args)
    except Exception as error:
        log_raised(callback, error)
        return None


def log_raised(callback: Callable[..., object], error: BaseException) -> None:
    _log.error("the app's %s raised", getattr(callback, "__qualname__", callback),
               exc_info=error)


class Callbacks:
    """on_pressed, on_released and on_ended(exit) as one listener of the monitor's runs. While
    one runs, or what it returned is awaited, the app is behind: the events wait, as hand()
    leaves them."""

    def __init__(self, on_pressed: Callable[[], object], on_released: Callable[[], object],
                 on_ended: Callable[[Any], object]) -> None:
        self._on_pressed = on_pressed
        self._on_released = on_released
        self._on_ended = on_ended
        self._waiting: Deque[Waiting] = deque()
        self._awaiting: Optional[asyncio.Future[Any]] = None
        # The loop that cancelled an awaited callback, as asyncio.run does at its end: the
        # coroutines given meanwhile are closed unrun, so that none is left pending there.
        self._closing: Optional[asyncio.AbstractEventLoop] = None

    def calling_now(self) -> bool:
        """Whether the caller is a coroutine callback of these, being awaited."""
        return self._awaiting is not None and asyncio.current_task() is self._awaiting

    def tell(self, event: Event, then: Optional[Callable[[], None]] = None) -> None:
        """Calls the event's callback once those before it are done, and then `then`."""
        if self._awaiting is None and not self._waiting and then is None and event is not None:
            self._call(event, None)  # the app keeps up: nothing waits
        else:
            hand(self._waiting, event, then)
            self._next()

    def _next(self) -> None:
        while self._awaiting is None and self._waiting:
            told, then = self._waiting.popleft()
            assert told is not None
            self._call(told, then)

    def _call(self, event: Event, then: Optional[Callable[[], None]]) -> None:
        callback: Callable[..., object]
        if isinstance(event, Ended):
            callback, returned = self._on_ended, call(self._on_ended, event.exit)
        else:
            callback = self._on_pressed if isinstance(event, Pressed) else self._on_released
            returned = call(callback)
        if returned is None:
            pass
        elif inspect.iscoroutine(returned) and self._closing is asyncio.get_running_loop():
            returned.close()
        elif inspect.isawaitable(returned):
            self._awaiting = asyncio.ensure_future(returned)
            self._awaiting.add_done_callback(partial(self._returned, callback, then))
            return
        if then is not None:
            then()

    def _returned(self, callback: Callable[..., object], then: Optional[Callable[[], None]],
                  awaited: asyncio.Future[Any]) -> None:
        self._awaiting = None
        if awaited.cancelled():
            self._closing = asyncio.get_running_loop()
        elif awaited.exception() is not None:
            log_raised(callback, awaited.exception())  # type: ignore[arg-type]
        if then is not None:
            then()
        self._next()
