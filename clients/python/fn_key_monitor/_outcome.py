"""How a start went, and how a helper ended."""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Union


@dataclass(frozen=True)
class Exit:
    """How a helper ended: its exit status, or the number of the signal that ended it (never
    both). Its text is `exit N` or `signal N`."""

    status: Optional[int] = None
    signal: Optional[int] = None

    @staticmethod
    def of(returncode: int) -> Exit:
        return Exit(signal=-returncode) if returncode < 0 else Exit(status=returncode)

    def __str__(self) -> str:
        return f"signal {self.signal}" if self.signal is not None else f"exit {self.status}"


class _Outcome:
    def __str__(self) -> str:
        """The outcome's word, as clients/PROTOCOL.md spells it: `not-started` for NotStarted."""
        return re.sub(r"(?<!^)(?=[A-Z])", "-", type(self).__name__).lower()


@dataclass(frozen=True)
class Started(_Outcome):
    """The helper watches the keyboards: presses and releases follow."""


@dataclass(frozen=True)
class NoPermission(_Outcome):
    """The helper may not read input; `what_to_do` tells the user how to let it."""

    @property
    def what_to_do(self) -> str:
        if sys.platform == "darwin":
            return ("grant the app Accessibility in System Settings > Privacy & Security > "
                    "Accessibility, then start it again")
        return ("add the user to the input group (sudo usermod -aG input USER), then log in "
                "again")


@dataclass(frozen=True)
class TapFailed(_Outcome):
    """The system refused to let the helper watch input."""


@dataclass(frozen=True)
class NotStarted(_Outcome):
    """The helper could not be started at all: `reason` is the system's, in the C library's
    words (`No such file or directory`), for `path`, None when none was given."""

    reason: str
    path: Union[None, str, bytes] = None

    def __str__(self) -> str:
        where = "" if self.path is None else f" {self.path!r}:"
        return f"not-started{where} {self.reason}"


@dataclass(frozen=True)
class EndedEarly(_Outcome):
    """The helper ended before its first line: `exit` says how."""

    exit: Exit

    def __str__(self) -> str:
        return f"ended-early {self.exit}"


@dataclass(frozen=True)
class UnexpectedLine(_Outcome):
    """The helper's first line was none of the three; `line` is it, at most 4096 bytes of it,
    read as UTF-8 (U+FFFD for bytes that are not). The helper is ended."""

    line: str

    def __str__(self) -> str:
        # Quoted and escaped: a carriage return or a stray byte shows.
        return f"unexpected-line {self.line!r}"


@dataclass(frozen=True)
class TimedOut(_Outcome):
    """No first line came within first_line_timeout seconds; the helper is ended."""


@dataclass(frozen=True)
class Stopped(_Outcome):
    """The app called stop() before the start had its outcome; the helper is ended."""


@dataclass(frozen=True)
class Refused(_Outcome):
    """Nothing was started: the last helper's end has not been told yet. Start again from
    on_ended, or once it has returned."""


# Each outcome is a class of its own, so that isinstance() narrows a StartOutcome.
StartOutcome = Union[Started, NoPermission, TapFailed, NotStarted, EndedEarly, UnexpectedLine,
                     TimedOut, Stopped, Refused]


class StartError(Exception):
    """Raised on entering a monitor with `async with` or `with` when its start is not Started;
    `outcome` is the start's outcome, and the message says what to do where the user can."""

    def __init__(self, outcome: StartOutcome) -> None:
        advice = f": {outcome.what_to_do}" if isinstance(outcome, NoPermission) else ""
        super().__init__(f"{outcome}{advice}")
        self.outcome = outcome


# The helper's first lines and their outcomes, as clients/PROTOCOL.md states them.
_FIRST_LINES: Dict[str, Callable[[], StartOutcome]] = {
    "MONITORING_STARTED": Started,
    "ERROR_NO_ACCESSIBILITY_PERMISSION": NoPermission,
    "ERROR_EVENT_TAP_FAILED": TapFailed,
}


def of_first_line(line: str) -> StartOutcome:
    """The outcome that the helper's first line tells."""
    outcome = _FIRST_LINES.get(line)
    return UnexpectedLine(line) if outcome is None else outcome()
