"""Fingerprinting many files: in this process, in worker processes, or on a Dask cluster.

Every call of the module holds the interpreter lock, so threads would give
nothing: parallel work means processes. Each worker reads its own files and
writes its own outputs; only file names go out and small records come back,
and at most a few files per worker are in flight at any time, so memory is
bounded by the files being worked on, not by the size of the corpus.
"""
from __future__ import annotations

import contextlib
import dataclasses
import os
from typing import Any, Callable, Generator, Iterable, Optional, Sequence

from . import progress as progress_display
from .config import Config
from .cluster import run_on_dask
from .discovery import discover
from .manifest import MANIFEST_NAME, ManifestWriter, read_manifest
from .processes import run_in_processes
from .worker import TEMP_PREFIX, FileTask, Record, process_file, source_stamp

def usable_cores() -> int:
    """The cores this process may run on (an affinity mask or container limit can be below the machine's)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


@dataclasses.dataclass
class RunSummary:
    """What a run did: files written, files left as they were, and the failures, one line each."""

    manifest: str
    written: int = 0
    skipped: int = 0
    errors: list[str] = dataclasses.field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.errors


def _already_done(task: FileTask, record: Optional[Record], out_dir: str, config: Config) -> bool:
    if record is None or record.get("status") != "ok" or record.get("config") != config.as_dict():
        return False
    try:
        stamp = source_stamp(task.source)
    except OSError:
        return False
    if any(record.get(key) != value for key, value in stamp.items()):
        return False
    return os.path.isfile(os.path.join(out_dir, task.output))


def _remove_leftovers(out_dir: str) -> None:
    """Temporary outputs of a run that was killed; finished outputs were renamed and are kept."""
    for here, _, files in os.walk(out_dir):
        for name in files:
            if name.startswith(TEMP_PREFIX):
                try:
                    os.unlink(os.path.join(here, name))
                except OSError:
                    pass


def _run_inline(tasks: Sequence[FileTask], out_dir: str, config: Config) -> Generator[Record, None, None]:
    for task in tasks:
        yield process_file(task, out_dir, config)


def run_corpus(
    inputs: Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    config: Config = Config(),
    *,
    jobs: Optional[int] = None,
    client: Any = None,
    scheduler: Optional[str] = None,
    progress: Optional[progress_display.Progress] = None,
    on_record: Optional[Callable[[Record], None]] = None,
) -> RunSummary:
    """Fingerprint every audio file of `inputs` into `out_dir`, with its manifest.

    `jobs` worker processes (default: the usable cores; 1 works in this
    process), or the Dask cluster of `client` or at the `scheduler` address;
    Dask workers must see the inputs and `out_dir` at the same paths. Files
    finished by an earlier run with the same configuration, and unchanged
    since, are skipped. Bad files do not stop the run: they are reported in
    the summary and in the manifest.
    """
    out = os.fspath(out_dir)
    if jobs is not None and jobs < 1:
        raise ValueError(f"jobs must be at least 1 (got {jobs})")
    os.makedirs(out, exist_ok=True)
    _remove_leftovers(out)
    manifest_path = os.path.join(out, MANIFEST_NAME)
    summary = RunSummary(manifest_path)
    show = progress if progress is not None else progress_display.Hidden()

    found = discover(inputs)
    for problem in found.problems:
        summary.errors.append(problem)
        show.message(f"error: {problem}")
    finished = read_manifest(manifest_path)
    todo = [t for t in found.tasks if not _already_done(t, finished.get(t.output), out, config)]
    summary.skipped = len(found.tasks) - len(todo)

    if client is not None or scheduler is not None:
        records = run_on_dask(todo, out, config, client, scheduler)
    else:
        workers = min(jobs or usable_cores(), max(len(todo), 1))
        records = (_run_inline(todo, out, config) if workers == 1
                   else run_in_processes(todo, out, config, workers, process_file))

    show.start(len(todo))
    try:
        with ManifestWriter(manifest_path) as manifest, contextlib.closing(records):
            for record in records:
                manifest.append(record)
                failed = record["status"] != "ok"
                if failed:
                    summary.errors.append(record["error"])
                    show.message(f"error: {record['error']}")
                else:
                    summary.written += 1
                show.advance(failed)
                if on_record is not None:
                    on_record(record)
    finally:
        show.close()
    return summary
