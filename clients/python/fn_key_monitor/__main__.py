"""Prints what an app would be told, one line each, as the outcomes read: started,
no-permission, tap-failed, not-started REASON, ended-early EXIT, unexpected-line LINE,
timed-out, stopped, pressed, released, ended EXIT. Ends the helper on SIGTERM or SIGINT. Exits
with 1 when the helper could not be started.

    python3 -m fn_key_monitor /path/to/fn-key-monitor
"""

import asyncio
import signal
import sys

from . import FnKeyMonitor, Kind


async def _main(path: str) -> int:
    def say(text: str) -> None:
        print(text, flush=True)

    monitor = FnKeyMonitor(path, lambda: say("pressed"), lambda: say("released"),
                           lambda exit: say(f"ended {exit}"))
    outcome = await monitor.start()
    say(str(outcome))
    if outcome.kind is not Kind.STARTED:
        return 1 if outcome.kind is Kind.NOT_STARTED else 0
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda: asyncio.ensure_future(monitor.stop()))
    await monitor.wait_ended()
    return 0


sys.exit(asyncio.run(_main(sys.argv[1] if len(sys.argv) > 1 else "fn-key-monitor")))
