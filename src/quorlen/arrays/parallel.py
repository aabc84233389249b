"""Fingerprints of one large batch of rows on several cores.

The module runs on the calling thread and holds the interpreter lock, so one
call uses one core. A `FingerprintPool` spreads the rows of a batch over
worker processes. No row travels by pickling: the caller's rows are copied
into a shared-memory segment a chunk at a time, a worker fingerprints its
chunk there and writes the result beside it, and the chunk is copied into
the result array while the workers go on with the next ones. A segment holds
two chunks per worker, rows and result, so its size does not grow with the
batch; where the results go elsewhere, it holds the rows of four. It is
reserved whole before any work is spread (see `shared_segments`): where
/dev/shm cannot hold it, the batch is fingerprinted in this process. A kept
pool keeps it for the next call (`kept_segment`), and keeps the memory of
its results too: its workers write their results straight into the array
the call returns (`kept_result`).

Rows are independent of each other, so every row is bit for bit what one
call on the whole batch gives.
"""

from __future__ import annotations

import collections
import concurrent.futures as cf
import inspect
import mmap
import os
import signal
import sys
import warnings
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import shared_memory
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

import _quorlen_core

from .. import pickling
from ..config import Config
from ..cores import check_jobs
from ..filter_schedule import padded_length
from ..workers.held_signals import signals_held_back
from ..workers.lifetime import die_with_parent, kill_workers
from ..workers.process_start import pool_context, why_no_workers
from ..workers.shared_segments import SHM_FOLDER
from .free_threading import fingerprint_in_threads, gil_is_off
from .kept_result import KEPT_RESULTS, KeptResult, ResultMemory
from .kept_segment import KeptSegment
from .rows_in_shared_memory import where_shared

__all__ = ["FingerprintPool", "check_jobs"]

# Below this much work (padded samples times layers, each row and layer
# counted as ROW_COST_SAMPLES more, what its fixed cost amounts to) a batch is
# fingerprinted in the calling process, where starting the workers or handing
# them the rows would cost more than they save. One process takes some 4 to
# 10 ns per unit. Measured on seven cores of a shared 15-core AMD EPYC
# (benchmarks/bench_cascade.py --jobs 2,4,7 --jobs-sweep): a pool made for
# the call costs some 60 ms at 2 workers and 0.2 s at 7, and paid from
# about 2^27 units, not for every shape there (0.92 to 0.96), and at 2^26
# made calls slower (0.5 to 1.0); a kept pool paid from about 2^22 to 2^23.
# Each threshold sits one doubling above, since the load of a shared
# machine moves them.
MIN_WORK_FOR_NEW_POOL = 1 << 28
MIN_WORK_FOR_KEPT_POOL = 1 << 24
# Where the GIL is off, threads do the work (`free_threading`): they start in
# tens of microseconds and read the caller's rows where they are, so a batch
# pays for them from a far smaller size. Measured with 4 threads on the same
# machine (CPython 3.13t, PYTHON_GIL=0): a kept pool paid from about 2^20
# units (1.6x), threads made for the call from about 2^22 (1.6x; 0.8x at 2^21).
MIN_WORK_FOR_THREADS = 1 << 22
ROW_COST_SAMPLES = 48

# A chunk is about this many samples (8 MiB): long enough that handing it to
# a worker, and the filters and twiddles that each call computes anew, cost
# little beside its transforms (calls of 16 rows of 65536 samples took 13 %
# more than one call on all of them, of 64 rows 6 % more), short enough that
# the work evens out over the workers and the segment stays small.
CHUNK_SAMPLES = 1 << 21
CHUNKS_PER_WORKER = 4  # at least, where the batch allows
SLOTS_PER_WORKER = 2  # one chunk being fingerprinted, one waiting
# A kept pool's workers write their results into its result memory, which
# leaves the second half of each slot free for the rows of another chunk:
# three chunks then wait for each worker, instead of one. Under full load
# the caller's threads (this one, which copies the rows in, and the
# executor's, which hand the chunks over and learn of their end) get a core
# only milliseconds after they are woken, and with one chunk waiting a
# worker would often finish before the next had reached it. For 2048 x
# 65536 rows on eight workers of an AMD EPYC, calls went from medians of
# 82-86 ms to 80-84 ms. The last round of chunks, one per worker, is cut into
# halves, which shortens the wait for the last of them by half a chunk
# (about 4 ms): another 1 to 1.5 ms. With one chunk waiting (no kept result
# memory) the halves made no difference either way, and they are kept there
# so that both paths cut a batch alike.

