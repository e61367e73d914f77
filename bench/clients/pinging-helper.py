"""A stand-in helper for the clients' benchmark: says MONITORING_STARTED, then each of COUNT
levels, FN_KEY_DOWN and FN_KEY_UP in turn, one at a time: it notes the monotonic clock just
before each write and waits for the app's acknowledgement (a byte on the FIFO ACK) before the
next, so that no line waits behind another. At the end it writes the clock readings, one a
line in nanoseconds, to WRITTEN.
    pinging-helper.py COUNT ACK WRITTEN"""

import os
import sys
import time

count, ack, written = int(sys.argv[1]), sys.argv[2], sys.argv[3]
os.write(1, b"MONITORING_STARTED\n")
acks = os.open(ack, os.O_RDONLY)
times = []
for i in range(count):
    line = b"FN_KEY_DOWN\n" if i % 2 == 0 else b"FN_KEY_UP\n"
    times.append(time.monotonic_ns())
    os.write(1, line)
    if not os.read(acks, 1):
        break
with open(written, "w") as out:
    out.write("".join(f"{t}\n" for t in times))
