"""A run's manifest on a store: one part per run below the output prefix, named by the run's id, read back merged."""

from __future__ import annotations

import datetime
import json
import re
import secrets
import time
from typing import Any, Mapping, Optional

from ..store.access import filesystem
from ..store.objects import write_once
from ..store.urls import StorageOptions, join, redact_around, shown

__all__ = [
    "MANIFEST_BATCH",
    "MANIFEST_FOLDER",
    "MANIFEST_LINES_PER_PART",
    "MANIFEST_SECONDS",
    "ManifestPart",
    "new_run_id",
    "read_manifest_parts",
]

MANIFEST_FOLDER = "manifest"


def new_run_id() -> str:
    """A run's name: its UTC start, to the microsecond, and a random tail; run ids sort in order of start."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return f"{now:%Y%m%dT%H%M%S%fZ}-{secrets.token_hex(3)}"


# The fields of a manifest record that name a file.
_PATH_FIELDS = ("path", "source", "replaced")

_PART_NAME = re.compile(r"^(?P<run>[^/]+?)(?:\.(?P<roll>\d+))?\.jsonl$")

# How often a run's part of a store's manifest is written again, and how
# long it grows before the run goes on in the next: a run killed outright
# loses the lines of two seconds at most (their outputs are made again to
# the same bytes), and a rewrite stays below about a megabyte.
MANIFEST_BATCH = 200

MANIFEST_SECONDS = 2.0

MANIFEST_LINES_PER_PART = 2000


class ManifestPart:
    """A run's own part of a manifest on a store: `manifest/<run-id>.jsonl`, one object, rewritten whole.

    Objects cannot be appended to, so the lines are kept and the object is
    written again after every `batch` records or `seconds`, and on `close`
    (also on Ctrl-C, through the `with` block). Past `lines_per_part` lines
    the run goes on in `manifest/<run-id>.<n>.jsonl`, so that no rewrite
    grows without bound.
    """

    def __init__(
        self,
        prefix: str,
        run_id: str,
        options: Optional[StorageOptions] = None,
        *,
        batch: int = MANIFEST_BATCH,
        seconds: float = MANIFEST_SECONDS,
        lines_per_part: int = MANIFEST_LINES_PER_PART,
    ) -> None:
        self._prefix = prefix
        self._run_id = run_id
        self._options = options
        self._batch = batch
        self._seconds = seconds
        self._lines_per_part = lines_per_part
        self._roll = 0
        self._lines: list[str] = []
        self._unwritten = 0
        self._written_at = time.monotonic()
        # A write that failed after every attempt ends the run with that
        # error: writing again on the way out would only wait as long a
        # second time for the same store.
        self._failed = False

    @property
    def url(self) -> str:
        """The object the current lines go to."""
        name = self._run_id if self._roll == 0 else f"{self._run_id}.{self._roll}"
        return join(self._prefix, MANIFEST_FOLDER, f"{name}.jsonl")

    def append(self, record: Mapping[str, Any]) -> None:
        # Paths as they are, which a resume compares, but for a URL's secret
        # parts; an error is a message, whose secret values are hidden too.
        kept = dict(record)
        for key in _PATH_FIELDS:
            if isinstance(kept.get(key), str):
                kept[key] = shown(kept[key])
        if isinstance(kept.get("error"), str):
            names = [kept[key] for key in _PATH_FIELDS if isinstance(kept.get(key), str)]
            kept["error"] = redact_around(kept["error"], names, self._options)
        self._lines.append(json.dumps(kept, sort_keys=False) + "\n")
        self._unwritten += 1
        if self._unwritten >= self._batch or time.monotonic() - self._written_at >= self._seconds:
            self.flush()

    def flush(self) -> None:
        if self._unwritten == 0 or self._failed:
            return
        try:
            write_once(self.url, "".join(self._lines).encode("utf-8"), self._options)
        except Exception:  # the store's failure; a Ctrl-C in the middle still writes the part on the way out
            self._failed = True
            raise
        self._unwritten = 0
        self._written_at = time.monotonic()
        if len(self._lines) >= self._lines_per_part:
            self._roll += 1
            self._lines = []

    def close(self) -> None:
        self.flush()

    def __enter__(self) -> ManifestPart:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _part_order(relative: str) -> tuple[str, int]:
    match = _PART_NAME.match(relative)
    assert match is not None
    return match.group("run"), int(match.group("roll") or 0)


def read_manifest_parts(prefix: str, options: Optional[StorageOptions] = None) -> dict[str, dict[str, Any]]:
    """The latest record for each output over every part below `prefix`, in order of run, then of line."""
    fs, path = filesystem(join(prefix, MANIFEST_FOLDER), options)
    try:
        names = [name for name in fs.ls(path, detail=False) if _PART_NAME.match(name.rsplit("/", 1)[-1])]
    except FileNotFoundError:
        return {}
    latest: dict[str, dict[str, Any]] = {}
    for name in sorted(names, key=lambda n: _part_order(n.rsplit("/", 1)[-1])):
        for line in fs.cat_file(name).decode("utf-8", errors="replace").splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and isinstance(record.get("output"), str):
                latest[record["output"]] = record
    return latest
