"""Fingerprinting many files: in this process, in worker processes, or on a Dask cluster.

Every call of the module holds the interpreter lock, so threads would give
nothing: parallel work means processes. Each worker reads its own files and
writes its own outputs; only file names go out and small records come back,
and at most a few files per worker are in flight at any time, so memory is
bounded by the files being worked on, not by the size of the corpus.

Inputs and the output folder may be URLs of a store (`quorlen.store`): the
stores are asked once before anything else, so that a wrong endpoint or
missing credentials stop the run in seconds with one line.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import os
import warnings
from typing import Any, Callable, Generator, Iterable, Optional, Sequence, Union

import _quorlen_core

from ..config import Config, as_config
from ..cores import EVERY_CORE, check_jobs, usable_cores
from ..errors import reason
from ..read_options import ReadOptions
from ..store import access, urls
from ..workers.process_start import why_no_workers
from . import manifest_parts
from . import progress as progress_display
from .cluster import CONNECT_TIMEOUT, WORKER_TIMEOUT, absolute, connected, dask_bursts, wait_for_workers
from .destinations import Destination, destination
from .discovery import Inputs, discover, input_paths
from .manifest import already_done, line_with_path, made_from_another_source
from .output_paths import UNSAFE_NAME
from .processes import Work, run_in_processes
from .request import RunRequest
from .sharing import check_workers_reach, check_workers_see
from .tasks import Burst, FileTask, Record
from .worker import process_file
from .worker_builds import check_worker_builds

__all__ = ["RunSummary", "run_corpus"]


@dataclasses.dataclass
class RunSummary:
    """What a run did: files written, already done, failed, and what the scans ignored.

    The words are those of the command's summary line and of its ``--json``
    summary: ``written``, ``already_done``, ``failed``, ``ignored``.

    Attributes
    ----------
    manifest : str
        The run's manifest: ``manifest.jsonl`` in the output folder, or
        this run's part, ``manifest/<run-id>.jsonl`` below a store's prefix.
    written : int
        Files fingerprinted by this run.
    already_done : int
        Files an earlier run finished, left as they were.
    errors : list of str
        One line per failure: the file (or input) and the cause.
    ignored : dict of str to int
        What the folder scans passed over on purpose, counted by reason
        (files not audio by their extension, symlinked folders).
    stale : list of str
        Outputs of files that failed in this run, made by an earlier run
        from an earlier version of the file, and still there (without
        ``remove_stale``).

    Examples
    --------
    See `run_corpus`, which returns one.
    """

    manifest: str
    written: int = 0
    already_done: int = 0
    errors: list[str] = dataclasses.field(default_factory=list)
    ignored: dict[str, int] = dataclasses.field(default_factory=dict)
    stale: list[str] = dataclasses.field(default_factory=list)

    @property
    def ok(self) -> bool:
        """Whether nothing failed."""
        return not self.errors

    @property
    def failed(self) -> int:
        """Failures, one per line of `errors`."""
        return len(self.errors)

    @property
    def skipped(self) -> int:
        """The old name of `already_done`, deprecated; reading or setting it warns with `DeprecationWarning`.

        The name went because ``--json`` used ``skipped`` for what is
        `ignored`.
        """
        warnings.warn(_SKIPPED_IS_ALREADY_DONE, DeprecationWarning, stacklevel=2)
        return self.already_done

    @skipped.setter
    def skipped(self, count: int) -> None:
        warnings.warn(_SKIPPED_IS_ALREADY_DONE, DeprecationWarning, stacklevel=2)
        self.already_done = count


_SKIPPED_IS_ALREADY_DONE = (
    "RunSummary.skipped is now RunSummary.already_done, the word of the summary line and of --json; "
    "what the scans passed over is RunSummary.ignored"
)


def _path_text(path: object, what: str) -> str:
    if not isinstance(path, str):
        raise TypeError(f"{what} must be str or os.PathLike paths, not {type(path).__name__} {path!r}")
    return path


def _run_inline(tasks: Sequence[FileTask], out_dir: str, config: Config, work: Work) -> Generator[Record, None, None]:
    for task in tasks:
        yield work(task, out_dir, config)


def _one_by_one(records: Generator[Record, None, None]) -> Generator[Burst, None, None]:
    """`records` as bursts of one: a local worker's files finish one at a time."""
    with contextlib.closing(records):
        for record in records:
            yield [record], [None]


def _is_store(path: str) -> bool:
    return urls.local_path(path) is None


