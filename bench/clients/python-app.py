"""The Python side of the clients' benchmark, on asyncio: `client` runs the helper with the
client and notes the clock in its callbacks; `bare` runs it with the loop's add_reader on the
pipe, and notes the clock as each line is read. Each writes the readings to
HEARD, one a line, and acknowledges each on the FIFO ACK. `start-client` and `start-bare` time
a start to its first line instead, ROUNDS times, and print the readings in ns.
    python-app.py MODE HELPER [ACK HEARD]"""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "clients", "python"))
from fn_key_monitor import FnKeyMonitor, Started  # noqa: E402

ROUNDS = 50


async def client(helper, ack):
    times = []
    acks = None

    def edge():
        times.append(time.monotonic_ns())
        os.write(acks, b".")

    done = asyncio.get_running_loop().create_future()
    monitor = FnKeyMonitor(helper, on_pressed=edge, on_released=edge,
                           on_ended=lambda _: done.set_result(None))
    outcome = await monitor.start()
    assert isinstance(outcome, Started), outcome
    acks = os.open(ack, os.O_WRONLY)
    await done
    os.close(acks)
    return times


async def bare(helper, ack):
    """The fastest read loop an asyncio app would write: the loop's add_reader on the pipe's
    non-blocking read end, each line taken as os.read gives it."""
    read_end, write_end = os.pipe()
    pid = os.posix_spawn(helper, [helper], os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                                       (os.POSIX_SPAWN_DUP2, write_end, 1)])
    os.close(write_end)
    os.set_blocking(read_end, False)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    times = []
    acks = None
    pending = b""

    def readable():
        nonlocal acks, pending
        chunk = os.read(read_end, 4096)
        if not chunk:
            loop.remove_reader(read_end)
            done.set_result(None)
            return
        *lines, pending = (pending + chunk).split(b"\n")
        for _ in lines:
            if acks is None:  # the first line
                acks = os.open(ack, os.O_WRONLY)
                continue
            times.append(time.monotonic_ns())
            os.write(acks, b".")

    loop.add_reader(read_end, readable)
    await done
    os.close(read_end)
    os.close(acks)
    os.waitpid(pid, 0)
    return times


async def start_client(helper):
    readings = []
    for _ in range(ROUNDS):
        monitor = FnKeyMonitor(helper)
        began = time.monotonic_ns()
        outcome = await monitor.start()
        readings.append(time.monotonic_ns() - began)
        assert isinstance(outcome, Started), outcome
        await monitor.stop()
    return readings


async def start_bare(helper):
    readings = []
    for _ in range(ROUNDS):
        began = time.monotonic_ns()
        process = await asyncio.create_subprocess_exec(helper, stdout=asyncio.subprocess.PIPE,
                                                       stdin=asyncio.subprocess.DEVNULL)
        assert process.stdout is not None
        await process.stdout.readline()
        readings.append(time.monotonic_ns() - began)
        process.terminate()
        await process.wait()
    return readings


def main():
    mode, helper, *rest = sys.argv[1:]
    if mode.startswith("start-"):
        run = start_client if mode == "start-client" else start_bare
        print("\n".join(map(str, asyncio.run(run(helper)))))
        return
    ack, heard = rest
    run = client if mode == "client" else bare
    times = asyncio.run(run(helper, ack))
    with open(heard, "w") as out:
        out.write("".join(f"{t}\n" for t in times))


main()
