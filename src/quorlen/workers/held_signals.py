"""Signals held back while the process starts a worker, and raised once it has.

ProcessPoolExecutor starts its worker processes inside ``submit``. A signal
whose handler raises (Ctrl-C's KeyboardInterrupt, the command's `Stopped`)
and lands in the middle of a start leaves a process that the executor
never registered, so that nobody stops it and a shutdown waits for it, or
cuts the forkserver's handshake short, which ends the forkserver. A start
takes milliseconds, so holding the signal back for it is not felt.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from types import FrameType
from typing import Any, Iterator, Optional

__all__ = ["STOPPING_SIGNALS", "signals_held_back"]

# The signals that stop a run, each the same way; a pool holds them back
# while it starts a worker.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def signals_held_back(*signums: int) -> Iterator[None]:
    """Hold `signums` back for the duration; the first that came is handled right after.

    Only handlers written in Python can be held back, and only in the main
    thread, the one that runs them: other signals, and the block outside the
    main thread, run as they are.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held: list[tuple[int, Optional[FrameType]]] = []

    def hold(signum: int, frame: Optional[FrameType]) -> None:
        held.append((signum, frame))

    previous: dict[int, Any] = {}
    for signum in signums:
        handler = signal.getsignal(signum)
        if callable(handler):
            previous[signum] = handler
            signal.signal(signum, hold)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if held:
            signum, frame = held[0]
            previous[signum](signum, frame)
