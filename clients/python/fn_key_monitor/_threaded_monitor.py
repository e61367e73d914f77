"""The blocking form of the monitor, for apps without an event loop."""

from __future__ import annotations

import inspect
import threading
from types import TracebackType
from typing import Callable, Optional, Type

from ._events import Edge, Pressed
from ._helper import Helper, HelperPath
from ._levels import Levels, call
from ._monitor import FIRST_LINE_TIMEOUT, Monitor, nothing
from ._outcome import (AlreadyRunning, EndedEarly, Exit, Kind, StartError, StartOutcome, Started,
                       Stopped, TimedOut, of_first_line)
from ._state import NONE, STARTING, Phase, State


class _Run:
    """One helper, from start() until its end has been reported. Its lines and its end come
    on the helper's reader thread; start() or stop() may decide the outcome first, on their
    own."""

    def __init__(self, helper: Helper) -> None:
        self.helper = helper
        self.levels = Levels()
        self.outcome: Optional[StartOutcome] = None
        self.decided = threading.Event()
        self.reported = threading.Event()
        self.reporting_end = False
        # stop() came after STARTED: the lines still to come are not told.
        self.ending = False
        self._lock = threading.Lock()

    def reporting_its_end_here(self) -> bool:
        """Whether this is its on_ended, which may start the next helper."""
        return self.reporting_end and threading.current_thread() is self.helper.reader

    def decide(self, outcome: StartOutcome) -> StartOutcome:
        """The start's outcome: this one, unless it has been decided already."""
        with self._lock:
            if self.outcome is None:
                self.outcome = outcome
                self.decided.set()
            return self.outcome


class ThreadedFnKeyMonitor(Monitor):
    """The blocking form: start() waits for the first line, and the callbacks run on a thread
    of the monitor's own, one at a time, in the order of the lines (they may begin before
    start() has returned). As a context manager it starts on entry, raising StartError unless
    the start is STARTED, and stops on exit. The callbacks are called as the lines are read:
    one that takes its time holds up the reading, and nothing piles up here; the helper keeps
    only the newest level once its pipe is full."""

    _run: Optional[_Run] = None
    _state = NONE

    @property
    def state(self) -> State:
        """The run under way, or the last one, as told so far."""
        return self._state

    def __init__(self, path: Optional[HelperPath],
                 on_pressed: Callable[[], None] = nothing,
                 on_released: Callable[[], None] = nothing,
                 on_ended: Callable[[Exit], None] = nothing,
                 *, first_line_timeout: float = FIRST_LINE_TIMEOUT) -> None:
        for callback in (on_pressed, on_released, on_ended):
            if inspect.iscoroutinefunction(callback):
                name = getattr(callback, "__qualname__", repr(callback))
                raise TypeError(f"{name} is a coroutine function, which this form's thread "
                                "cannot run: use FnKeyMonitor, the asyncio form")
        super().__init__(path, on_pressed, on_released, on_ended, first_line_timeout)

    def __enter__(self) -> ThreadedFnKeyMonitor:
        outcome = self.start()
        if outcome.kind is not Kind.STARTED:
            raise StartError(outcome)
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()

    def start(self) -> StartOutcome:
        """Starts the helper and waits for its first line, which tells how the start went."""
        with self._lock:
            if self._run is not None and not self._run.reporting_its_end_here():
                return AlreadyRunning()
            helper = self._new_helper()
            if not isinstance(helper, Helper):
                self._state = State(Phase.FAILED, outcome=helper)
                return helper
            run = self._run = _Run(helper)
            self._state = STARTING
        helper.hear(lambda line: self._line(run, line), lambda exit: self._end(run, exit))
        # Without the lock, so that stop() can end the helper meanwhile.
        run.decided.wait(self._first_line_timeout)
        outcome = run.decide(TimedOut())  # unless a line, the end or stop() came first
        if outcome.kind is not Kind.STARTED:
            helper.end()
            run.reported.wait()
        return outcome

    def _line(self, run: _Run, line: str) -> None:
        if run.outcome is None:
            if run.decide(of_first_line(line)).kind is Kind.STARTED:
                self._state = State(Phase.RUNNING, outcome=Started())
        elif run.outcome.kind is Kind.STARTED and not run.ending:
            self._tell(run.levels.line(line))

    def _tell(self, edge: Optional[Edge]) -> None:
        if edge is not None:
            down = isinstance(edge, Pressed)
            self._state = State(Phase.RUNNING, fn_down=down, outcome=Started())
            call(self._on_pressed if down else self._on_released)

    def _end(self, run: _Run, exit: Exit) -> None:
        outcome = run.decide(EndedEarly(exit))
        if outcome.kind is Kind.STARTED:
            self._tell(run.levels.end())
            run.reporting_end = True
            self._state = State(Phase.ENDED, exit=exit, outcome=outcome)
            call(self._on_ended, exit)
        else:
            self._state = State(Phase.FAILED, outcome=outcome)
        # Only now, once on_ended has returned (unless it started the next helper itself).
        with self._lock:
            if self._run is run:
                self._run = None
        run.reported.set()

    def stop(self) -> None:
        """Ends the helper (SIGTERM, then SIGKILL if it has not ended after a grace period),
        even while start() waits for its first line, which then gives STOPPED, and waits until
        its end has been reported (unless called from a callback, which cannot wait for
        itself)."""
        with self._lock:
            run = self._run
        if run is None:
            return
        if run.decide(Stopped()).kind is Kind.STARTED:
            run.ending = True
        run.helper.end()
        if threading.current_thread() is not run.helper.reader:
            run.reported.wait()
