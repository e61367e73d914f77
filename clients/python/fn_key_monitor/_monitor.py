"""What both forms of the monitor share: the app's callbacks and the starting of a helper."""

from __future__ import annotations

import threading
from typing import Callable, Optional, Union

from ._helper import Helper, HelperPath
from ._outcome import NotStarted

# How long start() waits for the helper's first line, in seconds, unless told otherwise.
FIRST_LINE_TIMEOUT = 5.0


def nothing(*_: object) -> None:
    pass


class Monitor:
    def __init__(self, path: Optional[HelperPath],
                 on_pressed: Callable[[], object],
                 on_released: Callable[[], object],
                 on_ended: Callable[..., object],
                 first_line_timeout: float) -> None:
        self._path = path
        self._on_pressed = on_pressed
        self._on_released = on_released
        self._on_ended = on_ended
        self._first_line_timeout = first_line_timeout
        # The threaded form's starts and stops may come from any thread.
        self._lock = threading.Lock()

    def _new_helper(self) -> Union[Helper, NotStarted]:
        """A started helper, or the outcome that says why there is none."""
        if self._path is None:
            return NotStarted("no path given")
        try:
            return Helper(self._path)
        except ValueError as error:  # a NUL in the path
            return NotStarted(str(error))
        except OSError as error:
            # Missing, not executable, or not a program this machine runs.
            return NotStarted(error.strerror or str(error))
