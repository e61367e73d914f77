"""The helper's process: its spawn, the thread that waits for its exit, its end, and the
cutting of its output into lines."""

from __future__ import annotations

import atexit
import concurrent.futures
import errno
import os
import signal
import threading
import time
from typing import Callable, List, Optional, Set, Union

from ._outcome import Exit, NotStarted

HelperPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# How long a helper has after SIGTERM before SIGKILL ends it.
GRACE_SECONDS = 2.0
# The longest line heard. The helper's lines are a few dozen bytes; a longer one is unexpected.
LINE_BOUND = 4096
# How long the interpreter's exit waits for a killed helper to be reaped.
_REAP_SECONDS = 1.0
# An ignored signal stays ignored across exec, and a blocked one blocked: whatever the app does
# with them (Python itself ignores SIGPIPE), every signal must act on the helper as it would on
# a process of a plain parent.
_DEFAULT_SIGNALS = tuple(signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP})

# The helpers whose process has not exited, for the interpreter's exit to end.
_running: Set[Helper] = set()
_running_lock = threading.Lock()


def spawn(path: Optional[HelperPath]) -> Union[Helper, NotStarted]:
    """The started helper, or why there is none, in the system's words."""
    if path is None:
        return NotStarted("no path given")
    given = os.fsencode(path) if isinstance(path, os.PathLike) else path
    try:
        return Helper(given)
    except ValueError as error:  # a NUL in the path
        return NotStarted(str(error), given)
    except OSError as error:
        # exec says EACCES for a folder, as for a file without the execute bit.
        number = errno.EISDIR if error.errno == errno.EACCES and os.path.isdir(given) else None
        reason = os.strerror(number) if number else error.strerror or str(error)
        return NotStarted(reason, given)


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
    """A running helper: `output` is the read end of its standard output, non-blocking, and
    `exited` is done with its Exit once its process has ended and been reaped. Raises OSError
    when it cannot be started, ValueError when the path has a NUL in it."""

    def __init__(self, path: Union[str, bytes]) -> None:
        output, child_output = os.pipe()
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_DUP2, child_output, 1)]
        closefrom = getattr(os, "POSIX_SPAWN_CLOSEFROM", None)
        if closefrom is not None:
            actions.append((closefrom, 3))
        else:
            # Python's own descriptors are close-on-exec; an app's may have been made inheritable.
            actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in _inheritable_descriptors()]
        try:
            self._pid = os.posix_spawn(path, [path], os.environ, file_actions=actions,
                                       setsigdef=_DEFAULT_SIGNALS, setsigmask=())
        except BaseException:
            os.close(output)
            raise
        finally:
            os.close(child_output)
        os.set_blocking(output, False)
        self.output = output
        self.exited: concurrent.futures.Future[Exit] = concurrent.futures.Future()
        # How the process ended, once it has been reaped: from then on its id may be another's.
        self._returncode: Optional[int] = None
        self._ending = False
        self._lock = threading.Lock()
        with _running_lock:
            _running.add(self)
        threading.Thread(target=self._wait, daemon=True, name="fn-key-monitor wait").start()

    def end(self) -> None:
        """Sends SIGTERM, then SIGKILL if the helper is still there after GRACE_SECONDS.
        Returns at once."""
        if self._terminate():
            threading.Thread(target=self._kill_unless_exited, daemon=True,
                             name="fn-key-monitor end").start()

    def _terminate(self) -> bool:
        """Sends SIGTERM, unless it has been sent or the helper has exited: whether it was."""
        with self._lock:
            if self._ending or self.exited.done():
                return False
            self._ending = True
        self._signal(signal.SIGTERM)
        return True

    def _kill_unless_exited(self) -> None:
        if not self.exited_within(GRACE_SECONDS):
            self._signal(signal.SIGKILL)

    def exited_within(self, seconds: float) -> bool:
        return not concurrent.futures.wait([self.exited], max(0.0, seconds)).not_done

    def _signal(self, signum: int) -> None:
        with self._lock:
            if self._returncode is not None:
                return
            try:
                os.kill(self._pid, signum)
            except ProcessLookupError:
                pass  # reaped a moment ago; only in that moment could the id be another's

    def _wait(self) -> None:
        try:
            _, status = os.waitpid(self._pid, 0)
        except ChildProcessError:
            # The app reaps children itself, or ignores SIGCHLD: how it ended is unknown.
            status = 0
        with self._lock:
            self._returncode = os.waitstatus_to_exitcode(status)
        with _running_lock:
            _running.discard(self)
        self.exited.set_result(Exit.of(self._returncode))


def _end_all_at_exit() -> None:
    """Ends every helper still running, as end() would, here on the exiting thread: the threads
    that end() starts are daemons, which do not outlive the interpreter."""
    with _running_lock:
        helpers: List[Helper] = list(_running)
    for helper in helpers:
        helper._terminate()
    deadline = time.monotonic() + GRACE_SECONDS
    for helper in helpers:
        if not helper.exited_within(deadline - time.monotonic()):
            helper._signal(signal.SIGKILL)
    deadline = time.monotonic() + _REAP_SECONDS
    for helper in helpers:
        helper.exited_within(deadline - time.monotonic())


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


class Lines:
    """Cuts the output into lines: the bytes before each line feed, nothing taken off them,
    read as UTF-8 (U+FFFD for bytes that are not); a last one without its line feed counts too.
    Holds at most LINE_BOUND bytes: a line past it is heard as its first LINE_BOUND bytes, and
    is the last one heard."""

    def __init__(self, hear: Callable[[str], None]) -> None:
        self._hear = hear
        self._pending = b""
        self.cut_off = False

    def add(self, chunk: bytes) -> None:
        start = 0
        while not self.cut_off:
            feed = chunk.find(b"\n", start)
            piece = chunk[start:] if feed < 0 else chunk[start:feed]
            if len(self._pending) + len(piece) > LINE_BOUND:
                self.cut_off = True
                self._heard((self._pending + piece)[:LINE_BOUND])
            elif feed < 0:
                self._pending += piece
                return
            else:
                self._heard(self._pending + piece)
                start = feed + 1

    def end(self) -> None:
        if self._pending and not self.cut_off:
            self._heard(self._pending)

    def _heard(self, line: bytes) -> None:
        self._pending = b""
        self._hear(line.decode("utf-8", "replace"))
