"""Running file tasks on a Dask distributed cluster.

Workers may run in other folders or on other machines: every path sent to
them is absolute, and a worker that does not see an input or the output
folder at that path says so instead of writing somewhere else. URLs go to
them as they are, with the storage options, and each worker reads and
writes the store itself; only records come back.
"""

from __future__ import annotations

import collections
import contextlib
import importlib
import os
import pickle
import threading
import time
from typing import Any, Callable, Generator, Iterator, Optional, Sequence

from ..config import Config
from ..errors import ClusterUnavailable, MissingDependency, SchedulerLost, UsageError, WorkerRunsAnotherBuild
from ..store import urls
from ..version import __version__
from .manifest import text_after_path
from .tasks import Burst, FileTask, Record, failure
from .waits import WaitNotices
from .worker import process_file
from .worker_builds import refuse_another_version

__all__ = [
    "CONNECT_TIMEOUT",
    "WORKER_TIMEOUT",
    "absolute",
    "check_address",
    "connected",
    "dask_bursts",
    "groups_of",
    "run_on_dask",
    "wait_for_workers",
]

# Seconds to reach the scheduler, and to wait for its first worker. A
# scheduler can be up before its workers (a batch system starts them a
# moment later), so the second wait is the longer one.
CONNECT_TIMEOUT = 10.0
WORKER_TIMEOUT = 60.0
# Seconds between two "waiting for a worker" lines.
WAITING_NOTICE_PERIOD = 10.0
# While no result comes back: seconds between two looks for finished files,
# and between two questions to the scheduler whether any worker is left.
RESULT_POLL_PERIOD = 0.005
WORKERS_CHECK_PERIOD = 1.0

# Tasks handed to each worker thread ahead of time. More than for local
# processes: results come back over the network in batches, and a worker
# should not sit idle while its next file name is on its way.
IN_FLIGHT_PER_THREAD = 4
# Small files go to the workers in groups, one task each: every task costs
# the scheduler and the round trip to it about the same whatever its file,
# and for files of a few milliseconds that cost, not the workers, set the
# pace. A group holds at most this many files and bytes of input (a file
# whose size is not known goes alone), and is never so large that fewer
# than IN_FLIGHT_PER_THREAD groups per worker thread would be left. A task
# costs the caller's process (its client and a local scheduler) about
# 1.5 ms of CPU: in groups of 128, a file of a few milliseconds pays some
# 12 µs of it, where 32 left it 45 µs, the largest part of the caller's
# work on such a file.
GROUP_FILES = 128
GROUP_BYTES = 8 << 20

Say = Callable[[str], None]


def _distributed() -> Any:
    # distributed has no type information: everything taken from it is Any.
    try:
        return importlib.import_module("distributed")
    except ImportError as error:
        raise MissingDependency("running on a Dask cluster", "distributed", "dask") from error


def absolute(path: str) -> str:
    """`path` made absolute against this process's folder, its folders' symbolic links resolved.

    The last part is kept as it is when it names something other than a
    folder: a file named directly is fingerprinted under its own name, not
    under the name of the file a link points to.
    """
    joined = os.path.join(os.getcwd(), path)
    head, tail = os.path.split(joined)
    if not tail or tail in (".", "..") or os.path.isdir(joined):
        return os.path.realpath(joined)
    return os.path.join(os.path.realpath(head), tail)


def check_address(scheduler: str) -> None:
    """Raise `UsageError` unless `scheduler` is an address a Dask client can connect to."""
    distributed = _distributed()
    if not scheduler.strip():
        raise UsageError("the Dask scheduler address is empty; give one such as tcp://127.0.0.1:8786")
    try:
        distributed.comm.get_address_host_port(scheduler)
    except ValueError as error:
        raise UsageError(
            f"{scheduler!r} is not a Dask scheduler address such as tcp://127.0.0.1:8786 ({error})"
        ) from None


