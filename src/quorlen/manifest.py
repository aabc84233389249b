"""The run's manifest: one JSON object per line, appended as files finish.

It is a log: a file tried twice has two lines and the later one counts. A
line cut short by a killed process is ignored when the manifest is read back.
"""
from __future__ import annotations

import json
import os
from typing import IO, Any

from .worker import Record

MANIFEST_NAME = "manifest.jsonl"


def read_manifest(path: str) -> dict[str, Record]:
    """The latest record for each output, from a manifest that may not exist yet."""
    latest: dict[str, Record] = {}
    try:
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and isinstance(record.get("output"), str):
                    latest[record["output"]] = record
    except FileNotFoundError:
        pass
    return latest


def _ends_a_line(path: str) -> bool:
    try:
        with open(path, "rb") as data:
            if data.seek(0, os.SEEK_END) == 0:
                return True
            data.seek(-1, os.SEEK_END)
            return data.read(1) == b"\n"
    except FileNotFoundError:
        return True


class ManifestWriter:
    """Appends records, each line flushed at once so that a kill loses at most the line being written."""

    def __init__(self, path: str) -> None:
        # A previous run killed in the middle of a line left it unterminated:
        # start on a fresh line so the next record stays readable.
        cut_short = not _ends_a_line(path)
        self._file: IO[str] = open(path, "a", encoding="utf-8")
        if cut_short:
            self._file.write("\n")

    def append(self, record: Record) -> None:
        self._file.write(json.dumps(record, sort_keys=False) + "\n")
        self._file.flush()

    def close(self) -> None:
        self._file.flush()
        os.fsync(self._file.fileno())
        self._file.close()

    def __enter__(self) -> ManifestWriter:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
