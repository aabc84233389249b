"""Fingerprints of one large batch on several threads, where the interpreter runs without its lock.

On a free-threaded interpreter run with the GIL off (``PYTHON_GIL=0``, or
``-X gil=0``) the module's calls on distinct rows run at once on as many
threads, and give the bytes of serial calls. Threads need neither worker
processes nor shared memory: each reads its rows where the caller keeps
them (a view, no copy) and its chunk's result is written into the one
result array. Nothing of a daemonic caller, a fork or /dev/shm matters
to them.

Whether the lock is off is asked at each call: importing an extension
that needs the lock turns it on for the rest of the process, and threads
would then take turns on one core.
"""

from __future__ import annotations

import concurrent.futures as cf
import sys

import numpy as np
import numpy.typing as npt

import _quorlen_core

__all__ = ["fingerprint_in_threads", "gil_is_off"]


def gil_is_off() -> bool:
    """Whether this interpreter runs Python threads at once (free-threaded, with the GIL off)."""
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return is_enabled is not None and not is_enabled()


def _fingerprint_into(
    result: npt.NDArray[np.float32], rows: npt.NDArray[np.float32], wst: _quorlen_core.WSTConfig
) -> None:
    result[...] = _quorlen_core.fingerprint(rows, wst)


def fingerprint_in_threads(
    rows: npt.NDArray[np.float32],
    wst: _quorlen_core.WSTConfig,
    threads: cf.ThreadPoolExecutor,
    chunk_rows: int,
) -> npt.NDArray[np.float32]:
    """The module's fingerprint of the 2-D float32 `rows`, in chunks of `chunk_rows` on the threads of `threads`."""
    count = rows.shape[0]
    result = np.empty(rows.shape, np.float32)
    # The first row is done here, by the module itself: whatever it refuses
    # is refused exactly as one call would refuse it, before any thread runs.
    result[:1] = _quorlen_core.fingerprint(rows[:1], wst)
    starts = range(1, count, chunk_rows)
    futures = [
        threads.submit(_fingerprint_into, result[start : start + chunk_rows], rows[start : start + chunk_rows], wst)
        for start in starts
    ]
    try:
        for future in cf.as_completed(futures):
            future.result()
    except BaseException:
        # Stopped (Ctrl-C) or failed: the chunks not yet begun are dropped.
        # Those under way cannot be stopped from here (the module checks
        # for interrupts on the main thread only); they end in the
        # background and write into a result nobody holds.
        for future in futures:
            future.cancel()
        raise
    return result
