"""Starting worker processes: which kind, and whether this process may start any.

Workers forked from multiprocessing's forkserver would otherwise run the
caller's script again as ``__mp_main__`` before they run anything else: a
script whose top level calls ``fingerprint(..., jobs=N)`` or `run_corpus`
without an ``if __name__ == "__main__":`` guard would then start pools from
inside its own workers, which multiprocessing refuses, and the call fails.
Nothing a worker runs comes from the caller's ``__main__`` (the work and
its arguments are quorlen's own), so a worker here starts as its own
program, as ``python -m`` would: the forkserver's clean interpreter with
quorlen's modules preloaded, and the caller's ``sys.path`` and working
folder, but never the caller's script.

Some processes cannot start workers at all: a daemonic process (a
`multiprocessing.Pool` worker) is refused children by multiprocessing, and a
process forked without exec from one that had started a forkserver inherits
that server's pid, which is not its child, so that every start fails with
``ChildProcessError``. And every pool needs semaphores, which Linux keeps
in /dev/shm: a read-only or missing /dev/shm refuses them. `why_no_workers`
tells these apart, so that a call can run in the calling process instead.
"""

from __future__ import annotations

import io
import multiprocessing
import multiprocessing.context
import multiprocessing.forkserver
import multiprocessing.process
import multiprocessing.resource_tracker
import os
import signal
from typing import Any, Optional, Sequence

from .shared_segments import why_no_semaphores

__all__ = ["pool_context", "why_no_workers"]

# What multiprocessing's preparation data uses to run the caller's main
# module again in the child.
_MAIN_KEYS = ("init_main_from_name", "init_main_from_path")


def _forkserver_not_ours() -> bool:
    """Whether the forkserver this process knows of was started by another process (its parent, before a fork)."""
    server: Any = getattr(multiprocessing.forkserver, "_forkserver", None)
    pid = getattr(server, "_forkserver_pid", None)
    if not isinstance(pid, int) or not hasattr(os, "waitid"):
        return False
    try:
        # WNOWAIT: a server that has ended is left for multiprocessing to reap.
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return True
    except OSError:
        return False
    return False


def why_no_workers() -> Optional[str]:
    """Why this process cannot start worker processes, or None when it can."""
    if multiprocessing.current_process().daemon:
        return "this is a daemonic process (a multiprocessing.Pool worker, say), which may not have children"
    if "forkserver" in multiprocessing.get_all_start_methods() and _forkserver_not_ours():
        return "this process was forked without exec from one that had started worker processes"
    # The semaphore that is tried registers with the resource tracker where
    # the default start method is not fork (3.14 on): it starts here.
    _start_the_resource_tracker_deaf_to_hangups()
    return why_no_semaphores()


if "forkserver" in multiprocessing.get_all_start_methods():
    from multiprocessing import popen_forkserver, reduction, spawn, util
    from multiprocessing.context import set_spawning_popen

    class _CleanForkserverPopen(popen_forkserver.Popen):
        """multiprocessing's forkserver start without the caller's main module."""

        def _launch(self, process_obj: Any) -> None:
            # As the standard library's own launch, with the main module
            # left out of what the child prepares before it runs.
            prep_data = spawn.get_preparation_data(process_obj._name)
            for key in _MAIN_KEYS:
                prep_data.pop(key, None)
            buf = io.BytesIO()
            set_spawning_popen(self)
            try:
                reduction.dump(prep_data, buf)
                reduction.dump(process_obj, buf)
            finally:
                set_spawning_popen(None)
            self.sentinel, w = multiprocessing.forkserver.connect_to_new_process(self._fds)  # type: ignore[attr-defined]
            # A duplicate of the data pipe's write end, which the child
            # watches to learn that its parent is gone.
            parent_w = os.dup(w)
            self.finalizer = util.Finalize(self, util.close_fds, (parent_w, self.sentinel))  # type: ignore[attr-defined]
            with open(w, "wb", closefd=True) as file:
                file.write(buf.getbuffer())
            self.pid = multiprocessing.forkserver.read_signed(self.sentinel)

    class _CleanForkserverProcess(multiprocessing.context.ForkServerProcess):
        _start_method = "forkserver"

        @staticmethod
        def _Popen(process_obj: Any) -> Any:
            return _CleanForkserverPopen(process_obj)

    class _CleanForkserverContext(multiprocessing.context.ForkServerContext):
        _name = "forkserver"
        Process = _CleanForkserverProcess


def _forget_the_parents_children() -> None:
    # multiprocessing empties its list of children in the processes it forks
    # itself, not after os.fork: a fork of a pool's owner would otherwise
    # take the parent's workers for its own, and at its exit try to join
    # them, which multiprocessing refuses with a traceback.
    children = getattr(multiprocessing.process, "_children", None)
    if isinstance(children, set):
        for process in list(children):
            if getattr(process, "_parent_pid", None) != os.getpid():
                children.discard(process)
    # Likewise the resource tracker, which the fork shares with its parent
    # but did not start: Python 3.13 waits for the tracker when its object
    # is finalized, which in the fork fails with ChildProcessError at exit.
    # The fork still registers through the parent's tracker; only the wait,
    # which is the parent's to do, is left out.
    tracker = getattr(multiprocessing.resource_tracker, "_resource_tracker", None)
    if tracker is not None and hasattr(tracker, "_pid"):
        tracker._pid = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_the_parents_children)


def pool_context(preload: Sequence[str]) -> Any:
    """The multiprocessing context of worker pools: forkserver with `preload` imported once, spawn without one.

    Forking a parent that already runs threads (a progress bar, a Dask
    client) can deadlock the child; the forkserver starts clean processes
    fast. Where the platform has no forkserver (Windows), workers are
    spawned and, as with any pool there, import the caller's script again.
    """
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    _start_the_resource_tracker_deaf_to_hangups()
    context = _CleanForkserverContext()
    context.set_forkserver_preload(list(preload))
    return context


def _start_the_resource_tracker_deaf_to_hangups() -> None:
    # A terminal that hangs up sends SIGHUP to its whole process group, the
    # resource tracker included, which ignores SIGINT and SIGTERM but not
    # SIGHUP. Killed before the caller, the tracker is started again while
    # the caller stops, and the new one reports the caller's semaphores as
    # unknown, tracebacks included. Started with SIGHUP blocked, which it
    # keeps, it ends as it should: once every process using it has gone.
    # A tracker already running is left as it is.
    if not hasattr(signal, "pthread_sigmask") or not hasattr(signal, "SIGHUP"):
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})
    try:
        multiprocessing.resource_tracker.ensure_running()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
