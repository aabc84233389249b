"""One run as it was asked for: every argument of `run_corpus`, checked, in one frozen record.

`run_corpus` makes it once, before anything is made or reached, and hands
it down; the steps of a run read what they need from it, so that an
option is added in one place and followed from there by reader and tools.
"""

from __future__ import annotations

import dataclasses
from typing import Callable, Iterable, Optional

from ..config import Config
from ..read_options import ReadOptions
from ..store.urls import StorageOptions
from .progress import Progress
from .tasks import Record

__all__ = ["RunRequest"]


@dataclasses.dataclass(frozen=True)
class RunRequest:
    """What a run was asked to do, with its paths as the run uses them.

    ``inputs`` and ``out`` are text paths with ``file://`` URLs turned into
    local paths; a run on Dask replaces them (`dataclasses.replace`) with
    the absolute forms its workers read. ``jobs`` is checked
    (`quorlen.cores.check_jobs`); ``show`` is never None.
    """

    inputs: tuple[str, ...]
    out: str
    config: Config
    reading: ReadOptions
    storage_options: Optional[StorageOptions]
    jobs: Optional[int]
    extensions: Optional[Iterable[str]]
    follow_links: bool
    worker_timeout: float
    remove_stale: bool
    show: Progress
    on_record: Optional[Callable[[Record], None]]
