"""Errors the package raises for a person to read, each worded once.

`quorlen.cli.command.worded` maps them, and the few standard errors the command expects,
to one line and an exit code, so that the same cause reads the same
everywhere.
"""

from __future__ import annotations

from typing import Any

__all__ = [
    "CannotWrite",
    "CannotWriteManifest",
    "ClusterUnavailable",
    "FolderInUse",
    "MissingDependency",
    "SchedulerLost",
    "UsageError",
    "WorkerRunsAnotherBuild",
    "WorkersCannotReachStore",
    "WorkersDoNotShareFiles",
    "error_text",
    "reason",
]


def error_text(error: BaseException) -> str:
    """What `error` says, on one line (its class name when it says nothing): for a message that quotes it."""
    return " ".join(str(error).split()) or type(error).__name__


def reason(error: OSError) -> str:
    """The cause of an OS error in the words the package uses for it everywhere, lower case."""
    if isinstance(error, FileNotFoundError):
        # "or directory" tells a person nothing the path does not already say.
        return "no such file"
    text = error.strerror or str(error) or type(error).__name__
    return text[0].lower() + text[1:]


class MissingDependency(ImportError):
    """An optional extra that the requested work needs is not installed."""

    def __init__(self, task: str, package: str, extra: str) -> None:
        super().__init__(f"{task} needs {package}: pip install 'quorlen-core[{extra}]'")
        self.package = package
        self.extra = extra


class UsageError(Exception):
    """A request that cannot be carried out as asked (the command's exit code 2)."""


class ClusterUnavailable(UsageError):
    """The Dask scheduler cannot be reached, or no worker joins it in time."""


class SchedulerLost(Exception):
    """The Dask scheduler went away during the run: no file is known to have failed (the command's exit code 3)."""

    def __init__(self, address: str) -> None:
        super().__init__(
            f"the Dask scheduler at {address} went away during the run; finished files are kept, "
            "run the same command again to complete"
        )
        self.address = address


class WorkersDoNotShareFiles(UsageError):
    """Some Dask worker does not see the caller's local inputs or output folder."""

    def __init__(self, misses: dict[str, str]) -> None:
        workers = sorted(misses)
        who = f"Dask worker {workers[0]}" if len(workers) == 1 else "Dask workers " + ", ".join(workers)
        verb = "does" if len(workers) == 1 else "do"
        super().__init__(
            f"{who} {verb} not see this machine's files ({misses[workers[0]]}): local paths need a file system "
            "that every worker shares at the same paths; give URLs (s3://bucket/prefix/) instead"
        )
        self.misses = misses


class WorkersCannotReachStore(UsageError):
    """Some Dask worker cannot reach a store of the run, which the caller reaches."""

    def __init__(self, misses: dict[str, str]) -> None:
        workers = sorted(misses)
        who = f"Dask worker {workers[0]}" if len(workers) == 1 else "Dask workers " + ", ".join(workers)
        super().__init__(
            f"{who} cannot use the store as this process can ({misses[workers[0]]}): every worker needs the "
            "store's credentials, in its environment, a profile or --storage-option"
        )
        self.misses = misses


class WorkerRunsAnotherBuild(UsageError):
    """A Dask worker runs another version of quorlen than the caller: its outputs could differ."""

    def __init__(self, worker: str, theirs: str, ours: str) -> None:
        super().__init__(
            f"Dask worker {worker} runs quorlen {theirs}, this process {ours}: every worker must run the same "
            "version, or the outputs could differ from one file to the next"
        )
        self.worker, self.theirs, self.ours = worker, theirs, ours

    def __reduce__(self) -> tuple[Any, tuple[str, str, str]]:
        # Raised on a worker and pickled back to the caller.
        return (type(self), (self.worker, self.theirs, self.ours))


class CannotWrite(Exception):
    """An output of the command (not of a corpus run) could not be written."""

    def __init__(self, path: str, error: OSError) -> None:
        super().__init__(f"{path}: cannot write ({reason(error)})")


class CannotWriteManifest(Exception):
    """The run's manifest could not be written: the run cannot record its work, so it stops."""

    def __init__(self, path: str, error: OSError) -> None:
        super().__init__(f"cannot write the manifest {path} ({reason(error)})")


class FolderInUse(UsageError):
    """Another run holds the output folder's lock."""

    def __init__(self, folder: str, pid: int | None) -> None:
        holder = f"pid {pid}" if pid is not None else "pid unknown"
        super().__init__(f"{folder} is in use by another run ({holder})")
        self.pid = pid
