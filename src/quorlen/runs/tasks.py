"""The unit of corpus work and what it reports: one input file, one record.

Every runner (this process, local worker processes, a Dask cluster) hands
out `FileTask`s and gets `Record`s back; the manifest stores the records.
"""

from __future__ import annotations

import dataclasses
import os
import secrets
from typing import Any, Mapping, Optional, TypedDict, Union

from ..read_options import ReadOptions
from ..store.objects import TEMP_PREFIX
from ..version import __version__

__all__ = ["TEMP_PREFIX", "TEMP_SUFFIX", "Burst", "FileTask", "Record", "failure", "is_temporary_of", "temporary_name"]

# A temporary output is named after its output, so that clean-up can tell
# the leftovers of this run's files from anything else in the folder (an
# input, another program's file, a temporary of a file this run does not
# make) and remove only the former.
TEMP_SUFFIX = ".part"
_TOKEN_BYTES = 4
# Room for the prefix, the token and the suffix within a 255-byte file name.
# Bytes, as the file system counts them: "日" is three of them.
_NAME_KEPT = 200


def _kept(output_name: str) -> str:
    """The longest start of `output_name` whose encoding is at most _NAME_KEPT bytes, cut between characters."""
    if len(os.fsencode(output_name)) <= _NAME_KEPT:
        return output_name
    size = 0
    for at, char in enumerate(output_name):
        size += len(os.fsencode(char))
        if size > _NAME_KEPT:
            return output_name[:at]
    return output_name


def _stem(output_name: str) -> str:
    return f"{TEMP_PREFIX}{_kept(output_name)}."


def temporary_name(output_name: str) -> str:
    """A fresh name for a temporary of the output file called `output_name` (no folder)."""
    return f"{_stem(output_name)}{secrets.token_hex(_TOKEN_BYTES)}{TEMP_SUFFIX}"


def is_temporary_of(name: str, output_name: str) -> bool:
    """Whether the file `name` is what `temporary_name(output_name)` makes."""
    stem = _stem(output_name)
    if not (name.startswith(stem) and name.endswith(TEMP_SUFFIX)):
        return False
    token = name[len(stem) : len(name) - len(TEMP_SUFFIX)]
    return len(token) == 2 * _TOKEN_BYTES and all(c in "0123456789abcdef" for c in token)


@dataclasses.dataclass(frozen=True)
class FileTask:
    """One input file, where its fingerprint goes (`output` is relative to the output folder), how it is read.

    A source on a store (a URL) carries the stamp its listing gave, so that
    neither the skip check nor the worker asks the store for it again.
    """

    source: str
    output: str
    reading: ReadOptions = ReadOptions()
    stamp: Optional[Mapping[str, Any]] = dataclasses.field(default=None, compare=False)


class _RecordKeys(TypedDict):
    path: str
    output: str
    status: str  # "ok" or "error"


class Record(_RecordKeys, total=False):
    """One manifest line: the file, its output, and either its facts or its error."""

    error: str
    sample_rate: int
    channels: int
    frames: int
    config: dict[str, int]
    sha256: str
    source: str  # the input's absolute path, symbolic links resolved, or its URL
    source_size: int
    source_mtime_ns: int  # a local source's; one on a store has its etag and version instead
    source_etag: str
    source_version: str
    read: dict[str, Union[int, float, bool, None]]
    replaced: str  # the source of the output this one overwrote, when it was another
    stale: bool  # a failure whose output, of an earlier version of the file, was left in place
    quorlen_version: str  # of the process that made the line: a worker's, for its files


# The records of files that finished together, each with the text of its
# manifest line after the path, when its worker made it (see
# manifest.text_after_path), or None.
Burst = tuple[list[Record], list[Optional[str]]]


def failure(task: FileTask, message: str) -> Record:
    return {
        "path": task.source,
        "output": task.output,
        "status": "error",
        "error": message,
        "quorlen_version": __version__,
    }
