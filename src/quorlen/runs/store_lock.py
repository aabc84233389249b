"""The lock of an output prefix on a store: an object created only if it is absent, holding the run's id."""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import json
import os
import socket
import time
import warnings
from typing import Any, Optional

from ..store.access import filesystem
from ..store.objects import write_once
from ..store.urls import StorageError, StorageOptions, join, local_path, redact, scheme_of, shown

__all__ = ["LOCK_RELEASE_SECONDS", "STORE_LOCK_NAME", "StoreLock", "acquire_lock"]


STORE_LOCK_NAME = ".quorlen-lock"

# How long a run that ends tries to delete its lock through a store that
# fails: a store away for a few seconds must not leave the lock behind, and
# a run being stopped must not wait long on one that is gone.
LOCK_RELEASE_SECONDS = 20.0


def _lock_facts(url: str, options: Optional[StorageOptions]) -> dict[str, Any]:
    """What the lock object at ``url`` says of its run; empty when it cannot be read or is not a lock's."""
    with contextlib.suppress(Exception):
        fs, path = filesystem(url, options)
        facts = json.loads(fs.cat_file(path))
        if isinstance(facts, dict):
            return facts
    return {}


@dataclasses.dataclass
class StoreLock:
    """The lock object of an output prefix; `held` is False on a store without conditional creation."""

    url: str
    held: bool
    options: Optional[StorageOptions] = None
    run_id: Optional[str] = None

    def _delete_if_ours(self) -> None:
        fs, path = filesystem(self.url, self.options)
        if self.run_id is not None:
            try:
                facts = json.loads(fs.cat_file(path))
            except FileNotFoundError:
                return
            except ValueError:
                facts = {}
            if not isinstance(facts, dict) or facts.get("run_id") != self.run_id:
                return  # deleted by hand and taken by another run since: not ours to delete
        with contextlib.suppress(FileNotFoundError):
            fs.rm_file(path)

    def release(self, seconds: float = LOCK_RELEASE_SECONDS) -> None:
        """Delete the lock if it still holds this run's id, trying again for `seconds` while the store fails."""
        if not self.held:
            return
        deadline = time.monotonic() + seconds
        pause = 0.25
        while True:
            try:
                self._delete_if_ours()
                break
            except Exception:  # each store raises its own: botocore's, aiohttp's, OSError
                if time.monotonic() + pause > deadline:
                    raise
                time.sleep(pause)
                pause = min(2 * pause, 4.0)
        self.held = False

    def __enter__(self) -> StoreLock:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.release()


def _supports_conditional_creation(url: str) -> bool:
    # S3's PutObject takes If-None-Match: *, which s3fs sends for mode="create";
    # a local folder has link(), which refuses to replace a file.
    return scheme_of(url) in ("s3", "s3a") or local_path(url) is not None


def acquire_lock(prefix: str, run_id: str, options: Optional[StorageOptions] = None) -> StoreLock:
    """Create the lock object of `prefix`, so that one run at a time writes there.

    Where the store cannot create an object only if absent, no lock is
    taken: a warning says so and the lock returned is not held.

    Raises
    ------
    StorageError
        Another run holds the lock; the message names it and how to clear a stale one.
    """
    url = join(prefix, STORE_LOCK_NAME)
    if not _supports_conditional_creation(url):
        warnings.warn(
            f"{shown(prefix)}: this store cannot create an object only if it is absent, "
            "so nothing stops a second run writing to the same prefix at the same time",
            stacklevel=2,
        )
        return StoreLock(url, held=False, options=options)
    body = json.dumps(
        {
            "run_id": run_id,
            "host": socket.gethostname(),
            "pid": os.getpid(),
            "started": datetime.datetime.now(datetime.timezone.utc).isoformat(),
        }
    )
    try:
        write_once(url, body.encode("utf-8"), options, exclusive=True)
    except FileExistsError:
        facts = _lock_facts(url, options)
        if facts.get("run_id") == run_id:
            # The store took an earlier attempt whose answer was lost, and the
            # retry found it: the lock there is this run's own.
            return StoreLock(url, held=True, options=options, run_id=run_id)
        holder = "another run"
        if facts:
            holder = f"run {facts.get('run_id')} on {facts.get('host')} (started {facts.get('started')})"
        raise StorageError(
            f"{shown(prefix)}: {redact(holder, options)} is writing here; if it is no longer running, "
            f"delete {shown(url)} and start again"
        ) from None
    return StoreLock(url, held=True, options=options, run_id=run_id)
