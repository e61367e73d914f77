"""Prints what an app would be told, one line each: the start's outcome (`started`,
`no-permission`, `not-started PATH: REASON`, ...), then pressed, released and `ended EXIT`.
Ends the helper on SIGTERM or SIGINT. Exits with 1 when the helper could not be started.

    python3 -m fn_key_monitor /path/to/fn-key-monitor
"""

import asyncio
import signal
import sys

from . import Ended, FnKeyMonitor, NoPermission, NotStarted, Pressed, StartError


async def _main(path: str) -> int:
    monitor = FnKeyMonitor(path)
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda: asyncio.ensure_future(monitor.stop()))
    try:
        async with monitor:
            print("started", flush=True)
            async for event in monitor.events():
                print(f"ended {event.exit}" if isinstance(event, Ended) else
                      "pressed" if isinstance(event, Pressed) else "released", flush=True)
    except StartError as error:
        print(error.outcome, flush=True)
        if isinstance(error.outcome, NoPermission):
            print(error.outcome.what_to_do, file=sys.stderr)
        return 1 if isinstance(error.outcome, NotStarted) else 0
    return 0


sys.exit(asyncio.run(_main(sys.argv[1] if len(sys.argv) > 1 else "fn-key-monitor")))
