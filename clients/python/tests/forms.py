"""The two forms of the monitor as the tests drive them, from a coroutine: one runner each, so
that a case is written once and run as a row of each form."""

import asyncio
import threading

import fn_key_monitor as client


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


class Asyncio:
    name = "asyncio"
    monitor = client.FnKeyMonitor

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