def wait_for_workers(client: Any, timeout: float, say: Say) -> None:
    """Return once the cluster of `client` has a worker; raise `ClusterUnavailable` after `timeout` seconds."""
    address = client.scheduler.address
    deadline = time.monotonic() + timeout
    while not _nthreads(client, address):
        left = deadline - time.monotonic()
        if left <= 0:
            raise ClusterUnavailable(f"no Dask worker joined the scheduler at {address} within {timeout:g} s")
        say(f"quorlen: waiting for a Dask worker to join the scheduler at {address} (giving up in {left:.0f} s)")
        try:
            client.wait_for_workers(1, timeout=min(left, WAITING_NOTICE_PERIOD))
        except TimeoutError:
            pass
        except OSError:  # distributed's CommClosedError: the connection to the scheduler is gone
            raise SchedulerLost(address) from None


def _nthreads(client: Any, address: str) -> Any:
    try:
        return client.nthreads()
    except TimeoutError:
        raise
    except OSError:
        raise SchedulerLost(address) from None


# Seconds given to distributed beyond its own connect timeout before the
# attempt is abandoned.
CONNECT_GRACE = 1.0


def _client(scheduler: str, timeout: float) -> Any:
    """A client of `scheduler`, or `ClusterUnavailable` within about `timeout` seconds."""
    distributed = _distributed()
    made: list[Any] = []
    done = threading.Event()

    def connect() -> None:
        try:
            # Not the default client: a caller's own clients stay as they were.
            made.append(distributed.Client(scheduler, timeout=timeout, set_as_default=False))
        except BaseException as error:  # handed over to the caller's thread
            made.append(error)
        finally:
            done.set()

    # distributed bounds the connection with its timeout, but not every
    # exchange after it: a server of another kind on that port can hold the
    # handshake for ever. The attempt runs on its own thread, so that giving
    # up on it never waits for it.
    threading.Thread(target=connect, name="quorlen-connect", daemon=True).start()
    unreachable = ClusterUnavailable(f"cannot reach the Dask scheduler at {scheduler} within {timeout:g} s")
    if not done.wait(timeout + CONNECT_GRACE):
        raise unreachable
    result = made[0]
    if isinstance(result, OSError):
        raise unreachable from None
    if isinstance(result, BaseException):
        raise result
    return result


@contextlib.contextmanager
def connected(scheduler: str, connect_timeout: float, worker_timeout: float, say: Say) -> Iterator[Any]:
    """A client of the scheduler at `scheduler` whose cluster has at least one worker, closed on leaving.

    Raises `UsageError` for an address that is not one, `ClusterUnavailable`
    when the scheduler does not answer within `connect_timeout` seconds or no
    worker joins it within `worker_timeout`, and `MissingDependency` without
    distributed.
    """
    check_address(scheduler)
    client = _client(scheduler, connect_timeout)
    try:
        wait_for_workers(client, worker_timeout, say)
        yield client
    finally:
        client.close()


def _worker_address(distributed: Any) -> str:
    try:
        return str(distributed.get_worker().address)
    except ValueError:  # not on a worker: a client running tasks in its own process
        return "here"


def process_on_worker(
    task: FileTask,
    out_dir: str,
    config: Config,
    storage_options: Optional[urls.StorageOptions] = None,
    caller_version: Optional[str] = None,
) -> Record:
    """`process_file` on a worker, once the worker has shown that it sees the paths the caller sees.

    A source or `out_dir` that is a URL is read or written through the
    store with `storage_options`, as given by the caller. A worker whose
    version is not `caller_version` raises `WorkerRunsAnotherBuild` first.
    """
    refuse_another_version(caller_version, lambda: _worker_address(_distributed()))
    # The caller made the output folder before sending any task. A worker
    # that does not see it would make one of its own, and the outputs would
    # land where the caller never looks.
    if not urls.is_url(out_dir) and not os.path.isdir(out_dir):
        where = _worker_address(_distributed())
        return failure(task, f"{task.source}: cannot write (no output folder {out_dir} on Dask worker {where})")
    if not urls.is_url(task.source) and not os.path.lexists(task.source):
        where = _worker_address(_distributed())
        return failure(task, f"{task.source}: unreadable (no such file on Dask worker {where})")
    return process_file(task, out_dir, config, storage_options)