FLOAT_BYTES = 4
MADV_POPULATE_WRITE = 23  # Linux 5.14; Python names it from 3.13 only

# A worker attaches to the caller's segment without registering it with the
# resource tracker, which the caller's process shares. Before Python 3.13
# attaching registers it again, and when the caller unlinks the segment
# while a worker is still attaching (a call that failed, or was stopped,
# with chunks in flight), that registration can reach the tracker after the
# caller's unregistration: the tracker then reports at shutdown a segment
# that no longer exists as leaked. Python 3.13 can attach untracked; before
# it, the segment is mapped from its file, where Linux keeps it.
_CAN_ATTACH_UNTRACKED = "track" in inspect.signature(shared_memory.SharedMemory).parameters
_UNTRACKED: dict[str, Any] = {"track": False}  # a keyword older type stubs do not know


def _work(rows: int, samples: int, depth: int) -> int:
    return rows * (padded_length(samples) + ROW_COST_SAMPLES) * max(depth, 0)


# --------------------------------------------------------------------------
# In the worker processes
# --------------------------------------------------------------------------


class _MappedFile:
    """A segment mapped from its file in `SHM_FOLDER`, with the members of SharedMemory that workers use."""

    def __init__(self, name: str) -> None:
        self.name = name
        with open(os.path.join(SHM_FOLDER, name.lstrip("/")), "r+b") as file:
            self._map = mmap.mmap(file.fileno(), 0)
        self.buf = memoryview(self._map)

    def close(self) -> None:
        self.buf.release()
        self._map.close()


def _attach_untracked(name: str) -> Union[shared_memory.SharedMemory, _MappedFile]:
    if _CAN_ATTACH_UNTRACKED:
        return shared_memory.SharedMemory(name, **_UNTRACKED)
    if os.path.isdir(SHM_FOLDER):
        return _MappedFile(name)
    return shared_memory.SharedMemory(name)  # no such folder: the platform's segments are not files there


class _Attachments:
    """Segments attached once per worker and kept while calls may use them
    again: up to `keep`, the ones used last.

    A worker of a kept pool keeps the last call's segment mapped until the
    next call or the pool's end; its name is gone from /dev/shm already.
    With `populate`, every page of a segment is faulted in as it is
    attached: a kept pool's workers write results all over it from one call
    to the next, and a fault for each 4 KiB page as it is first written
    would cost more."""

    def __init__(self, keep: int = 1, populate: bool = False) -> None:
        self.keep, self.populate = keep, populate
        self.segments: collections.OrderedDict[str, Union[shared_memory.SharedMemory, _MappedFile]] = (
            collections.OrderedDict()
        )

    def get(self, name: str) -> Union[shared_memory.SharedMemory, _MappedFile]:
        segment = self.segments.get(name)
        if segment is not None:
            self.segments.move_to_end(name)
            return segment
        while len(self.segments) >= self.keep:
            self.segments.popitem(last=False)[1].close()
        segment = _attach_untracked(name)
        self.segments[name] = segment
        mapping = getattr(segment, "_map", None) or getattr(segment, "_mmap", None)
        if self.populate and isinstance(mapping, mmap.mmap):
            try:
                mapping.madvise(MADV_POPULATE_WRITE)
            except OSError:  # a kernel before 5.14: the pages come as they are written
                pass
        return segment


# One set per worker process: a worker serves one call at a time, and
# mapping a segment anew for every chunk would fault its pages in again
# each time.
_attachment = _Attachments()
_rows_attachment = _Attachments()  # the caller's rows, where `shared_rows` made them
_result_attachments = _Attachments(KEPT_RESULTS, populate=True)  # a kept pool's results


