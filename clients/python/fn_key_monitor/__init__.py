"""Runs fn-key-monitor from a Python app and turns its lines into Fn presses and releases.

Add it to the app with pip: `pip install /path/to/repo/clients/python`, or the requirement
line `fn-key-monitor @ file:///path/to/repo/clients/python`. Two forms, with the same
outcomes.

With asyncio:

    try:
        async with FnKeyMonitor("/path/to/fn-key-monitor") as monitor:
            async for event in monitor.events():
                if isinstance(event, Pressed):
                    start_recording()
                elif isinstance(event, Released):
                    stop_recording()
                else:
                    ...                      # the helper ended: event.exit says how
    except StartError as error:
        ...                                  # tell the user: error.outcome

or with callbacks, which may be coroutine functions (each is awaited before the next is
called), and start() and stop() of its own:

    monitor = FnKeyMonitor("/path/to/fn-key-monitor", on_pressed=start_recording,
                           on_released=stop_recording, on_ended=helper_ended)
    outcome = await monitor.start()
    if outcome.kind is not Kind.STARTED:
        ...                                  # tell the user: outcome.kind and outcome.detail
    ...
    await monitor.stop()                     # when the app quits

Without an event loop, the same calls block, and the callbacks (plain functions) run on a
thread of the monitor's own:

    with ThreadedFnKeyMonitor("/path/to/fn-key-monitor", on_pressed=...,
                              on_released=..., on_ended=...) as monitor:
        ...

What start() gives, as an Outcome with a kind (a Kind, whose value is the word shown) and a
detail; each kind is a class of its own (Started, NotStarted, ...), so that a type checker
narrows the detail by the kind:
    STARTED          the helper watches the keyboards; presses and releases follow
    NO_PERMISSION    it may not read input (on macOS: grant Accessibility to the app)
    TAP_FAILED       the system refused to let it watch input
    NOT_STARTED      it could not be started at all (no path, a NUL in it, missing, not
                     executable); detail: the reason
    ENDED_EARLY      it ended before saying anything (killed at exec, say); detail: an Exit
    UNEXPECTED_LINE  its first line was none of the above; detail: the line (it is ended)
    TIMED_OUT        no first line came within first_line_timeout seconds (5 unless given
                     to the constructor); it is ended
    STOPPED          the app called stop() before start() had its outcome; it is ended
    ALREADY_RUNNING  refused: a helper of this monitor is running, or its end has not been
                     reported yet; start again from on_ended, or once it has returned
start() raises nothing for any of these, and gives any but STARTED once the helper has ended;
entering a monitor with `with` or `async with` raises StartError, which holds the outcome, for
any but STARTED. A line is the bytes before a line feed, as they are (a carriage return
stays), read as UTF-8 with U+FFFD for bytes that are not; a last one without its line feed
counts. A line longer than 4096 bytes is unexpected: as the first line, its first 4096 bytes
are the detail; later, the helper is ended. After STARTED: on_pressed and on_released at each
edge, then on_ended(exit) once when the helper ends for any reason, stop() included; a helper
that ends while Fn is down gives on_released first. The end is when the helper's process ends,
even if a child of its own keeps its output open. stop() sends SIGTERM, and SIGKILL if the
helper has not ended two seconds later. A callback that raises is logged (logger
"fn_key_monitor") and the monitor goes on. At the interpreter's exit, every helper still
running is ended the same way, the exit waiting for it.
"""

from ._asyncio_monitor import FnKeyMonitor
from ._events import Ended, Event, Pressed, Released
from ._outcome import (AlreadyRunning, EndedEarly, Exit, Kind, NoPermission, NotStarted, Outcome,
                       StartError, Started, StartOutcome, Stopped, TapFailed, TimedOut,
                       UnexpectedLine)
from ._state import Phase, State
from ._threaded_monitor import ThreadedFnKeyMonitor

STARTED = Kind.STARTED
NO_PERMISSION = Kind.NO_PERMISSION
TAP_FAILED = Kind.TAP_FAILED
NOT_STARTED = Kind.NOT_STARTED
ENDED_EARLY = Kind.ENDED_EARLY
UNEXPECTED_LINE = Kind.UNEXPECTED_LINE
TIMED_OUT = Kind.TIMED_OUT
STOPPED = Kind.STOPPED
ALREADY_RUNNING = Kind.ALREADY_RUNNING

__all__ = [
    "FnKeyMonitor", "ThreadedFnKeyMonitor", "Outcome", "StartOutcome", "Kind", "Exit",
    "StartError", "Event", "Pressed", "Released", "Ended", "State", "Phase",
    "Started", "NoPermission", "TapFailed", "NotStarted", "EndedEarly", "UnexpectedLine",
    "TimedOut", "Stopped", "AlreadyRunning",
    "STARTED", "NO_PERMISSION", "TAP_FAILED", "NOT_STARTED", "ENDED_EARLY", "UNEXPECTED_LINE",
    "TIMED_OUT", "STOPPED", "ALREADY_RUNNING",
]
