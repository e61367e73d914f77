"""Runs fn-key-monitor from a Python app and turns its lines into Fn presses and releases.

The package's README shows how, and clients/PROTOCOL.md (in the repository) what the helper
says; each public class below states its own part of the contract.
"""

from ._asyncio_monitor import FnKeyMonitor
from ._events import Ended, Event, Phase, Pressed, Released, State
from ._outcome import (EndedEarly, Exit, NoPermission, NotStarted, Refused, StartError, Started,
                       StartOutcome, Stopped, TapFailed, TimedOut, UnexpectedLine)
from ._threaded_monitor import ThreadedFnKeyMonitor

__all__ = [
    "FnKeyMonitor", "ThreadedFnKeyMonitor", "StartOutcome", "StartError", "Exit",
    "Started", "NoPermission", "TapFailed", "NotStarted", "EndedEarly", "UnexpectedLine",
    "TimedOut", "Stopped", "Refused", "Event", "Pressed", "Released", "Ended", "State", "Phase",
]