def _error(future: Any, result: Any, scheduler: str) -> Optional[BaseException]:
    """What a finished task failed with, None when it did not; raises for what ends the run."""
    if future.status == "cancelled":
        # Nothing here cancels a task: the client cancels them all when its
        # scheduler's connection is lost, and the file did not fail.
        raise SchedulerLost(scheduler)
    if future.status != "error":
        return None
    # A worker that died, or could not unpickle or run the task.
    error: BaseException = result[1] if isinstance(result, tuple) else result
    if isinstance(error, WorkerRunsAnotherBuild):
        raise error  # the run stops: that worker's outputs could differ from the others'
    return error


def _next_batch(finished: Any, client: Any, worker_timeout: float, say: Say, notices: WaitNotices) -> list[Any]:
    """The futures finished since the last batch, at least one.

    Should every worker leave, the scheduler would hold the files in flight
    for ever: the wait for a worker to come back ends as the first one does.
    """
    quiet_since = time.monotonic()
    while True:
        batch: list[Any] = finished.next_batch(block=False)
        if batch:
            return batch
        if time.monotonic() - quiet_since >= WORKERS_CHECK_PERIOD:
            wait_for_workers(client, worker_timeout, say)
            notices.tick()
            quiet_since = time.monotonic()
        time.sleep(RESULT_POLL_PERIOD)


def _known_size(task: FileTask) -> Optional[int]:
    if task.stamp is not None and isinstance(task.stamp.get("source_size"), int):
        return int(task.stamp["source_size"])
    if urls.is_url(task.source):
        return None
    try:
        return os.stat(task.source).st_size
    except OSError:
        return None


