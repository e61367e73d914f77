"""The blocking form of the monitor, for apps without an event loop: the asyncio form, run on
a loop of the client's own thread, with the callbacks on a thread of the monitor's."""

from __future__ import annotations

import asyncio
import inspect
import os
import queue
import threading
import weakref
from types import TracebackType
from typing import Any, Awaitable, Callable, Coroutine, Optional, Tuple, Type, TypeVar

from ._asyncio_monitor import FIRST_LINE_TIMEOUT, FnKeyMonitor, nothing
from ._callbacks import call
from ._events import State
from ._helper import HelperPath
from ._outcome import Exit, StartError, StartOutcome, Started

T = TypeVar("T")
_Job = Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]", Callable[..., object],
             Tuple[Any, ...]]

_loop: Optional[asyncio.AbstractEventLoop] = None
_loop_lock = threading.Lock()


def _the_loop() -> asyncio.AbstractEventLoop:
    """The loop that hears every threaded monitor's helpers, on a thread of its own."""
    global _loop
    with _loop_lock:
        if _loop is None:
            _loop = asyncio.new_event_loop()
            threading.Thread(target=_loop.run_forever, daemon=True,
                             name="fn-key-monitor").start()
        return _loop


def _forget_the_parents_loop() -> None:
    # A forked child has no thread running it, and a thread of the parent's may have held the
    # lock.
    global _loop, _loop_lock
    _loop, _loop_lock = None, threading.Lock()


os.register_at_fork(after_in_child=_forget_the_parents_loop)


def _serve(jobs: "queue.SimpleQueue[Optional[_Job]]") -> None:
    while (job := jobs.get()) is not None:
        loop, done, callback, args = job
        call(callback, *args)
        loop.call_soon_threadsafe(_set_done, done)


def _set_done(done: "asyncio.Future[None]") -> None:
    if not done.done():
        done.set_result(None)


class _CallbackThread:
    """Runs a monitor's callbacks on a thread of its own, so that its loop goes on hearing the
    helper while one runs; it ends with the monitor."""

    def __init__(self, owner: object) -> None:
        self._jobs: queue.SimpleQueue[Optional[_Job]] = queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        weakref.finalize(owner, self._jobs.put, None)

    def is_current(self) -> bool:
        return threading.current_thread() is self._thread

    def handing(self, callback: Callable[..., object]) -> Callable[..., Awaitable[None]]:
        """The callback as the loop calls it: handed to this thread, and done once it has
        returned."""
        def hand(*args: Any) -> Awaitable[None]:
            loop = asyncio.get_running_loop()
            done = loop.create_future()
            if self._thread is None:
                self._thread = threading.Thread(target=_serve, args=(self._jobs,), daemon=True,
                                                name="fn-key-monitor callbacks")
                self._thread.start()
            self._jobs.put((loop, done, callback, args))
            return done
        return hand


class ThreadedFnKeyMonitor:
    """The blocking form: start() waits for the first line, and the callbacks, plain functions,
    run on a thread of the monitor's own, one at a time (they may begin before start() has
    returned). A callback still running when more comes hears at most one edge toward the
    newest level once it returns, then the end. As a context manager it starts on entry,
    raising StartError unless the start is Started, and stops on exit."""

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
        self._callbacks = _CallbackThread(self)
        hand = self._callbacks.handing
        self._monitor = FnKeyMonitor(path, hand(on_pressed), hand(on_released), hand(on_ended),
                                     first_line_timeout=first_line_timeout)

    @property
    def state(self) -> State:
        """The run under way, or the last one, as told so far."""
        return self._monitor.state

    def __enter__(self) -> ThreadedFnKeyMonitor:
        outcome = self.start()
        if not isinstance(outcome, Started):
            raise StartError(outcome)
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()

    def start(self) -> StartOutcome:
        """Starts the helper and waits for its first line, which tells how the start went; any
        outcome but Started comes once the helper has ended. A start while the last helper's
        end is not yet told (until on_ended has returned) is Refused, but for one from
        on_ended."""
        return self._on_the_loop(self._monitor._start(self._callbacks.is_current()))

    def stop(self) -> None:
        """Ends the helper (SIGTERM, then SIGKILL if it is still there two seconds later), even
        while start() waits for its first line, which then gives Stopped, and waits until its
        end has been told (unless called from a callback, which cannot wait for itself)."""
        stopping = asyncio.run_coroutine_threadsafe(self._monitor.stop(), _the_loop())
        if not self._callbacks.is_current():
            stopping.result()

    @staticmethod
    def _on_the_loop(coroutine: Coroutine[Any, Any, T]) -> T:
        return asyncio.run_coroutine_threadsafe(coroutine, _the_loop()).result()

