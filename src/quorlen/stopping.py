"""How the command stops on Ctrl-C, SIGTERM and SIGHUP: the same way for all three.

The first signal raises `Stopped` where the run is, so that it unwinds as
from Ctrl-C: workers are killed, the temporaries of the files in flight are
removed, finished files keep their outputs and manifest lines, and the
command exits with 128 + the signal's number (130, 143, 129), as a shell
reports a process killed by it. A second signal means "now": the process
exits at once, leaving what clean-up remains to the next run.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from types import FrameType
from typing import Any, Iterator, Optional

__all__ = ["STOPPING_SIGNALS", "Stopped", "stop_on_signals"]

STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(KeyboardInterrupt):
    """The run was asked to stop by signal `signum`.

    A KeyboardInterrupt, so that everything written to give way to Ctrl-C
    gives way to SIGTERM and SIGHUP alike.
    """

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def exit_code(self) -> int:
        return 128 + self.signum


@contextlib.contextmanager
def stop_on_signals() -> Iterator[None]:
    """Turn the stopping signals into `Stopped` while the block runs (main thread only).

    A signal that the process inherited as ignored stays ignored: ``nohup``
    and a shell's background jobs ask for exactly that.
    """
    stopping = False

    def on_signal(signum: int, frame: Optional[FrameType]) -> None:
        nonlocal stopping
        if stopping:
            try:
                os.write(sys.stderr.fileno(), b"quorlen: stopped again; exiting at once\n")
            except (OSError, ValueError):
                pass
            os._exit(128 + signum)
        stopping = True
        raise Stopped(signum)

    previous: dict[int, Any] = {}
    for stopping_signal in STOPPING_SIGNALS:
        if signal.getsignal(stopping_signal) != signal.SIG_IGN:
            previous[stopping_signal] = signal.signal(stopping_signal, on_signal)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            if handler is not None:  # None: a handler set outside Python, which cannot be put back
                signal.signal(signum, handler)