def groups_of(tasks: Sequence[FileTask], threads: int) -> list[list[FileTask]]:
    """`tasks` in order, cut into groups of small files and single large ones."""
    most = max(1, min(GROUP_FILES, len(tasks) // max(1, threads * IN_FLIGHT_PER_THREAD)))
    groups: list[list[FileTask]] = []
    group: list[FileTask] = []
    held = 0
    for task in tasks:
        size = _known_size(task)
        if size is None or size > GROUP_BYTES or most == 1:
            if group:
                groups.append(group)
                group, held = [], 0
            groups.append([task])
            continue
        if len(group) == most or held + size > GROUP_BYTES:
            groups.append(group)
            group, held = [], 0
        group.append(task)
        held += size
    if group:
        groups.append(group)
    return groups


def packed(group: Sequence[FileTask]) -> bytes:
    """`group` as it travels to a worker: its tasks' fields, a tuple of each, pickled at once.

    Strings cost a fraction of what objects do to pickle and unpickle, done
    once by the caller and, with a local scheduler, twice more in the
    caller's process; and Dask looks inside a list it is handed, item by
    item, for futures, where it takes bytes as they are. Bytes are also
    what a worker of an earlier version can be handed and still refuse
    the run at its first file, as `process_on_worker` does, rather than
    fail to unpickle its task.
    """
    fields = (
        tuple(task.source for task in group),
        tuple(task.output for task in group),
        tuple(task.reading for task in group),
        tuple(task.stamp for task in group),
    )
    return pickle.dumps(fields, protocol=5)


def unpacked(group: bytes) -> list[FileTask]:
    """The tasks that `packed` made `group` of."""
    sources, outputs, readings, stamps = pickle.loads(group)
    return [
        FileTask(source, output, reading, stamp)
        for source, output, reading, stamp in zip(sources, outputs, readings, stamps)
    ]


def process_group_on_worker(group: bytes, work: Callable[..., Record], **given: Any) -> Burst:
    """`work` (`process_on_worker`) on each file of `group` (`packed`), on one worker.

    Each file's manifest line is made here, but for the path, which the
    caller may give back as the user wrote it: encoding a record is the
    largest part of the caller's work on a file that finished.
    """
    records = [work(task, **given) for task in unpacked(group)]
    return records, [text_after_path(record) if record.get("status") == "ok" else None for record in records]


def run_on_dask(
    tasks: Sequence[FileTask],
    out_dir: str,
    config: Config,
    client: Any,
    worker_timeout: float = WORKER_TIMEOUT,
    say: Say = lambda line: None,
    *,
    storage_options: Optional[urls.StorageOptions] = None,
) -> Generator[Record, None, None]:
    """Records of `tasks` run on the cluster of `client`, as they finish.

    Task sources and `out_dir` must be absolute paths or URLs: the workers'
    own folders are not the caller's. `storage_options` go to every worker
    (they are in the task graph: whoever can read it can read them), which
    reads and writes URLs with them. Raises `ClusterUnavailable` when the
    cluster has had no worker for `worker_timeout` seconds, telling `say`
    while it waits, and `SchedulerLost` when the scheduler goes away.
    """
    bursts = dask_bursts(tasks, out_dir, config, client, worker_timeout, say, storage_options=storage_options)
    with contextlib.closing(bursts):
        for records, _ in bursts:
            yield from records


def dask_bursts(
    tasks: Sequence[FileTask],
    out_dir: str,
    config: Config,
    client: Any,
    worker_timeout: float = WORKER_TIMEOUT,
    say: Say = lambda line: None,
    *,
    storage_options: Optional[urls.StorageOptions] = None,
) -> Generator[Burst, None, None]:
    """`run_on_dask`'s records, those of one finished group at a time, with their lines' texts.

    A group's records arrive together: the caller writes them to the
    manifest in one go, rather than paying a write for each file.
    """
    distributed = _distributed()
    threads = max(1, sum(client.nthreads().values()))
    window = threads * IN_FLIGHT_PER_THREAD
    groups = groups_of(tasks, threads)
    in_flight: dict[str, list[FileTask]] = {}
    notices = WaitNotices(say, out_dir)
    # Files whose worker died (or whose group failed) while they were in it.
    # Dask blames every task a dying worker held, and the file at fault may
    # have been another: each goes again, one at a time, so that a second
    # death is its own. Only then does it fail.
    suspects: collections.deque[FileTask] = collections.deque()
    suspect_key: Optional[str] = None

    def submit(batch: Sequence[list[FileTask]]) -> list[Any]:
        # pure=False: the same file twice is two runs, never a cached result.
        # The work is named here, where a test may have put its own.
        futures: list[Any] = client.map(
            process_group_on_worker,
            [packed(group) for group in batch],
            work=process_on_worker,
            out_dir=out_dir,
            config=config,
            storage_options=storage_options,
            caller_version=__version__,
            pure=False,
        )
        for future, group in zip(futures, batch):
            in_flight[future.key] = group
            notices.started(future.key, group[0].source)
        return futures

    # Results are gathered in the background and handed over in batches:
    # one round trip per finished file would cap the run at the speed of
    # the client's event loop, whatever the size of the cluster.
    # The client's own loop: left to itself, as_completed takes the
    # default client's, which need not be this one's (a caller may hold
    # another client), and then it waits forever.
    finished = distributed.as_completed(
        submit(groups[:window]), loop=client.loop, with_results=True, raise_errors=False
    )
    submitted = min(window, len(groups))
    scheduler = str(client.scheduler.address)
    while in_flight:
        try:
            batch_done = _next_batch(finished, client, worker_timeout, say, notices)
        except ClusterUnavailable:
            raise
        except Exception:  # distributed's CommClosedError, an OSError, a timeout of its own
            if client.status == "running":
                raise
            raise SchedulerLost(scheduler) from None
        for future, result in batch_done:
            group = in_flight.pop(future.key)
            notices.finished(future.key)
            was_suspect = future.key == suspect_key
            if was_suspect:
                suspect_key = None
            error = _error(future, result, scheduler)
            if error is None:
                yield result
            elif not was_suspect and (len(group) > 1 or type(error).__name__ == "KilledWorker"):
                suspects.extend(group)
            else:
                yield (
                    [failure(group[0], f"{group[0].source}: the worker failed ({type(error).__name__}: {error})")],
                    [None],
                )
            future.release()
        if suspects and suspect_key is None:
            (future,) = submit([[suspects.popleft()]])
            suspect_key = future.key
            finished.add(future)
        batch = groups[submitted : submitted + window - len(in_flight)]
        if batch:
            submitted += len(batch)
            finished.update(submit(batch))
