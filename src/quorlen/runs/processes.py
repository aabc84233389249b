"""Running file tasks in a pool of local worker processes.

A file that kills its worker outright (a crash in a decoder, say) breaks the
whole pool and fails every file in flight with it. The run goes on in a new
pool, and the files that were in flight are tried again one at a time, each
alone in its own worker, so that only the file that really kills a worker is
reported as failed.

Stopping is the parent's decision alone. The module's calls cannot be
interrupted from outside a worker, so a run that is stopped (Ctrl-C, say)
kills its workers instead of waiting for the files they hold; and a worker
whose parent is killed outright dies with it, so that no orphan computes on
for nobody or keeps the caller's standard error open.
"""

from __future__ import annotations

import collections
import concurrent.futures as cf
import multiprocessing
import multiprocessing.forkserver
import os
import signal
import threading
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import resource_tracker
from typing import Any, Callable, Deque, Generator, Sequence

from ..config import Config
from ..workers.held_signals import STOPPING_SIGNALS, signals_held_back
from ..workers.lifetime import die_with_parent, kill_workers
from ..workers.process_start import pool_context
from .tasks import FileTask, Record, failure
from .waits import WaitNotices

__all__ = ["run_in_processes"]

# Files handed to each worker ahead of time: enough to keep it busy between
# two results, few enough that memory stays bounded.
IN_FLIGHT_PER_WORKER = 2

Work = Callable[[FileTask, str, Config], Record]


def _start_worker(run_pid: int) -> None:
    # Ctrl-C and a terminal's hang-up reach the whole process group; the
    # parent alone decides how to stop, and kills the workers when it does.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    die_with_parent(run_pid)


def _start_helpers_deaf_to_hangups(uses_forkserver: bool) -> None:
    """Start multiprocessing's helper processes (resource tracker, forkserver) deaf to SIGHUP and Ctrl-C.

    A terminal that goes away sends SIGHUP to its whole foreground process
    group. The run then stops in its own way; the helpers, left to the
    default action, would die first and the run would see its pool break
    before it sees the signal. An ignored signal stays ignored across exec,
    so it is ignored here while they start: a hang-up in those few
    milliseconds is lost, and none can be worse than every one.

    Ctrl-C reaches the group too. The forkserver ignores it only once it has
    imported what it preloads, and a Ctrl-C before that would end it with a
    traceback of its own; so it starts with SIGINT blocked (the mask, too,
    survives exec), and the Ctrl-C waits in it until it is ignored. Here
    the block is lifted as soon as the helper is started, and a Ctrl-C that
    came meanwhile is delivered then.
    """
    start = multiprocessing.forkserver.ensure_running if uses_forkserver else resource_tracker.ensure_running
    current = signal.getsignal(signal.SIGHUP)
    if threading.current_thread() is not threading.main_thread() or current is None or current == signal.SIG_IGN:
        # signal.signal works in the main thread only, and a handler set
        # outside Python could not be put back: start them as they are.
        start()
        return
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        # The tracker first: its own start blocks SIGINT and unblocks it
        # after, which would lift the block below, and it ignores Ctrl-C
        # from its first instruction on.
        resource_tracker.ensure_running()
        if uses_forkserver:
            mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            try:
                multiprocessing.forkserver.ensure_running()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    finally:
        signal.signal(signal.SIGHUP, current)


def _pool_context() -> Any:
    # The server imports NumPy, soundfile and the module once; every worker
    # forked from it starts with them loaded instead of importing them anew.
    context = pool_context(["quorlen.runs.worker", "soundfile"])
    _start_helpers_deaf_to_hangups(uses_forkserver=context.get_start_method() == "forkserver")
    return context


def _worker_failed(task: FileTask, error: BaseException) -> Record:
    return failure(task, f"{task.source}: the worker failed ({type(error).__name__}: {error})")


def _one_pool(
    pending: Deque[FileTask], out_dir: str, config: Config, jobs: int, work: Work, notices: WaitNotices
) -> Generator[Record, None, list[FileTask]]:
    """Yield records until `pending` is empty, or return the files in flight when the pool broke."""
    pool = cf.ProcessPoolExecutor(
        max_workers=jobs, mp_context=_pool_context(), initializer=_start_worker, initargs=(os.getpid(),)
    )
    in_flight: dict[cf.Future[Record], FileTask] = {}
    try:
        broken = False
        while (pending and not broken) or in_flight:
            while pending and not broken and len(in_flight) < jobs * IN_FLIGHT_PER_WORKER:
                try:
                    # Stopping in the middle of a worker's start would leave
                    # a worker the pool does not know, and so cannot kill.
                    with signals_held_back(*STOPPING_SIGNALS):
                        future = pool.submit(work, pending[0], out_dir, config)
                except BrokenProcessPool:
                    broken = True
                    break
                in_flight[future] = pending.popleft()
                notices.started(future, in_flight[future].source)
            done, _ = cf.wait(in_flight, timeout=notices.period, return_when=cf.FIRST_COMPLETED)
            if not done:
                notices.tick()
                continue
            suspects = []
            for future in done:
                task = in_flight.pop(future)
                notices.finished(future)
                error = future.exception()
                if isinstance(error, BrokenProcessPool):
                    broken = True
                    suspects.append(task)
                elif error is not None:
                    yield _worker_failed(task, error)
                else:
                    yield future.result()
            if broken:
                # Every other file in flight fails with the pool; those
                # that finished before it broke keep their results.
                for future in cf.as_completed(list(in_flight)):
                    task = in_flight.pop(future)
                    notices.finished(future)
                    if future.exception() is None:
                        yield future.result()
                    else:
                        suspects.append(task)
                pool.shutdown(wait=True)
                return suspects
    except BaseException:
        # Stopped (an interrupt, or the caller closed this generator): the
        # files in flight are abandoned, and the caller removes what their
        # workers were writing once this returns, with every worker gone.
        kill_workers(pool)
        raise
    pool.shutdown(wait=True)
    return []


def run_in_processes(
    tasks: Sequence[FileTask],
    out_dir: str,
    config: Config,
    jobs: int,
    work: Work,
    say: Callable[[str], None] = lambda line: None,
) -> Generator[Record, None, None]:
    """Records of `tasks` run by `work` in `jobs` worker processes, as they finish.

    A wait on a store with no file finished is told to `say` (`waits`).
    """
    notices = WaitNotices(say, out_dir)
    pending = collections.deque(tasks)
    while pending:
        waiting = len(pending)
        suspects = yield from _one_pool(pending, out_dir, config, jobs, work, notices)
        if not suspects and len(pending) == waiting:
            # The pool broke before it took a single file: its workers die
            # as they start, and a new pool would fare no better.
            for task in pending:
                yield failure(task, f"{task.source}: no worker process could be started")
            return
        for task in suspects:
            alone = collections.deque([task])
            if (yield from _one_pool(alone, out_dir, config, 1, work, notices)) or alone:
                yield failure(task, f"{task.source}: its worker process died while reading or fingerprinting it")