def _start_worker(owner_pid: int) -> None:
    # Ctrl-C reaches the whole process group; the caller alone decides how to
    # stop, so a worker finishes the chunk it holds instead of dying mid-way.
    # A caller killed outright takes its workers with it: they would
    # otherwise wait for chunks forever.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    die_with_parent(owner_pid)
    pickling.register()


def _fingerprint_chunk(
    name: str,
    offset: int,
    count: int,
    samples: int,
    config: _quorlen_core.WSTConfig,
    rows_at: Optional[tuple[str, int]] = None,
    result_at: Optional[tuple[str, int]] = None,
) -> None:
    """Fingerprint the `count` rows at byte `offset` of segment `name`, or
    where `rows_at` (a segment of `shared_rows`, an offset) says; their
    result goes where the slot's second half begins, or where `result_at`
    (a kept pool's result segment, an offset) says."""
    buffer = _attachment.get(name).buf
    if rows_at is None:
        chunk = np.ndarray((count, samples), np.float32, buffer=buffer, offset=offset)
    else:
        chunk = np.ndarray((count, samples), np.float32, buffer=_rows_attachment.get(rows_at[0]).buf, offset=rows_at[1])
    if result_at is None:
        result = np.ndarray((count, samples), np.float32, buffer=buffer, offset=offset + count * samples * FLOAT_BYTES)
    else:
        result = np.ndarray(
            (count, samples), np.float32, buffer=_result_attachments.get(result_at[0]).buf, offset=result_at[1]
        )
    result[...] = _quorlen_core.fingerprint(chunk, config)
    del chunk, result


# --------------------------------------------------------------------------
# In the calling process
# --------------------------------------------------------------------------


