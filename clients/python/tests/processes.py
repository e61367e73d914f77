"""What the tests ask of the processes that they and the client start."""

import os
import tempfile


def alive(pid):
    """Whether process `pid` is there; one that has ended but is not yet reaped still is."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class Relay:
    """A stand-in helper that says MONITORING_STARTED, then each line the test sends it, in a
    write of its own, and exits with 0 once the test has closed it: so that the test says when
    each comes, instead of the helper's sleeping."""

    def __init__(self, folder, pids):
        self.path = tempfile.mktemp(prefix="relay-", dir=folder)
        self._fifo = f"{self.path}.fifo"
        os.mkfifo(self._fifo)
        with open(self.path, "w") as script:
            script.write(f"#!/bin/sh\necho $$ >> '{pids}'\nexec 3<'{self._fifo}'\n"
                         "echo MONITORING_STARTED\n"
                         "while read -r line <&3; do echo \"$line\"; done\nexit 0\n")
        os.chmod(self.path, 0o755)
        # Open for reading too, so that the open does not wait for the helper, nor the lines.
        self._end = os.open(self._fifo, os.O_RDWR)

    def send(self, *lines):
        os.write(self._end, "".join(f"{line}\n" for line in lines).encode())

    def close(self):
        if self._end is not None:
            os.close(self._end)
            self._end = None
