"""The helper's process, and the threads that hear it out and end it."""

from __future__ import annotations

import atexit
import concurrent.futures
import os
import selectors
import signal
import threading
import time
from typing import Callable, List, Optional, Set, Union

from ._outcome import Exit

HelperPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# How long a helper has after SIGTERM before SIGKILL ends it.
GRACE_SECONDS = 2.0
# The longest line heard. The helper's lines are a few dozen bytes; a longer one is unexpected.
LINE_BOUND = 4096
_CHUNK = LINE_BOUND
# What an ended helper's pipe can still hold; a child of its own may go on filling it.
_LEFT_IN_PIPE = 1 << 20
# How long the interpreter's exit waits for a killed helper to be reaped.
_REAP_SECONDS = 1.0

# The helpers whose process has not ended, for the interpreter's exit to end.
_running: Set[Helper] = set()
_running_lock = threading.Lock()


# An ignored signal stays ignored across exec, and a blocked one blocked: whatever the app does
# with these (Python itself ignores SIGPIPE), they must end the helper as they would a process
# of a plain parent.
_DEFAULT_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE)


def _spawn(path: HelperPath, output: int) -> int:
    """Runs `path` with standard input from /dev/null, standard output on `output`, the app's
    standard error and no other descriptor of the app's, no signal blocked and the stopping
    signals at their defaults; its process id."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, output, 1)]
    closefrom = getattr(os, "POSIX_SPAWN_CLOSEFROM", None)
    if closefrom is not None:
        actions.append((closefrom, 3))
    else:
        # Python's own descriptors are close-on-exec; an app's may have been made inheritable.
        actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in _inheritable_descriptors()]
    return os.posix_spawn(path, [path], os.environ, file_actions=actions,
                          setsigdef=_DEFAULT_SIGNALS, setsigmask=())


def _inheritable_descriptors() -> List[int]:
    try:
        names = os.listdir("/dev/fd")
    except OSError:
        return []
    found = []
    for fd in map(int, names):
        try:
            if fd > 2 and os.get_inheritable(fd):
                found.append(fd)
        except OSError:
            pass  # the listing's own, closed since
    return found


class Helper:
    """A started helper. Raises OSError when it cannot be started, ValueError when the path
    has a NUL in it."""

    def __init__(self, path: HelperPath) -> None:
        self._wake_read, self._wake_write = os.pipe()
        output, child_output = os.pipe()
        try:
            self._pid = _spawn(os.fsencode(path) if isinstance(path, os.PathLike) else path,
                               child_output)
        except BaseException:
            for fd in (self._wake_read, self._wake_write, output):
                os.close(fd)
            raise
        finally:
            os.close(child_output)
        self._output = output
        # How the process ended, once it has been reaped: from then on its id may be another's.
        self._returncode: Optional[int] = None
        # Done once the process has ended and been reaped.
        self.ended: concurrent.futures.Future[None] = concurrent.futures.Future()
        self._ending = False
        self._lock = threading.Lock()
        with _running_lock:
            _running.add(self)
        self.reader = threading.Thread(target=self._read, daemon=True, name="fn-key-monitor")

    def hear(self, on_line: Callable[[str], None], on_end: Callable[[Exit], None]) -> None:
        """Hands on_line each line of the helper's output, then on_end how it ended, once, all
        on the reader thread. The end is when the process ends, not when its output closes,
        which a child of the helper's own may hold open."""
        self._on_line = on_line
        self._on_end = on_end
        threading.Thread(target=self._wait, daemon=True, name="fn-key-monitor wait").start()
        self.reader.start()

    def end(self) -> None:
        """Sends SIGTERM, then SIGKILL if the helper has not ended after GRACE_SECONDS. Returns
        at once."""
        if self._terminate():
            threading.Thread(target=self._kill_unless_ended, daemon=True,
                             name="fn-key-monitor end").start()

    def _terminate(self) -> bool:
        """Sends SIGTERM, unless it has been sent or the helper has ended: whether it was."""
        with self._lock:
            if self._ending or self.ended.done():
                return False
            self._ending = True
        self._signal(signal.SIGTERM)
        return True

    def _kill_unless_ended(self) -> None:
        if not self.ended_within(GRACE_SECONDS):
            self._signal(signal.SIGKILL)

    def ended_within(self, seconds: float) -> bool:
        return not concurrent.futures.wait([self.ended], max(0.0, seconds)).not_done

    def _signal(self, signum: int) -> None:
        with self._lock:
            if self._returncode is not None:
                return
            try:
                os.kill(self._pid, signum)
            except ProcessLookupError:
                pass  # reaped a moment ago; only in that moment could the id be another's

    def _wait(self) -> None:
        while True:
            try:
                _, status = os.waitpid(self._pid, 0)
                break
            except ChildProcessError:
                # The app reaps children itself, or ignores SIGCHLD: how it ended is unknown.
                status = 0
                break
            except InterruptedError:
                continue
        with self._lock:
            self._returncode = (-os.WTERMSIG(status) if os.WIFSIGNALED(status)
                                else os.WEXITSTATUS(status))
        os.write(self._wake_write, b"\0")
        os.close(self._wake_write)
        with _running_lock:
            _running.discard(self)
        self.ended.set_result(None)

    def _read(self) -> None:
        output = self._output
        os.set_blocking(output, False)
        lines = _Lines(self._on_line)
        if self._hear(output, lines):
            lines.end()
        os.close(output)
        self.ended.result()
        os.close(self._wake_read)
        assert self._returncode is not None
        self._on_end(Exit.of(self._returncode))

    def _hear(self, output: int, lines: _Lines) -> bool:
        """Reads the output until the helper has ended or its output has closed. A line past
        the bound ends the helper, and nothing after it is heard: False."""
        heard_all = True
        with selectors.DefaultSelector() as selector:
            selector.register(output, selectors.EVENT_READ)
            selector.register(self._wake_read, selectors.EVENT_READ)
            while True:
                ready = {key.fd for key, _ in selector.select()}
                if self._wake_read in ready:
                    # It has ended, so all that it wrote is in the pipe already.
                    return heard_all and _take_what_is_there(output, lines)
                try:
                    chunk = os.read(output, _CHUNK)
                except BlockingIOError:
                    continue
                if not chunk:
                    return heard_all
                if not lines.add(chunk):
                    heard_all = False
                    self.end()
                    # Left to fill its pipe until it has ended.
                    selector.unregister(output)


