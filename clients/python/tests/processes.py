"""What the tests ask of the processes that they and the client start."""

import os


def alive(pid):
    """Whether process `pid` is there; one that has ended but is not yet reaped still is."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
