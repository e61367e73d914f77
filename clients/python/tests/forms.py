"""The two forms of the monitor as the tests drive them, from a coroutine: one runner each, so
that a case is written once and run as a row of each form."""

import asyncio
import contextlib
import tempfile
import threading
from pathlib import Path

import fn_key_monitor as client

# The bound on one row of a case.
DEADLINE = 10


async def in_a_thread(call):
    """What a blocking call gives, on a daemon thread, so that one that never returns fails
    the case by its deadline and holds up nothing after it."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def settle(outcome, value):
        if not done.done():
            (done.set_result if outcome else done.set_exception)(value)

    def run():
        try:
            value = call()
        except BaseException as error:
            loop.call_soon_threadsafe(settle, False, error)
        else:
            loop.call_soon_threadsafe(settle, True, value)

    threading.Thread(target=run, daemon=True).start()
    return await done


async def until(condition):
    while not condition():
        await asyncio.sleep(0.01)


class Place:
    """A folder of a row's own, where its helpers run and note their pids in `pids`."""

    def __init__(self, folder):
        self.folder = Path(folder)

    def helper(self, body, name="helper"):
        path = self.folder / name
        path.write_text(f"#!/bin/sh\ncd '{self.folder}'\n{body}")
        path.chmod(0o755)
        return str(path)

    def pids(self):
        pids = self.folder / "pids"
        return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []

    async def until_started(self):
        await until(self.pids)


def each_form(case, folder, scenario):
    """Runs scenario(form, place) as a row of each form, all at once, each in a place of its
    own in `folder`, each a subtest of `case`."""
    async def rows():
        return await asyncio.gather(
            *(asyncio.wait_for(scenario(form, Place(tempfile.mkdtemp(prefix=form.name,
                                                                     dir=folder))), DEADLINE)
              for form in FORMS), return_exceptions=True)

    for form, failure in zip(FORMS, asyncio.run(rows())):
        with case.subTest(form=form.name):
            if failure is not None:
                raise failure


class Asyncio:
    name = "asyncio"
    monitor = client.FnKeyMonitor

    @staticmethod
    def entered(monitor):
        """The monitor as a block of the form's own enters it."""
        return monitor

    @staticmethod
    async def start(monitor):
        return await monitor.start()

    @staticmethod
    async def stop(monitor):
        await monitor.stop()

    @staticmethod
    def calling(monitor, name, record):
        """A callback that calls one of the monitor's methods (`monitor` is a list that will
        hold it) the first time it is called, and records what that gives."""
        async def callback(*_):
            if not record:
                record.append(await getattr(monitor[0], name)())
        return callback


class Threaded:
    name = "threaded"
    monitor = client.ThreadedFnKeyMonitor

    @staticmethod
    @contextlib.asynccontextmanager
    async def entered(monitor):
        entered = await in_a_thread(monitor.__enter__)
        try:
            yield entered
        finally:
            await in_a_thread(lambda: monitor.__exit__(None, None, None))

    @staticmethod
    async def start(monitor):
        return await in_a_thread(monitor.start)

    @staticmethod
    async def stop(monitor):
        await in_a_thread(monitor.stop)

    @staticmethod
    def calling(monitor, name, record):
        def callback(*_):
            if not record:
                record.append(getattr(monitor[0], name)())
        return callback


FORMS = (Asyncio, Threaded)
