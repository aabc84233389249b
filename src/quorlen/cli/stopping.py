"""How the command stops on Ctrl-C, SIGTERM and SIGHUP: the same way for all three.

The first signal raises `Stopped` where the run is, so that it unwinds as
from Ctrl-C: workers are killed, the temporaries of the files in flight are
removed, finished files keep their outputs and manifest lines, and the
command exits with 128 + the signal's number (130, 143, 129), as a shell
reports a process killed by it. A second signal means "now": the process
exits at once, leaving what clean-up remains to the next run.
"""

from __future__ import annotations

import _thread
import contextlib
import os
import signal
import sys
from types import FrameType
from typing import Any, Iterator, Optional

from ..workers.held_signals import STOPPING_SIGNALS

__all__ = ["STOPPING_SIGNALS", "Stopped", "stop_on_signals"]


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
    # A `Stopped` that the handler raised inside a finalizer (a ``__del__``,
    # a weakref callback) cannot unwind anything: Python hands it to
    # `sys.unraisablehook` and goes on, and the run would finish as if no
    # signal had come. Such a stop is kept here and delivered again.
    swallowed: Optional[int] = None
    in_hook = False
    closing = False
    deliveries: list[Any] = []  # one held lock per delivery on its way
    main_thread = _thread.get_ident()

    def deliver_again(signum: int) -> None:
        # A bare thread: `threading.Thread.start` waits for the thread to
        # run, and the stop would land in that wait, inside the hook.
        delivered = _thread.allocate_lock()
        delivered.acquire()
        deliveries.append(delivered)

        def deliver() -> None:
            try:
                if not stopping:  # else another signal has stopped the run meanwhile
                    # A signal proper, not `_thread.interrupt_main`: it also
                    # wakes a main thread asleep in a system call.
                    signal.pthread_kill(main_thread, signum)
            finally:
                delivered.release()

        _thread.start_new_thread(deliver, ())

    def on_signal(signum: int, frame: Optional[FrameType]) -> None:
        nonlocal stopping, swallowed
        if closing:
            return  # a stop delivered again after the block had ended: it was raised there
        if in_hook:
            deliver_again(signum)  # raised here, it would be swallowed once more
            return
        if stopping:
            try:
                os.write(sys.stderr.fileno(), b"quorlen: stopped again; exiting at once\n")
            except (OSError, ValueError):
                pass
            os._exit(128 + signum)
        stopping = True
        swallowed = None
        raise Stopped(signum)

    previous_hook = sys.unraisablehook

    def on_unraisable(unraisable: Any) -> None:
        nonlocal stopping, swallowed, in_hook
        if not isinstance(unraisable.exc_value, Stopped):
            previous_hook(unraisable)
            return
        in_hook = True
        stopping = False
        swallowed = unraisable.exc_value.signum
        deliver_again(swallowed)
        in_hook = False

    previous: dict[int, Any] = {}
    for stopping_signal in STOPPING_SIGNALS:
        if signal.getsignal(stopping_signal) != signal.SIG_IGN:
            previous[stopping_signal] = signal.signal(stopping_signal, on_signal)
    sys.unraisablehook = on_unraisable
    try:
        yield
        if swallowed is not None:
            # The block ended before the stop was delivered again.
            raise Stopped(swallowed)
    finally:
        sys.unraisablehook = previous_hook
        if deliveries:
            # A stop still on its way must reach this handler, which now lets
            # it pass, not the one put back below: SIGINT's would raise
            # outside the block.
            closing = True
            for delivered in deliveries:
                delivered.acquire()
            _give_pending_signals_a_turn()
        for signum, handler in previous.items():
            if handler is not None:  # None: a handler set outside Python, which cannot be put back
                signal.signal(signum, handler)


def _give_pending_signals_a_turn() -> None:
    """Run no code at all: entering a Python function is where pending handlers run."""
