"""Where a run's outputs go: a local folder, or a prefix of a store.

Each knows its own manifest, its own lock, how to tell that an output is
there, and what a killed run may have left behind. The runner asks the
same questions of both.
"""

from __future__ import annotations

import contextlib
import os
from typing import Any, Callable, Iterable, Optional, Protocol, Sequence, Union

from ..errors import error_text
from ..store import access, stamps, urls
from . import manifest_parts
from .leftovers import remove_temporaries
from .locks import lock_of_output
from .manifest import (
    MANIFEST_NAME,
    ManifestWriter,
    StoreManifestWriter,
    read_manifest,
    read_store_manifest,
)
from .output_paths import FolderProof, unsafe_name
from .tasks import FileTask, Record

__all__ = ["Destination", "LocalFolder", "StorePrefix", "destination"]

Say = Callable[[str], None]


class _Writer(Protocol):
    def append(self, record: Record) -> None: ...

    def append_all(self, records: Sequence[Record], texts: Optional[Sequence[Optional[str]]] = None) -> None: ...

    def __enter__(self) -> Any: ...

    def __exit__(self, *exc: Any) -> None: ...


class LocalFolder:
    """A folder of this machine: `manifest.jsonl` and a `flock` in it, temporaries renamed into place."""

    def __init__(self, folder: str) -> None:
        self.location = folder
        self.manifest = os.path.join(folder, MANIFEST_NAME)
        self._proof: Optional[FolderProof] = None  # made at the first output asked about

    def display(self, output: str) -> str:
        return os.path.join(self.location, output)

    def held(self, say: Say) -> contextlib.AbstractContextManager[None]:
        return lock_of_output(self.location, "", None, say)

    def read_manifest(self, say: Say) -> dict[str, Record]:
        return read_manifest(self.manifest, warn=say)

    def writer(self) -> _Writer:
        return ManifestWriter(self.manifest)

    def exists(self, output: str) -> bool:
        return os.path.isfile(os.path.join(self.location, output))

    def remove(self, output: str) -> None:
        os.unlink(os.path.join(self.location, output))

    def unsafe(self, output: str) -> Optional[str]:
        """Why `output` would land outside this folder (through a link on its way), or None."""
        if self._proof is None:
            self._proof = FolderProof(self.location)
        return self._proof(output)

    def remove_leftovers(self, tasks: Iterable[FileTask]) -> None:
        remove_temporaries(self.location, tasks)


class StorePrefix:
    """A prefix of a store: one manifest part per run, a lock object, outputs written whole.

    An output is sent in one request (or one multipart upload completed at
    its end), so a killed run leaves no partial object under a final name,
    and no temporaries to remove.
    """

    def __init__(self, prefix: str, run_id: str, options: Optional[urls.StorageOptions]) -> None:
        self.location = prefix
        self._run_id = run_id
        self._options = options
        self._existing: Optional[set[str]] = None
        self.manifest = urls.join(prefix, manifest_parts.MANIFEST_FOLDER, f"{run_id}.jsonl")

    def display(self, output: str) -> str:
        return urls.shown(urls.join(self.location, output))

    def held(self, say: Say) -> contextlib.AbstractContextManager[None]:
        return lock_of_output(self.location, self._run_id, self._options, say)

    def read_manifest(self, say: Say) -> dict[str, Record]:
        # Listings cached by an earlier run in this process may be stale.
        fs, _ = access.filesystem(self.location, self._options)
        fs.invalidate_cache()
        try:
            return read_store_manifest(self.location, self._options)
        except Exception as error:
            cause = error_text(error)
            raise urls.StorageError(
                f"{urls.shown(self.location)}: cannot read the manifest parts ({urls.redact(cause, self._options)})"
            ) from None

    def writer(self) -> _Writer:
        return StoreManifestWriter(self.location, self._run_id, self._options)

    def exists(self, output: str) -> bool:
        if self._existing is None:
            # One listing for the whole prefix, not a request per output.
            try:
                found = stamps.list_prefix(self.location, self._options)
            except FileNotFoundError:
                found = []
            self._existing = {entry.relative for entry in found}
        return output in self._existing

    def remove(self, output: str) -> None:
        fs, inner = access.filesystem(urls.join(self.location, output), self._options)
        fs.rm_file(inner)
        if self._existing is not None:
            self._existing.discard(output)

    def unsafe(self, output: str) -> Optional[str]:
        """Why `output` would lie outside this prefix, or None."""
        return unsafe_name(output)

    def remove_leftovers(self, tasks: Iterable[FileTask]) -> None:
        pass  # nothing is ever written under a temporary name


Destination = Union[LocalFolder, StorePrefix]


def destination(out: str, run_id: str, options: Optional[urls.StorageOptions]) -> Destination:
    """The destination `out` names: a local folder (also as a `file://` URL) or a store's prefix."""
    local = urls.local_path(out)
    return LocalFolder(local) if local is not None else StorePrefix(out, run_id, options)
