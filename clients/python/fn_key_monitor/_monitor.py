"""What both forms of the monitor share: the app's callbacks and the starting of a helper."""

from __future__ import annotations

import threading
from typing import Callable, Optional, Union

from ._helper import Helper, HelperPath
from ._levels import Levels
from ._outcome import Exit, Kind, Outcome

# How long start() waits for the helper's first line, in seconds, unless told otherwise.
FIRST_LINE_TIMEOUT = 5.0


def _nothing(*_: object) -> None:
    pass


class Monitor:
    def __init__(self, path: Optional[HelperPath],
                 on_pressed: Callable[[], None] = _nothing,
                 on_released: Callable[[], None] = _nothing,
                 on_ended: Callable[[Exit], None] = _nothing,
                 *, first_line_timeout: float = FIRST_LINE_TIMEOUT) -> None:
        self._path = path
        self._on_pressed = on_pressed
        self._on_released = on_released
        self._on_ended = on_ended
        self._first_line_timeout = first_line_timeout
        # The threaded form's starts and stops may come from any thread.
        self._lock = threading.Lock()

    def _new_helper(self) -> Union[Helper, Outcome]:
        """A started helper, or the outcome that says why there is none."""
        if self._path is None:
            return Outcome(Kind.NOT_STARTED, "no path given")
        try:
            return Helper(self._path)
        except ValueError as error:  # a NUL in the path
            return Outcome(Kind.NOT_STARTED, str(error))
        except OSError as error:
            # Missing, not executable, or not a program this machine runs.
            return Outcome(Kind.NOT_STARTED, error.strerror or str(error))

    def _levels(self) -> Levels:
        return Levels(self._on_pressed, self._on_released)