def _listed_at(url: str) -> str:
    """The prefix whose listing shows that `url` can be read: itself, or the folder of an object's key."""
    if url.endswith("/"):
        return url
    head = url.rsplit("/", 1)[0]
    return head if "://" in head and head.split("://", 1)[1] else url


def _store_probes(inputs: Sequence[str], out: str) -> list[tuple[str, bool]]:
    """The store URLs asked once before any work, each with whether the run writes there."""
    probes = [(out, True)] if _is_store(out) else []
    for path in inputs:
        # A web server's "listing" of a file would fetch the whole of it.
        if not _is_store(path) or urls.scheme_of(path) in urls.READ_ONLY_SCHEMES:
            continue
        prefix = _listed_at(path)
        if (prefix, False) not in probes:
            probes.append((prefix, False))
    return probes


def _check_stores(inputs: Sequence[str], out: str, options: Optional[urls.StorageOptions]) -> None:
    """One request of the output's store and of each input prefix's, before any work.

    Raises
    ------
    quorlen.store.urls.StorageError
        One line, without secrets: a store that cannot be reached, refuses
        the credentials (or has none), or is read-only for the output.
    """
    for url, writable in _store_probes(inputs, out):
        access.check_reachable(url, options, writable=writable)


def run_corpus(
    inputs: Inputs,
    out_dir: str | os.PathLike[str],
    config: Config | _quorlen_core.WSTConfig = Config(),
    *,
    jobs: Optional[int] = EVERY_CORE,
    client: Any = None,
    scheduler: Optional[str] = None,
    progress: Union[bool, progress_display.Progress, None] = None,
    on_record: Optional[Callable[[Record], None]] = None,
    reading: ReadOptions = ReadOptions(),
    extensions: Optional[Iterable[str]] = None,
    follow_links: bool = False,
    connect_timeout: float = CONNECT_TIMEOUT,
    worker_timeout: float = WORKER_TIMEOUT,
    storage_options: Optional[urls.StorageOptions] = None,
    remove_stale: bool = False,
) -> RunSummary:
    """Fingerprint every audio file of ``inputs`` into ``out_dir``, with its manifest.

    ``jobs`` worker processes (default, -1, and at most: the usable cores,
    and no more than there are files; 1 or None works in this process,
    as does a daemonic process, with a warning), or the Dask
    cluster of ``client`` or at the ``scheduler`` address. Files finished by an
    earlier run with the same configuration, and unchanged since, are
    already done and left as they are. Bad files do not stop the run: they
    are reported in the summary and in the manifest. A file that fails whose
    output an earlier run made (from an earlier version of it) has that
    output named in its error and in `RunSummary.stale`; ``remove_stale``
    removes such outputs.

    The run holds a lock on ``out_dir`` throughout: a second run on the same
    folder raises `quorlen.errors.FolderInUse` at once. An interrupt
    (KeyboardInterrupt) stops the worker processes at once; the temporaries
    of the files in flight are removed, and the finished ones are kept with
    their manifest lines, so that the same call completes the run.

    On Dask, nothing is made under ``out_dir`` before the scheduler answers
    (within ``connect_timeout`` seconds) and has a worker (within
    ``worker_timeout``, also the longest wait should every worker leave).
    Local inputs and a local ``out_dir`` go to the workers as absolute
    paths, which they must see as the caller does: each worker is asked
    first, and a run whose workers do not see them is refused before any
    work.

    ``inputs`` is one path (a str or PathLike) or several. ``reading`` says how
    samples are taken (mixed, resampled, cut; by default as stored), and is
    part of what makes a file done. Folder scans take every extension the
    installed libsndfile reads, or those of ``extensions``, and enter
    symlinked folders only with ``follow_links``.

    Inputs and ``out_dir`` may be URLs of a store (``s3://``, ``gs://``, ...;
    ``http(s)://`` for single input files only), reached with
    ``storage_options``: a prefix is scanned like a folder, each output is
    written whole in one request, each run writes its own manifest part,
    ``manifest/<run-id>.jsonl``, the lock is an object created only if
    absent, and an object counts as unchanged while its size and the
    store's etag (or version) are. Every store is asked once before any
    work or any Dask connection. On Dask, URLs and ``storage_options`` go to
    the workers, which read and write the store themselves.

    Parameters
    ----------
    inputs : str or os.PathLike or iterable
        Audio files and folders (searched recursively); a single path is
        one input.
    out_dir : str or os.PathLike
        The output folder, made if missing; each file's fingerprint goes to
        ``<its path relative to its input folder>.npy`` there.
    config : Config or _quorlen_core.WSTConfig
        The scattering settings.
    jobs : int or None
        Worker processes: at least 1, or -1 for every usable core
        (`quorlen.usable_cores`, the default); None is 1.
    client : distributed.Client, optional
        A Dask client whose cluster does the work.
    scheduler : str, optional
        The address of a Dask scheduler to connect to instead.
    progress : bool, optional
        True shows a bar on standard error (tqdm.auto's: a widget in a
        notebook); without tqdm installed, a line every 5 seconds instead.
        Nothing by default, or for False. A display of
        ``quorlen.runs.progress`` (what the command uses) is used as given.
    on_record : callable, optional
        Called with each file's manifest record as it is written.
    reading : quorlen.ReadOptions
        How samples are taken (mixed, resampled, cut); by default as stored.
    extensions : iterable of str, optional
        The extensions folder scans take; by default every one the
        installed libsndfile reads.
    follow_links : bool
        Whether folder scans enter symlinked folders.
    connect_timeout : float
        Seconds to wait for the Dask scheduler to answer.
    worker_timeout : float
        Seconds to wait for the Dask cluster to have a worker.
    storage_options : dict, optional
        Options for fsspec for every URL of the run (``endpoint_url``,
        ``key``, ``anon``, ...); see `quorlen.store.access.parse_storage_options`.
    remove_stale : bool
        Whether the outputs of earlier versions of files that now fail are
        removed; by default they are kept and reported.

    Returns
    -------
    RunSummary
        Files written and already done, one line per failure, and what the
        folder scans ignored.

    Raises
    ------
    TypeError
        Before anything is made: for a ``config`` that is neither a `Config`
        nor a `~_quorlen_core.WSTConfig`, a ``jobs`` that is not an integer, or a path given
        as bytes.
    ValueError
        If ``jobs`` is 0, or negative other than -1.
    quorlen.errors.ClusterUnavailable
        When the cluster cannot be reached or has no worker in time (a
        `~quorlen.errors.UsageError`, as is a ``scheduler`` that is not an address).
    quorlen.errors.SchedulerLost
        When the scheduler goes away during the run; the manifest then
        holds the files finished before.
    MissingDependency
        For Dask without distributed installed.
    quorlen.errors.WorkersDoNotShareFiles
        When a Dask worker does not see the output folder or an input at
        the caller's path (a `~quorlen.errors.UsageError`).
    quorlen.errors.FolderInUse
        When another run holds ``out_dir``.
    quorlen.store.urls.StorageError
        When a store cannot be reached or written, or another run holds the
        lock of a store's ``out_dir`` (a `~quorlen.errors.UsageError`).
    quorlen.errors.CannotWriteManifest
        When the manifest cannot be written.
    OSError
        If ``out_dir`` cannot be made.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np, soundfile
    >>> import quorlen
    >>> tone = np.sin(np.arange(4000, dtype=np.float32) / 5)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     music, prints = os.path.join(folder, "music"), os.path.join(folder, "prints")
    ...     os.mkdir(music)
    ...     for name in ("a.wav", "b.flac"):
    ...         soundfile.write(os.path.join(music, name), tone, 8000)
    ...     first = quorlen.run_corpus([music], prints, quorlen.Config(6, 8, 2), jobs=1)
    ...     again = quorlen.run_corpus([music], prints, quorlen.Config(6, 8, 2), jobs=1)
    ...     outputs = sorted(os.listdir(prints))
    >>> first.written, first.already_done, first.ok
    (2, 0, True)
    >>> again.written, again.already_done
    (0, 2)
    >>> outputs         # the lock file is the run's guard against a second run at once
    ['.quorlen.lock', 'a.wav.npy', 'b.flac.npy', 'manifest.jsonl']
    """
    # Every argument is checked before anything is made: a bad one would
    # otherwise fail each file in the manifest, or half a run.
    settings = as_config(config)
    jobs = check_jobs(jobs)
    out = _path_text(os.fspath(out_dir), "out_dir")
    show = progress_display.for_python(progress)
    listed = [inputs] if isinstance(inputs, (bytes, bytearray)) else input_paths(inputs)
    given = [_path_text(p, "inputs") for p in listed]
    # Before anything could print, log or store them.
    for path in [*given, out]:
        urls.refuse_credentials(path, storage_options)
    # file:// URLs name local files, and are treated as such from here on.
    paths = [urls.local_path(path) or path for path in given]
    out = urls.local_path(out) or out
    _check_stores(paths, out, storage_options)
    request = RunRequest(
        inputs=tuple(paths),
        out=out,
        config=settings,
        reading=reading,
        storage_options=storage_options,
        jobs=jobs,
        extensions=extensions,
        follow_links=follow_links,
        worker_timeout=worker_timeout,
        remove_stale=remove_stale,
        show=show,
        on_record=on_record,
    )
    if client is None and scheduler is not None:
        # The cluster is reached before anything is made under out_dir: a
        # wrong address or an empty cluster leaves nothing behind.
        with connected(scheduler, connect_timeout, worker_timeout, show.message) as own:
            return _run_on(request, own)
    return _run_on(request, client)


