"""Turns the helper's level lines into the app's presses and releases."""

from __future__ import annotations

import logging
from typing import Any, Callable

_log = logging.getLogger("fn_key_monitor")


def call(callback: Callable[..., None], *args: Any) -> None:
    """Runs one of the app's callbacks. What it raises is logged and goes no further, so that
    the monitor goes on hearing the helper and still reports its end."""
    try:
        callback(*args)
    except Exception:
        _log.exception("the app's %s raised", getattr(callback, "__qualname__", callback))


class Levels:
    """The lines repeat the level at every other modifier change: an edge is a change from the
    line before."""

    def __init__(self, on_pressed: Callable[[], None], on_released: Callable[[], None]) -> None:
        self._on_pressed = on_pressed
        self._on_released = on_released
        self._fn_down = False

    def line(self, text: str) -> None:
        if text not in ("FN_KEY_DOWN", "FN_KEY_UP"):
            return
        down = text == "FN_KEY_DOWN"
        if down != self._fn_down:
            self._fn_down = down
            call(self._on_pressed if down else self._on_released)

    def end(self) -> None:
        # A helper that ends while Fn is held must not leave the action running.
        if self._fn_down:
            self._fn_down = False
            call(self._on_released)
