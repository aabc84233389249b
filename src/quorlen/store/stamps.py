"""What tells an unchanged object from one rewritten since, and the objects below a prefix with theirs."""

from __future__ import annotations

import dataclasses
from typing import Any, Mapping, Optional, TypedDict

from .access import filesystem
from .urls import StorageOptions, join

__all__ = ["StoreEntry", "StoreStamp", "list_prefix", "stamp_of", "store_stamp"]


class StoreStamp(TypedDict, total=False):
    """What tells an unchanged object from one rewritten since: its size and the store's own tag."""

    source_size: int
    source_etag: str
    source_version: str


@dataclasses.dataclass(frozen=True)
class StoreEntry:
    """One object found below a prefix: its URL, its key relative to the prefix, and its stamp."""

    url: str
    relative: str
    stamp: StoreStamp


def _keeps_versions(fs: Any) -> bool:
    # A listing names versions only when the filesystem is version-aware,
    # while a HEAD names one always: the stamp takes the version id from
    # neither or both, so that an object named alone and the same object in
    # its prefix's listing stamp alike and a resume skips it either way.
    return bool(getattr(fs, "version_aware", False))


def _stamp_of(info: Mapping[str, Any], versions: bool = True) -> StoreStamp:
    stamp: StoreStamp = {"source_size": int(info.get("size") or info.get("Size") or 0)}
    version = (info.get("VersionId") or info.get("generation") or info.get("version_id")) if versions else None
    if version:
        stamp["source_version"] = str(version)
    etag = info.get("ETag") or info.get("etag") or info.get("md5Hash")
    if etag:
        stamp["source_etag"] = str(etag).strip('"')
    elif not version:
        # A store with no tag of its own (memory://, plain HTTP): its time, where it has one.
        moment = info.get("LastModified") or info.get("Last-Modified") or info.get("mtime") or info.get("created")
        if moment is not None:
            stamp["source_etag"] = f"time:{moment}"
    return stamp


def stamp_of(info: Mapping[str, Any], fs: Any = None) -> StoreStamp:
    """The stamp in what the filesystem `fs` says of one object (fsspec's `info`, or an entry of `find`).

    The version id counts only where `fs` is version-aware (s3fs's and
    gcsfs's `version_aware=True`), as in `list_prefix`'s stamps.
    """
    return _stamp_of(info, _keeps_versions(fs))


def store_stamp(url: str, options: Optional[StorageOptions] = None) -> StoreStamp:
    """The store's stamp of the object at ``url``: its size, and its ETag or version id (in place of mtime)."""
    fs, path = filesystem(url, options)
    return _stamp_of(fs.info(path), _keeps_versions(fs))


def list_prefix(url: str, options: Optional[StorageOptions] = None) -> list[StoreEntry]:
    """Every object below ``url``, recursively, in sorted order of key, with its stamp (no request per object)."""
    fs, path = filesystem(url, options)
    base = path.rstrip("/")
    found = fs.find(base, detail=True)
    entries = []
    for name in sorted(found):
        info = found[name]
        if info.get("type") == "directory":
            continue
        # A key is a name, not a path: "kd//a.wav" is its own object, read by
        # its own key, and keeps its "//" (its output name is another matter).
        if name.startswith(base + "/"):
            key_url, relative = url.rstrip("/") + name[len(base) :], name[len(base) + 1 :]
        elif name == base:
            key_url, relative = url, name.rsplit("/", 1)[-1]
        else:
            key_url, relative = join(url, name), name
        entries.append(StoreEntry(key_url, relative, _stamp_of(info, _keeps_versions(fs))))
    return entries
