"""What start() gives, and how a helper ended."""

from dataclasses import dataclass, field
from enum import Enum
from typing import Callable, Dict, Literal, Optional, Union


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
    STOPPED = "stopped"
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
    """A start's outcome: its kind, and a detail for some kinds. start() gives one of the
    classes below, each of one kind, so that a type checker narrows the detail by the kind."""

    kind: Kind
    detail: Union[None, str, Exit] = None

    def __str__(self) -> str:
        return str(self.kind) if self.detail is None else f"{self.kind!s} {self.detail}"


@dataclass(frozen=True)
class Started(Outcome):
    kind: Literal[Kind.STARTED] = field(default=Kind.STARTED, init=False)
    detail: None = field(default=None, init=False)


@dataclass(frozen=True)
class NoPermission(Outcome):
    kind: Literal[Kind.NO_PERMISSION] = field(default=Kind.NO_PERMISSION, init=False)
    detail: None = field(default=None, init=False)


@dataclass(frozen=True)
class TapFailed(Outcome):
    kind: Literal[Kind.TAP_FAILED] = field(default=Kind.TAP_FAILED, init=False)
    detail: None = field(default=None, init=False)


@dataclass(frozen=True)
class NotStarted(Outcome):
    """detail: the system's reason."""

    detail: str
    kind: Literal[Kind.NOT_STARTED] = field(default=Kind.NOT_STARTED, init=False)


@dataclass(frozen=True)
class EndedEarly(Outcome):
    """detail: how the helper ended."""

    detail: Exit
    kind: Literal[Kind.ENDED_EARLY] = field(default=Kind.ENDED_EARLY, init=False)


@dataclass(frozen=True)
class UnexpectedLine(Outcome):
    """detail: the line."""

    detail: str
    kind: Literal[Kind.UNEXPECTED_LINE] = field(default=Kind.UNEXPECTED_LINE, init=False)


@dataclass(frozen=True)
class TimedOut(Outcome):
    kind: Literal[Kind.TIMED_OUT] = field(default=Kind.TIMED_OUT, init=False)
    detail: None = field(default=None, init=False)


@dataclass(frozen=True)
class Stopped(Outcome):
    kind: Literal[Kind.STOPPED] = field(default=Kind.STOPPED, init=False)
    detail: None = field(default=None, init=False)


@dataclass(frozen=True)
class AlreadyRunning(Outcome):
    kind: Literal[Kind.ALREADY_RUNNING] = field(default=Kind.ALREADY_RUNNING, init=False)
    detail: None = field(default=None, init=False)


StartOutcome = Union[Started, NoPermission, TapFailed, NotStarted, EndedEarly, UnexpectedLine,
                     TimedOut, Stopped, AlreadyRunning]


class StartError(Exception):
    """Raised where a monitor is entered as a context manager and its start is not STARTED;
    `outcome` is the start's outcome."""

    def __init__(self, outcome: StartOutcome) -> None:
        super().__init__(str(outcome))
        self.outcome = outcome


# The helper's first lines and their outcomes, as clients/PROTOCOL.md states them.
_FIRST_LINES: Dict[str, Callable[[], StartOutcome]] = {
    "MONITORING_STARTED": Started,
    "ERROR_NO_ACCESSIBILITY_PERMISSION": NoPermission,
    "ERROR_EVENT_TAP_FAILED": TapFailed,
}


def of_first_line(line: str) -> StartOutcome:
    """The outcome that the helper's first line tells."""
    kind = _FIRST_LINES.get(line)
    return UnexpectedLine(line) if kind is None else kind()
