"""The blocking form of the monitor, for apps without an event loop."""

from __future__ import annotations

import threading
from typing import Optional

from ._helper import Helper
from ._levels import Levels, call
from ._monitor import Monitor
from ._outcome import Exit, Kind, Outcome, of_first_line


class _Run:
    """One helper, from start() until its end has been reported. Its lines and its end come
    on the helper's reader thread; start() may decide the outcome first, on its own."""

    def __init__(self, helper: Helper, levels: Levels) -> None:
        self.helper = helper
        self.levels = levels
        self.outcome: Optional[Outcome] = None
        self.decided = threading.Event()
        self.reported = threading.Event()
        self.reporting_end = False
        self._lock = threading.Lock()

    def reporting_its_end_here(self) -> bool:
        """Whether this is its on_ended, which may start the next helper."""
        return self.reporting_end and threading.current_thread() is self.helper.reader

    def decide(self, outcome: Outcome) -> Outcome:
        """The start's outcome: this one, unless it has been decided already."""
        with self._lock:
            if self.outcome is None:
                self.outcome = outcome
                self.decided.set()
            return self.outcome


class ThreadedFnKeyMonitor(Monitor):
    """The blocking form: start() waits for the first line, and the callbacks run on a thread
    of the monitor's own, one at a time, in the order of the lines (they may begin before
    start() has returned)."""

    _run: Optional[_Run] = None

    def start(self) -> Outcome:
        with self._lock:
            if self._run is not None and not self._run.reporting_its_end_here():
                return Outcome(Kind.ALREADY_RUNNING)
            helper = self._new_helper()
            if isinstance(helper, Outcome):
                return helper
            run = self._run = _Run(helper, self._levels())
        helper.hear(lambda line: self._line(run, line), lambda exit: self._end(run, exit))
        # Without the lock, so that stop() can end the helper meanwhile.
        run.decided.wait(self._first_line_timeout)
        outcome = run.decide(Outcome(Kind.TIMED_OUT))  # unless a line or the end came first
        if outcome.kind is not Kind.STARTED:
            helper.end()
            run.reported.wait()
        return outcome

    def _line(self, run: _Run, line: str) -> None:
        if run.outcome is None:
            run.decide(of_first_line(line))
        elif run.outcome.kind is Kind.STARTED:
            run.levels.line(line)

    def _end(self, run: _Run, exit: Exit) -> None:
        if run.decide(Outcome(Kind.ENDED_EARLY, exit)).kind is Kind.STARTED:
            run.levels.end()
            run.reporting_end = True
            call(self._on_ended, exit)
        # Only now, once on_ended has returned (unless it started the next helper itself).
        with self._lock:
            if self._run is run:
                self._run = None
        run.reported.set()

    def stop(self) -> None:
        """Ends the helper (SIGTERM, then SIGKILL if it has not ended after a grace period),
        even while start() waits for its first line, and waits until its end has been reported
        (unless called from a callback, which cannot wait for itself)."""
        with self._lock:
            run = self._run
        if run is None:
            return
        run.helper.end()
        if threading.current_thread() is not run.helper.reader:
            run.reported.wait()