def _end_all_at_exit() -> None:
    """Ends every helper still running, as end() would, here on the exiting thread: the threads
    that end() starts are daemons, which do not outlive the interpreter."""
    with _running_lock:
        helpers: List[Helper] = list(_running)
    for helper in helpers:
        helper._terminate()
    deadline = time.monotonic() + GRACE_SECONDS
    for helper in helpers:
        if not helper.ended_within(deadline - time.monotonic()):
            helper._signal(signal.SIGKILL)
    deadline = time.monotonic() + _REAP_SECONDS
    for helper in helpers:
        helper.ended_within(deadline - time.monotonic())


def _forget_the_parents_helpers() -> None:
    # A forked child has none of them as its own children, nor the threads that wait for them,
    # and a thread of the parent's may have held the lock.
    global _running_lock
    _running_lock = threading.Lock()
    _running.clear()


# atexit, not threading's own exit hooks: those come before the app's other threads are joined,
# and those threads may still use their monitors; atexit comes after, while the daemon threads
# that reap the helpers still run.
atexit.register(_end_all_at_exit)
os.register_at_fork(after_in_child=_forget_the_parents_helpers)


def _take_what_is_there(output: int, lines: _Lines) -> bool:
    taken = 0
    while taken < _LEFT_IN_PIPE:
        try:
            chunk = os.read(output, _CHUNK)
        except BlockingIOError:
            return True
        if not chunk:
            return True
        if not lines.add(chunk):
            return False
        taken += len(chunk)
    return True


class _Lines:
    """Cuts the output into lines: the bytes before each line feed, nothing taken off them,
    read as UTF-8 (U+FFFD for bytes that are not); a last one without its line feed counts too.
    Holds at most LINE_BOUND bytes: a line past it is heard as its first LINE_BOUND bytes, and
    is the last one heard."""

    def __init__(self, on_line: Callable[[str], None]) -> None:
        self._on_line = on_line
        self._pending = b""

    def add(self, chunk: bytes) -> bool:
        """False once a line past the bound has been heard."""
        start = 0
        while True:
            feed = chunk.find(b"\n", start)
            piece = chunk[start:] if feed < 0 else chunk[start:feed]
            if len(self._pending) + len(piece) > LINE_BOUND:
                self._heard((self._pending + piece)[:LINE_BOUND])
                return False
            if feed < 0:
                self._pending += piece
                return True
            self._heard(self._pending + piece)
            start = feed + 1

    def end(self) -> None:
        if self._pending:
            self._heard(self._pending)

    def _heard(self, line: bytes) -> None:
        self._pending = b""
        self._on_line(line.decode("utf-8", "replace"))