def _run_on(request: RunRequest, client: Any) -> RunSummary:
    as_given = _same_text
    if client is not None:
        wait_for_workers(client, request.worker_timeout, request.show.message)
        # The workers' working folders are not this one's; URLs are the same everywhere.
        given = request.inputs
        paths = tuple(path if _is_store(path) else absolute(path) for path in given)
        as_given = functools.partial(_as_given, sorted(zip(paths, given), key=lambda pair: -len(pair[0])))
        out = request.out if _is_store(request.out) else os.path.realpath(request.out)
        request = dataclasses.replace(request, inputs=paths, out=out)
        check_worker_builds(client, request.show.message)
        check_workers_reach(client, _store_probes(paths, out), request.storage_options)
        check_workers_see(client, None if _is_store(out) else out, [path for path in paths if not _is_store(path)])
    place = destination(request.out, manifest_parts.new_run_id(), request.storage_options)
    with place.held(request.show.message):
        return _run_locked(request, place, client, as_given)


def _same_text(text: str) -> str:
    return text


def _as_given(pairs: Sequence[tuple[str, str]], text: str) -> str:
    """`text` (a path, or a line that starts with one) with an input's absolute form turned back into the user's."""
    for whole, given in pairs:
        rest = text[len(whole) :]
        if whole != given and text.startswith(whole) and (not rest or rest[0] in "/:"):
            return os.path.join(given, rest[1:]) if rest.startswith("/") else given + rest
    return text


