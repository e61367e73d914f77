"""What start() gives, and how a helper ended."""

from dataclasses import dataclass
from enum import Enum
from typing import Optional, Union


class Kind(str, Enum):
    """The kind of a start's outcome. Each is also a str, the word the hand-run client prints,
    so that `outcome.kind == "started"` holds too."""

    STARTED = "started"
    NO_PERMISSION = "no-permission"
    TAP_FAILED = "tap-failed"
    NOT_STARTED = "not-started"
    ENDED_EARLY = "ended-early"
    UNEXPECTED_LINE = "unexpected-line"
    TIMED_OUT = "timed-out"
    ALREADY_RUNNING = "already-running"

    def __str__(self) -> str:
        return self.value


@dataclass(frozen=True)
class Exit:
    """How the helper ended: its exit status, or the signal that ended it."""

    status: Optional[int] = None
    signal: Optional[int] = None

    @staticmethod
    def of(returncode: int) -> "Exit":
        return Exit(signal=-returncode) if returncode < 0 else Exit(status=returncode)

    def __str__(self) -> str:
        return f"signal {self.signal}" if self.signal is not None else f"exit {self.status}"


@dataclass(frozen=True)
class Outcome:
    kind: Kind
    detail: Union[None, str, Exit] = None

    def __str__(self) -> str:
        return str(self.kind) if self.detail is None else f"{self.kind!s} {self.detail}"


_FIRST_LINES = {
    "MONITORING_STARTED": Kind.STARTED,
    "ERROR_NO_ACCESSIBILITY_PERMISSION": Kind.NO_PERMISSION,
    "ERROR_EVENT_TAP_FAILED": Kind.TAP_FAILED,
}


def of_first_line(line: str) -> Outcome:
    """The outcome that the helper's first line tells."""
    kind = _FIRST_LINES.get(line)
    return Outcome(Kind.UNEXPECTED_LINE, line) if kind is None else Outcome(kind)
