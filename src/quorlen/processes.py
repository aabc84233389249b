"""Running file tasks in a pool of local worker processes.

A file that kills its worker outright (a crash in a decoder, say) breaks the
whole pool and fails every file in flight with it. The run goes on in a new
pool, and the files that were in flight are tried again one at a time, each
alone in its own worker, so that only the file that really kills a worker is
reported as failed.
"""
from __future__ import annotations

import collections
import concurrent.futures as cf
import multiprocessing
import signal
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Deque, Generator, Sequence

from .config import Config
from .worker import FileTask, Record, failure

# Files handed to each worker ahead of time: enough to keep it busy between
# two results, few enough that memory stays bounded.
IN_FLIGHT_PER_WORKER = 2

Work = Callable[[FileTask, str, Config], Record]


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group; the parent alone decides how to
    # stop, so the workers finish the file they hold instead of dying mid-way.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _pool_context() -> Any:
    # Forking a parent that already runs threads (a progress bar, a Dask
    # client) can deadlock the child; forkserver starts clean processes fast.
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    # The server imports NumPy, soundfile and the module once; every worker
    # forked from it starts with them loaded instead of importing them anew.
    context.set_forkserver_preload(["quorlen.worker", "soundfile"])
    return context


def _worker_failed(task: FileTask, error: BaseException) -> Record:
    return failure(task, f"{task.source}: the worker failed ({type(error).__name__}: {error})")


def _one_pool(pending: Deque[FileTask], out_dir: str, config: Config, jobs: int,
              work: Work) -> Generator[Record, None, list[FileTask]]:
    """Yield records until `pending` is empty, or return the files in flight when the pool broke."""
    with cf.ProcessPoolExecutor(max_workers=jobs, mp_context=_pool_context(),
                                initializer=_ignore_interrupts) as pool:
        in_flight: dict[cf.Future[Record], FileTask] = {}
        try:
            broken = False
            while (pending and not broken) or in_flight:
                while pending and not broken and len(in_flight) < jobs * IN_FLIGHT_PER_WORKER:
                    try:
                        future = pool.submit(work, pending[0], out_dir, config)
                    except BrokenProcessPool:
                        broken = True
                        break
                    in_flight[future] = pending.popleft()
                done, _ = cf.wait(in_flight, return_when=cf.FIRST_COMPLETED)
                suspects = []
                for future in done:
                    task = in_flight.pop(future)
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
                        if future.exception() is None:
                            yield future.result()
                        else:
                            suspects.append(task)
                    return suspects
        except BaseException:
            for future in in_flight:
                future.cancel()
            raise
    return []


def run_in_processes(tasks: Sequence[FileTask], out_dir: str, config: Config, jobs: int,
                     work: Work) -> Generator[Record, None, None]:
    """Records of `tasks` run by `work` in `jobs` worker processes, as they finish."""
    pending = collections.deque(tasks)
    while pending:
        waiting = len(pending)
        suspects = yield from _one_pool(pending, out_dir, config, jobs, work)
        if not suspects and len(pending) == waiting:
            # The pool broke before it took a single file: its workers die
            # as they start, and a new pool would fare no better.
            for task in pending:
                yield failure(task, f"{task.source}: no worker process could be started")
            return
        for task in suspects:
            alone = collections.deque([task])
            if (yield from _one_pool(alone, out_dir, config, 1, work)) or alone:
                yield failure(task, f"{task.source}: its worker process died while reading or fingerprinting it")