class FingerprintPool:
    """Worker processes that fingerprint the rows of large batches.

    ``quorlen.fingerprint(rows, config, jobs=N)`` makes one for the call and
    ends it before returning. A caller with many batches keeps one across
    calls instead, and saves starting the processes each time::

        with quorlen.FingerprintPool(8) as pool:
            for batch in batches:
                prints = pool.fingerprint(batch, config)

    The processes start with the first batch large enough to need them and
    end when the ``with`` block does (or at `close`). So does the pool's
    shared-memory segment in /dev/shm (two chunks of about 8 MiB, rows and
    result, per worker), which it keeps from one call to the next while
    the calls' chunks fit in it, and the memory of its results, a result's
    size in /dev/shm: a call returns a view of it, and a later one uses it
    again once nothing of that result is held. A call that finds it held
    reserves a second one (another result's size), so that a loop which
    holds the previous result while it makes the next has kept memory at
    every call; one that finds both held, or no room in /dev/shm, makes an
    ordinary array. A worker that died between two calls is replaced
    before the next one. A process forked from
    the pool's owner owns none of its workers: there, as in a daemonic
    process, calls run in the calling process, with one warning.

    On a free-threaded interpreter run with the GIL off, the pool is ``jobs``
    threads instead, which read the rows where they are: no process, no
    copy into shared memory.

    Parameters
    ----------
    jobs : int
        The number of worker processes, at least 1; -1 for every usable
        core (`quorlen.usable_cores`).

    Raises
    ------
    TypeError
        If ``jobs`` is not an integer.
    ValueError
        If ``jobs`` is 0, or negative other than -1.
    """

    def __init__(self, jobs: int) -> None:
        checked = check_jobs(jobs)
        if checked is None:
            raise TypeError("jobs must be an integer, not None")
        self.jobs = checked
        self._executor: Optional[cf.ProcessPoolExecutor] = None
        self._threads: Optional[cf.ThreadPoolExecutor] = None  # where the GIL is off
        # The process whose workers these are: a fork's copy of the pool
        # shares the parent's queues but none of its processes.
        self._owner = os.getpid()
        self._kept = True
        self._segment = KeptSegment()
        self._results: Optional[KeptResult] = None  # made by the first call of a kept pool

    def __enter__(self) -> FingerprintPool:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """End the worker processes and free the segment; the pool starts anew if used again."""
        executor, self._executor = self._executor, None
        if executor is not None and self._owner == os.getpid():
            executor.shutdown(wait=True, cancel_futures=True)
        self._segment.free()
        if self._results is not None:
            self._results.free()
        threads, self._threads = self._threads, None
        if threads is not None and self._owner == os.getpid():
            # Idle threads end at once; one still on the chunk of a call
            # stopped by Ctrl-C is not waited for (it cannot be stopped).
            threads.shutdown(wait=False, cancel_futures=True)

    def _forget_a_parents_workers(self) -> None:
        # Shutting the parent's executor down from here would tell its
        # workers to stop, and waiting for them would wait forever.
        if self._owner != os.getpid():
            self._executor = None
            # No thread survives a fork: a queue of the parent's threads
            # would never be served.
            self._threads = None
            self._segment.forget_a_parents()
            if self._results is not None:
                self._results.forget_a_parents()
            self._owner = os.getpid()

    def fingerprint(self, signal: npt.ArrayLike, config: Any) -> npt.NDArray[np.float32]:
        """The module's fingerprint of ``signal``, its rows spread over the workers.

        The result is bit for bit ``_quorlen_core.fingerprint(signal, config)``,
        and a `~_quorlen_core.WSTConfig` gets its ``l1_norm_psi`` written as by that call.
        A 1-D signal, a signal NumPy cannot turn into float32, and a batch
        whose work would not pay for the processes are fingerprinted by one
        call in this process.

        Parameters
        ----------
        signal : array_like
            Rows of samples (2-D), converted to float32 as the module does.
        config : quorlen.Config or _quorlen_core.WSTConfig
            The scattering settings.

        Returns
        -------
        numpy.ndarray
            float32, of the signal's shape.

        Raises
        ------
        RuntimeError
            If a worker process died before it finished its rows; and the
            module's own errors, as one call raises them.

        Warns
        -----
        RuntimeWarning
            Once per call that would use the workers but runs in this
            process, which cannot start any (a daemonic process, or one
            forked without exec from a process that had started workers) or
            cannot share the rows with them: /dev/shm too small for the
            call's segment, read-only, unwritable or missing.
        """
        self._forget_a_parents_workers()

        wst = config.build() if isinstance(config, Config) else config
        if not isinstance(wst, _quorlen_core.WSTConfig):
            return _quorlen_core.fingerprint(signal, wst)  # the module's own TypeError
        try:
            rows = (
                signal
                if isinstance(signal, np.ndarray) and signal.dtype == np.float32
                else np.asarray(signal, dtype=np.float32)
            )
        except Exception:  # the module raises its own error for what NumPy cannot convert
            return _quorlen_core.fingerprint(signal, wst)
        threaded = gil_is_off()
        if threaded:
            minimum = MIN_WORK_FOR_THREADS
        else:
            minimum = MIN_WORK_FOR_KEPT_POOL if self._kept else MIN_WORK_FOR_NEW_POOL
        if (
            self.jobs == 1
            or rows.ndim != 2
            or rows.shape[0] < 2
            or rows.size == 0
            or _work(rows.shape[0], rows.shape[1], wst.depth) < minimum
        ):
            return _quorlen_core.fingerprint(rows, wst)
        layout = _Layout(rows.shape[0], rows.shape[1], self.jobs)
        if threaded:
            if self._threads is None:
                self._threads = cf.ThreadPoolExecutor(self.jobs, thread_name_prefix="quorlen-fingerprint")
            return fingerprint_in_threads(rows, wst, self._threads, layout.chunk_rows)
        # The segment first: it is what a full or unusable /dev/shm refuses,
        # and the reason then says how much was asked for.
        segment = self._segment.take(layout.segment_bytes)
        cannot = segment if isinstance(segment, str) else None
        if cannot is None and self._executor is None:
            cannot = why_no_workers()
        if cannot is not None:
            if not isinstance(segment, str):
                self._segment.give_back(segment, keep=False)
            warnings.warn(
                f"quorlen: the rows are fingerprinted in this process: {cannot}",
                RuntimeWarning,
                stacklevel=_callers_level(),
            )
            return _quorlen_core.fingerprint(rows, wst)
        assert not isinstance(segment, str)
        return self._spread(rows, wst, layout, segment)

    def _spread(
        self,
        rows: npt.NDArray[np.float32],
        wst: _quorlen_core.WSTConfig,
        layout: _Layout,
        segment: shared_memory.SharedMemory,
    ) -> npt.NDArray[np.float32]:
        count, samples = rows.shape
        slots, slot_bytes = layout.slots, layout.slot_bytes
        # Rows that `shared_rows` made are read by the workers where they are.
        in_place = where_shared(rows)
        results: Optional[ResultMemory] = None
        try:
            if self._kept:
                if self._results is None:
                    self._results = KeptResult()
                results = self._results.take(rows.nbytes)
            # The first row is done here, by the module itself, before
            # anything else: whatever it refuses is refused exactly as one
            # call would refuse it, and the caller's configuration is
            # written by that call.
            result = np.empty(rows.shape, np.float32) if results is None else results.array((count, samples))
            result[:1] = _quorlen_core.fingerprint(rows[:1], wst)
            executor = self._start()
        except BaseException:
            self._segment.give_back(segment, keep=False)
            if results is not None and self._results is not None:
                self._results.give_back(results, keep=False)
            raise
        # Results are copied out by a thread of their own (NumPy lets go of
        # the interpreter lock while it copies), so that this thread goes on
        # handing out rows meanwhile.
        copier = cf.ThreadPoolExecutor(1)
        in_flight: dict[cf.Future[None], tuple[int, int, int]] = {}
        copying: dict[cf.Future[None], int] = {}
        finished = False
        try:
            # Where the workers write the results into `results`, a slot's second half holds rows too.
            halves = 1 if results is not None else 2
            free = collections.deque(range(slots * (2 // halves)))
            chunks = collections.deque(layout.bounds)
            while chunks or in_flight or copying:
                while free and chunks:
                    slot, (start, stop) = free.popleft(), chunks.popleft()
                    offset = slot * halves * slot_bytes
                    rows_at = None if in_place is None else (in_place[0], in_place[1] + start * samples * FLOAT_BYTES)
                    if rows_at is None:
                        _copy_in(segment, offset, rows[start:stop])
                    # A Ctrl-C in the middle of a worker's start would break the pool.
                    with signals_held_back(signal.SIGINT):
                        chunk = (segment.name, offset, stop - start, samples, wst)
                        result_at = None if results is None else (results.name, start * samples * FLOAT_BYTES)
                        future = executor.submit(_fingerprint_chunk, *chunk, rows_at, result_at)
                        in_flight[future] = (slot, start, stop)
                done, _ = cf.wait(list(in_flight) + list(copying), return_when=cf.FIRST_COMPLETED)
                for future in done:
                    if future in copying:
                        future.result()
                        free.append(copying.pop(future))
                        continue
                    slot, first, stop = in_flight.pop(future)
                    error = future.exception()
                    if error is not None:
                        raise error
                    if results is not None:  # the worker wrote them where they belong
                        free.append(slot)
                    else:
                        copying[copier.submit(_copy_out, segment, slot * 2 * slot_bytes, result[first:stop])] = slot
            finished = True
            return result
        except BrokenProcessPool as error:
            self._executor = None
            raise RuntimeError("a fingerprint worker process died before it finished its rows") from error
        finally:
            if not finished or not self._kept:
                # The name goes first: whatever happens next, nothing is
                # left in /dev/shm. Workers that still map the segment keep
                # their mapping until they let it go.
                self._segment.unlink(segment)
            copier.shutdown(wait=True)
            if not finished and in_flight:
                # Stopped (Ctrl-C) or failed with chunks still in the
                # workers: waiting for them could take minutes at a great
                # depth, and their results are of no use. The workers are
                # killed at once; a kept pool starts new ones at its next call.
                # The chunks' futures are left to the executor, which fails
                # them: one cancelled from here while the executor fails the
                # rest would end its thread with InvalidStateError (3.11).
                if self._executor is executor:
                    self._executor = None
                kill_workers(executor)
            elif not self._kept or self._executor is None:
                self._stop(executor)
            self._segment.give_back(segment, keep=finished and self._kept)
            if results is not None and self._results is not None:
                self._results.give_back(results, keep=finished)

    def _start(self) -> cf.ProcessPoolExecutor:
        if self._executor is not None and not _all_alive(self._executor):
            # A worker that died while the pool was idle (killed, out of
            # memory) would fail the call: its fellows go too, and the call
            # has a new pool.
            stale, self._executor = self._executor, None
            kill_workers(stale)
        if self._executor is None:
            self._executor = cf.ProcessPoolExecutor(
                max_workers=self.jobs,
                mp_context=pool_context(["quorlen.arrays.parallel"]),
                initializer=_start_worker,
                initargs=(os.getpid(),),
            )
        return self._executor

    def _stop(self, executor: cf.ProcessPoolExecutor) -> None:
        if self._executor is executor:
            self._executor = None
        executor.shutdown(wait=True, cancel_futures=True)


def _callers_level() -> int:
    """The `stacklevel` of the first caller outside this package, counted
    from the function that calls this one: the line a warning names is the
    user's, whichever of the package's functions led here."""
    package = os.path.dirname(os.path.abspath(__file__))
    level, frame = 1, sys._getframe(1)
    while frame.f_back is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == package:
        level, frame = level + 1, frame.f_back
    return level


class _Layout:
    """How a batch of `count` rows of `samples` is cut into chunks, and the segment's slots."""

    def __init__(self, count: int, samples: int, jobs: int) -> None:
        remaining = count - 1  # the first row is done by the caller
        self.chunk_rows = max(1, min(CHUNK_SAMPLES // max(samples, 1), -(-remaining // (jobs * CHUNKS_PER_WORKER))))
        workers = min(jobs, -(-remaining // self.chunk_rows))
        self.slots = workers * SLOTS_PER_WORKER
        # A slot holds a chunk's rows and, beside them, its result.
        self.slot_bytes = self.chunk_rows * samples * FLOAT_BYTES
        self.segment_bytes = self.slots * 2 * self.slot_bytes
        self.bounds = _chunk_bounds(1, count, self.chunk_rows, workers)


def _chunk_bounds(first: int, count: int, chunk_rows: int, workers: int) -> list[tuple[int, int]]:
    """The chunks of rows `first` to `count`, in order: `chunk_rows` each, but
    for the last round of one chunk per worker, cut into halves."""
    half = max(1, chunk_rows // 2)
    tail = min(workers * chunk_rows, count - first)
    bounds = []
    start = first
    for stop_at, size in ((count - tail, chunk_rows), (count, half)):
        while start < stop_at:
            stop = min(start + size, stop_at)
            bounds.append((start, stop))
            start = stop
    return bounds


def _all_alive(executor: cf.ProcessPoolExecutor) -> bool:
    if getattr(executor, "_broken", False):
        return False
    # The executor has no public way to reach its processes before Python 3.14.
    processes: dict[int, Any] = getattr(executor, "_processes", None) or {}
    return all(process.is_alive() for process in processes.values())


def _copy_in(segment: shared_memory.SharedMemory, offset: int, rows: npt.NDArray[np.float32]) -> None:
    """Copy a chunk's `rows` into the first half of the slot at `offset`."""
    np.copyto(np.ndarray(rows.shape, np.float32, buffer=segment.buf, offset=offset), rows)


def _copy_out(segment: shared_memory.SharedMemory, offset: int, into: npt.NDArray[np.float32]) -> None:
    """Copy a slot's result (the second half of the slot at `offset`) into `into`."""
    count = into.size
    np.copyto(into, np.ndarray(into.shape, np.float32, buffer=segment.buf, offset=offset + count * FLOAT_BYTES))


def fingerprint_in_processes(signal: npt.ArrayLike, config: Any, jobs: int) -> npt.NDArray[np.float32]:
    """`FingerprintPool.fingerprint` in a pool that lives for this call only."""
    pool = FingerprintPool(jobs)
    pool._kept = False
    try:
        return pool.fingerprint(signal, config)
    finally:
        pool.close()
