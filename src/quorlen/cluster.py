"""Running file tasks on a Dask distributed cluster."""
from __future__ import annotations

import importlib
from typing import Any, Generator, Optional, Sequence

from .config import Config
from .worker import FileTask, Record, failure, process_file

# Tasks handed to each worker thread ahead of time. More than for local
# processes: results come back over the network in batches, and a worker
# should not sit idle while its next file name is on its way.
IN_FLIGHT_PER_THREAD = 4


def _record(task: FileTask, future: Any, result: Any) -> Record:
    if future.status == "error":        # a worker that died, or could not unpickle the task
        error = result[1] if isinstance(result, tuple) else result
        return failure(task, f"{task.source}: the worker failed ({type(error).__name__}: {error})")
    record: Record = result
    return record


def run_on_dask(tasks: Sequence[FileTask], out_dir: str, config: Config,
                client: Any, scheduler: Optional[str]) -> Generator[Record, None, None]:
    """Records of `tasks` run on the cluster of `client` (or of a client made for `scheduler`), as they finish."""
    # distributed has no type information: everything taken from it is Any.
    distributed: Any = importlib.import_module("distributed")
    own_client = client is None
    if own_client:
        client = distributed.Client(scheduler)
    try:
        window = max(1, sum(client.nthreads().values())) * IN_FLIGHT_PER_THREAD
        in_flight: dict[str, FileTask] = {}

        def submit(batch: Sequence[FileTask]) -> list[Any]:
            # pure=False: the same file twice is two runs, never a cached result.
            futures: list[Any] = client.map(process_file, batch, out_dir=out_dir, config=config, pure=False)
            for future, task in zip(futures, batch):
                in_flight[future.key] = task
            return futures

        # Results are gathered in the background and handed over in batches:
        # one round trip per finished file would cap the run at the speed of
        # the client's event loop, whatever the size of the cluster.
        # The client's own loop: left to itself, as_completed takes the
        # default client's, which need not be this one's (a caller may hold
        # another client), and then it waits forever.
        finished = distributed.as_completed(submit(tasks[:window]), loop=client.loop, with_results=True,
                                            raise_errors=False)
        submitted = min(window, len(tasks))
        while in_flight:
            for future, result in finished.next_batch(block=True):
                yield _record(in_flight.pop(future.key), future, result)
                future.release()
            batch = tasks[submitted:submitted + window - len(in_flight)]
            if batch:
                submitted += len(batch)
                finished.update(submit(batch))
    finally:
        if own_client:
            client.close()
