"""What a monitor has told of its run, for a part of the app that asks late."""

from dataclasses import dataclass
from enum import Enum
from typing import Optional

from ._outcome import Exit, StartOutcome


class Phase(str, Enum):
    NONE = "none"          # no start yet
    STARTING = "starting"  # a helper runs; its outcome has not been told
    RUNNING = "running"    # after STARTED, until the end has been told
    ENDED = "ended"        # after STARTED, the end told: `exit`
    FAILED = "failed"      # a start that was not STARTED: `outcome`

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


NONE = State(Phase.NONE)
STARTING = State(Phase.STARTING)
