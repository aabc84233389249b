"""Worker processes that end with the process that started them.

A worker whose owner is killed outright (SIGKILL, the out-of-memory killer,
a crash) would otherwise compute on for nobody, and keep its owner's
standard error open, so that whoever waits for the owner's output waits on.
"""

from __future__ import annotations

import concurrent.futures as cf
import ctypes
import multiprocessing
import multiprocessing.forkserver
import os
import signal
import sys
from typing import Any

__all__ = ["die_with_parent", "kill_workers"]

# How long a stopped run waits for its killed workers to be gone before it
# removes their temporaries; SIGKILL leaves them no say, so this is never reached
# in practice.
KILLED_WORKER_WAIT = 5.0

_PR_SET_PDEATHSIG = 1


def _let_the_forkserver_go() -> None:
    # The forkserver ends when the last copy of its owner's "alive" pipe is
    # closed, and hands a copy to every process it forks. Were it kept here,
    # the forkserver would wait for this worker, and this worker (see
    # die_with_parent) for the forkserver, after the owner was gone.
    server: Any = getattr(multiprocessing.forkserver, "_forkserver", None)
    alive = getattr(server, "_forkserver_alive_fd", None)
    if isinstance(alive, int):
        try:
            os.close(alive)
        except OSError:
            pass
        server._forkserver_alive_fd = None


def die_with_parent(owner_pid: int) -> None:
    """Have the kernel kill this worker when the process that forked it ends.

    That process is the forkserver (or, without one, the owner itself). The
    forkserver ends when its owner ends, since it sees the end of the
    owner's pipe, so a worker goes with its owner in either case. A parent that is
    already gone by the time the request is made is caught by looking again.
    """
    if not sys.platform.startswith("linux"):
        return
    _let_the_forkserver_go()
    forked_by = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        return
    try:
        os.kill(owner_pid, 0)
    except ProcessLookupError:
        os._exit(1)
    if os.getppid() != forked_by:
        os._exit(1)


def kill_workers(pool: cf.ProcessPoolExecutor) -> None:
    """End `pool` now: its workers are killed, not waited for, whatever file they hold."""
    # The pool has no public way to reach its processes before Python 3.14.
    processes: list[Any] = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        try:
            process.kill()
        except (OSError, ValueError):
            pass  # already gone
    for process in processes:
        try:
            process.join(KILLED_WORKER_WAIT)
        except (OSError, ValueError, AssertionError):
            pass
    pool.shutdown(wait=True, cancel_futures=True)
