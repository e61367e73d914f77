"""Turns the helper's level lines into presses and releases, and runs the app's callbacks."""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional

from ._events import PRESSED, RELEASED, Edge

_log = logging.getLogger("fn_key_monitor")

LEVELS = ("FN_KEY_DOWN", "FN_KEY_UP")


def call(callback: Callable[..., object], *args: Any) -> object:
    """Runs one of the app's callbacks, and gives what it returned. What it raises is logged and
    goes no further, so that the monitor goes on hearing the helper and still reports its end."""
    try:
        return callback(*args)
    except Exception:
        log_raised(callback)
        return None


def log_raised(callback: Callable[..., object]) -> None:
    _log.exception("the app's %s raised", getattr(callback, "__qualname__", callback))


class Levels:
    """The lines repeat the level at every other modifier change: an edge is a change from the
    line before."""

    def __init__(self) -> None:
        self._fn_down = False

    def line(self, text: str) -> Optional[Edge]:
        if text not in LEVELS:
            return None
        down = text == "FN_KEY_DOWN"
        if down == self._fn_down:
            return None
        self._fn_down = down
        return PRESSED if down else RELEASED

    def end(self) -> Optional[Edge]:
        # A helper that ends while Fn is held must not leave the action running.
        if not self._fn_down:
            return None
        self._fn_down = False
        return RELEASED
