"""Whether every Dask worker sees the caller's local files where the caller sees them, and reaches its stores.

A worker on another machine, or in a container with other mounts, can have
a folder at the same absolute path that holds other files, or none. Were it
sent local paths anyway, its files would fail one by one, or its outputs
would land where the caller never looks. So before any work, each worker
is asked to find what the caller has just made in the output folder (a
token file with fresh contents), and one input as the caller sees it.
Likewise a worker without the store's credentials (they are often in the
caller's environment alone) would fail every file of a store one by one: each
worker makes the caller's one request of each store first.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import secrets
from typing import Any, Optional, Sequence

from ..errors import WorkersCannotReachStore, WorkersDoNotShareFiles
from ..store.access import check_reachable
from ..store.urls import StorageError, StorageOptions, redact

__all__ = ["TOKEN_PREFIX", "Landmark", "check_workers_reach", "check_workers_see", "missed", "unreachable"]

TOKEN_PREFIX = ".quorlen-visible-"
_TOKEN_BYTES = 16


@dataclasses.dataclass(frozen=True)
class Landmark:
    """A file or folder a worker must find as the caller sees it.

    `contents` is checked for the token; `inode` and `size` (None: not
    compared) for an input. The device number is left out on purpose: a
    network file system mounted on two machines has a device number of
    each machine's own.
    """

    path: str
    contents: Optional[bytes] = None
    inode: Optional[int] = None
    size: Optional[int] = None


def _miss(landmark: Landmark) -> Optional[str]:
    try:
        if landmark.contents is not None:
            with open(landmark.path, "rb") as file:
                if file.read(len(landmark.contents) + 1) != landmark.contents:
                    return f"{landmark.path} holds other contents there"
            return None
        facts = os.stat(landmark.path)
    except FileNotFoundError:
        return f"no {landmark.path} there"
    except OSError as error:
        return f"{landmark.path} unreadable there ({error.strerror or error})"
    if landmark.inode is not None and facts.st_ino != landmark.inode:
        return f"{landmark.path} is another file there"
    if landmark.size is not None and facts.st_size != landmark.size:
        return f"{landmark.path} has another size there"
    return None


def missed(landmarks: Sequence[Landmark]) -> Optional[str]:
    """What the calling process does not see as described (the first such landmark), or None."""
    for landmark in landmarks:
        found = _miss(landmark)
        if found is not None:
            return found
    return None


def _input_landmark(path: str) -> Optional[Landmark]:
    try:
        facts = os.stat(path)
    except OSError:  # the run reports a missing input in its own words
        return None
    is_file = not os.path.isdir(path)
    return Landmark(path, inode=facts.st_ino, size=facts.st_size if is_file else None)


def _misses(client: Any, check: Any, *args: Any, options: Optional[StorageOptions] = None) -> dict[str, str]:
    """What `check(*args)` said on each worker of `client` where it said something (None is all well)."""
    replies: dict[str, Any] = client.run(check, *args, on_error="return")
    misses = {}
    for worker, reply in replies.items():
        if isinstance(reply, BaseException):
            misses[worker] = f"the check failed there: {type(reply).__name__}: {redact(str(reply), options)}"
        elif reply is not None:
            misses[worker] = str(reply)
    return misses


def check_workers_see(client: Any, out_dir: Optional[str], inputs: Sequence[str]) -> None:
    """Raise `WorkersDoNotShareFiles` unless every worker of `client` sees `out_dir` and the first input.

    `out_dir` (None: not local) and `inputs` (the local ones, absolute) are
    as the caller sees them. The output folder is made if missing, since the
    token goes there; a refused run removes the folder again when it made it
    and left it empty.
    """
    landmarks = []
    made = False
    token = None
    if out_dir is not None:
        made = not os.path.isdir(out_dir)
        os.makedirs(out_dir, exist_ok=True)
        contents = secrets.token_hex(_TOKEN_BYTES).encode()
        token = os.path.join(out_dir, TOKEN_PREFIX + secrets.token_hex(4))
        with open(token, "xb") as file:
            file.write(contents)
        landmarks.append(Landmark(token, contents=contents))
    for path in inputs:
        landmark = _input_landmark(path)
        if landmark is not None:
            landmarks.append(landmark)
            break
    try:
        misses = _misses(client, missed, list(landmarks)) if landmarks else {}
    finally:
        if token is not None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(token)
    if misses:
        if made and out_dir is not None:
            with contextlib.suppress(OSError):
                os.rmdir(out_dir)
        raise WorkersDoNotShareFiles(misses)


def unreachable(probes: Sequence[tuple[str, bool]], options: Optional[StorageOptions]) -> Optional[str]:
    """Why this process cannot use the first store of `probes` (URL, whether written to) it cannot, or None."""
    for url, writable in probes:
        try:
            check_reachable(url, options, writable=writable)
        except StorageError as error:
            return str(error)  # one line, without secrets
    return None


def check_workers_reach(client: Any, probes: Sequence[tuple[str, bool]], options: Optional[StorageOptions]) -> None:
    """Raise `WorkersCannotReachStore` unless every worker of `client` can make the requests of `probes`."""
    if not probes:
        return
    misses = _misses(client, unreachable, list(probes), options, options=options)
    if misses:
        raise WorkersCannotReachStore(misses)