def _run_locked(request: RunRequest, place: Destination, client: Any, as_given: Callable[[str], str]) -> RunSummary:
    show, out, config, storage_options = request.show, request.out, request.config, request.storage_options
    summary = RunSummary(place.manifest)

    shown = urls.shown

    found = discover(
        list(request.inputs),
        extensions=request.extensions,
        follow_links=request.follow_links,
        reading=request.reading,
        storage_options=storage_options,
    )
    summary.ignored = dict(found.ignored)
    # Proved before anything is written or removed: no output may land
    # outside the output folder, through a link in its tree either.
    unsafe = {task.output: why for task in found.tasks if (why := place.unsafe(task.output)) is not None}
    if unsafe:
        for task in found.tasks:
            if task.output in unsafe:
                found.problems.append(f"{shown(task.source)}: {UNSAFE_NAME} ({unsafe[task.output]})")
        found.tasks = [task for task in found.tasks if task.output not in unsafe]
    # Only this run's own files: anything else in the folder, inputs included, is left alone.
    place.remove_leftovers(found.tasks)
    for problem in found.problems:
        summary.errors.append(shown(as_given(problem)))
        show.message(f"error: {summary.errors[-1]}")
    finished = place.read_manifest(show.message)
    todo = [
        t
        for t in found.tasks
        if not already_done(t, finished.get(t.output), out, config, output_exists=place.exists, options=storage_options)
    ]
    summary.already_done = len(found.tasks) - len(todo)
    replacing = _other_sources(todo, finished, place)
    for task in todo:
        if task.output in replacing:
            show.message(
                shown(
                    f"warning: {place.display(task.output)} was made from "
                    f"{replacing[task.output]}; it is overwritten with that of {task.source}"
                )
            )

    # The storage options go with each task only when there are some: a
    # run of local files hands the workers exactly what it always did.
    work: Work = (
        process_file if storage_options is None else functools.partial(process_file, storage_options=storage_options)
    )
    bursts: Generator[Burst, None, None]
    if client is not None:
        bursts = dask_bursts(
            todo, out, config, client, request.worker_timeout, show.message, storage_options=storage_options
        )
    else:
        # Every call holds a core from start to end: more processes than
        # cores, or than files, would only cost memory and start-up time.
        workers = min(request.jobs or 1, usable_cores(), max(len(todo), 1))
        cannot = why_no_workers() if workers > 1 else None
        if cannot is not None:
            warnings.warn(
                f"quorlen: the files are fingerprinted in this process: {cannot}", RuntimeWarning, stacklevel=1
            )
            workers = 1
        records = (
            _run_inline(todo, out, config, work)
            if workers == 1
            else run_in_processes(todo, out, config, workers, work, show.message)
        )
        bursts = _one_by_one(records)

    # The errors in the order of the inputs, whatever order the files finish in.
    place_of = {task.source: at for at, task in enumerate(found.tasks)}
    failures: list[tuple[int, str]] = []
    show.start(len(todo))
    # Only a store's input gives sources that are URLs.
    any_url = any(urls.is_url(path) for path in request.inputs)
    try:
        with place.writer() as manifest, contextlib.closing(bursts):
            for burst, after_paths in bursts:
                # Each line of the burst is on disk before any of its files counts as done.
                noted: list[tuple[int, bool, str]] = []
                texts: list[Optional[str]] = []
                for record, after_path in zip(burst, after_paths):
                    input_order = place_of.get(record["path"], len(place_of))
                    failed = record["status"] != "ok"
                    if not failed and record["output"] in replacing:
                        record["replaced"] = replacing[record["output"]]
                    if any_url and urls.is_url(record["path"]):
                        # True paths, which a resume compares: only a web URL's
                        # secret query values (a signature) are left out.
                        for key in ("path", "source", "error", "replaced"):
                            if isinstance(record.get(key), str):
                                record[key] = shown(record[key])
                    record["path"] = as_given(record["path"])
                    # A worker's text holds the rest of an ok line of a local file as it stands here.
                    texts.append(
                        None
                        if after_path is None or failed or any_url
                        else line_with_path(record["path"], after_path, record.get("replaced"))
                    )
                    line = ""
                    if failed:
                        record["error"] = as_given(record["error"])
                        line = shown(record["error"])
                        if _is_stale(record["output"], finished.get(record["output"]), place):
                            line += _stale_noted(record, place, summary, request.remove_stale)
                    noted.append((input_order, failed, line))
                manifest.append_all(burst, texts)
                for record, (input_order, failed, line) in zip(burst, noted):
                    if failed:
                        failures.append((input_order, line))
                        show.message(f"error: {line}")
                    else:
                        summary.written += 1
                    show.advance(failed)
                    if request.on_record is not None:
                        request.on_record(record)
    finally:
        show.close()
        # With every worker of this run gone (finished, or killed when the run
        # was stopped), what is left of a file in flight or of a worker that
        # died and whose file went to another is only a temporary.
        place.remove_leftovers(todo)
    summary.errors.extend(line for _, line in sorted(failures, key=lambda failure: failure[0]))
    return summary


def _is_stale(output: str, earlier: Optional[Record], place: Destination) -> bool:
    """Whether a file that failed left an output that an earlier run made from an earlier version of it."""
    made_by_a_run = earlier is not None and (earlier.get("status") == "ok" or earlier.get("stale") is True)
    return made_by_a_run and place.exists(output)


def _stale_noted(record: Record, place: Destination, summary: RunSummary, remove: bool) -> str:
    """What the error line adds about the stale output of `record`, which is removed or kept as asked.

    A kept one is marked in the record, so that the next run still knows
    whose it is once the manifest's latest line for it is an error.
    """
    shown = place.display(record["output"])
    if remove:
        try:
            place.remove(record["output"])
            return f"; the output of an earlier version, {shown}, was removed"
        except Exception as error:  # OSError locally; a store raises its own
            why = reason(error) if isinstance(error, OSError) else type(error).__name__
            kept = f"; an output of an earlier version remains: {shown} (it could not be removed: {why})"
    else:
        kept = f"; an output of an earlier version remains: {shown} (--remove-stale removes it)"
    record["stale"] = True
    summary.stale.append(shown)
    return kept


def _other_sources(todo: Sequence[FileTask], finished: dict[str, Record], place: Destination) -> dict[str, str]:
    """The outputs that `todo` would overwrite, each with the other file it was made from."""
    replacing = {}
    for task in todo:
        made_from = made_from_another_source(task, finished.get(task.output))
        if made_from is not None and place.exists(task.output):
            replacing[task.output] = made_from
    return replacing
