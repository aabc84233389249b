"""Files that may live in object storage: one small layer over fsspec.

Anything that may be a URL goes through here rather than `os` and `open`:
reading a source in blocks, its store's stamp, writing a finished output in
one request, listing a prefix, the manifest as one part per run, and the
lock that keeps a second run off an output prefix. Local paths keep their
own code elsewhere; `file://` URLs name local files.

No message this module raises or logs carries a secret. A URL that holds
credentials is refused before it is used or shown (`refuse_credentials`);
what a store's libraries say passes through `redact`, which hides the
values of secret options and variables where they stand as words of their
own; paths and URLs are shown through ``shown``, which hides only the
secret parts of a URL, never a piece of a name that happens to spell a
secret (a bucket `testdata` under the access key `test`).
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import datetime
import io
import json
import os
import re
import secrets
import socket
import sys
import tempfile
import time
import warnings
from typing import Any, Iterable, Iterator, Mapping, Optional, TypedDict, Union, cast
from urllib.parse import urlsplit

import numpy as np
import numpy.typing as npt

from ..errors import MissingDependency, UsageError
from ..runs.tasks import TEMP_PREFIX

__all__ = [
    "LOCK_NAME",
    "LOCK_RELEASE_SECONDS",
    "MANIFEST_BATCH",
    "MANIFEST_FOLDER",
    "MANIFEST_LINES_PER_PART",
    "MANIFEST_SECONDS",
    "READ_ONLY_SCHEMES",
    "ManifestPart",
    "StorageError",
    "StoreEntry",
    "StoreLock",
    "StoreStamp",
    "acquire_lock",
    "check_reachable",
    "filesystem",
    "is_url",
    "join",
    "list_prefix",
    "local_path",
    "new_run_id",
    "open_for_reading",
    "parse_storage_options",
    "read_manifest_parts",
    "redact",
    "refuse_credentials",
    "scheme_of",
    "shown",
    "stamp_of",
    "store_stamp",
    "write_npy",
    "write_once",
]

READ_ONLY_SCHEMES = frozenset({"http", "https"})
MANIFEST_FOLDER = "manifest"
LOCK_NAME = ".quorlen-lock"

# A scheme of two letters or more: "C:/x" and "C:\x" stay Windows paths.
_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]+)://")

# The filesystem package each scheme needs, and the extra that brings it.
_EXTRA_OF_SCHEME = {
    "s3": ("s3fs", "s3"),
    "s3a": ("s3fs", "s3"),
    "gs": ("gcsfs", "gcs"),
    "gcs": ("gcsfs", "gcs"),
    "http": ("aiohttp", "http"),
    "https": ("aiohttp", "http"),
}

# Fail in seconds on a wrong endpoint: botocore's own default is five
# attempts with back-off (about ten seconds for a port that refuses), and
# a store that hangs would be waited on for minutes. Three attempts of at
# most connect + read seconds each (store_deadlines makes that hold) and
# botocore's back-off between them: a request gives up within about 80 s.
_S3_FAIL_FAST = {"connect_timeout": 5, "read_timeout": 20, "retries": {"max_attempts": 2, "mode": "standard"}}

# s3fs's own retries, around botocore's attempts: each of its tries makes
# botocore's three again (five tries: fifteen attempts, minutes on a frozen
# store). One try leaves the attempts to botocore and its figures.
S3FS_TRIES = 1

# The one request made before any work: a wrong endpoint must fail in seconds.
# (botocore's max_attempts counts the retries, not the first attempt.)
_S3_PROBE = {"connect_timeout": 3, "read_timeout": 3, "retries": {"max_attempts": 1, "mode": "standard"}}

# Blocks of a source read ahead per request: large enough that a file takes
# few requests, small enough that a worker holds little beyond its samples.
READ_BLOCK_BYTES = 4 * 2**20

_SECRET_KEY = re.compile(r"key|secret|token|password|passwd|credential|auth|signature|sig$|sas", re.I)
_SECRET_ENVIRONMENT = (
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_ACCESS_KEY_ID",
    "GOOGLE_APPLICATION_CREDENTIALS",
)
_USERINFO = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*://)[^/@\s]+@")
_SECRET_QUERY = re.compile(
    r"(?P<name>[?&][^=&\s]*(?:key|secret|token|signature|sig|credential|sas)[^=&\s]*=)"
    r"[^&\s]*",
    re.I,
)

_WEB_URL = re.compile(r"https?://\S+", re.I)

StorageOptions = Mapping[str, Any]


class StorageError(UsageError):
    """A store that cannot be used as asked: unreachable, refused, unknown or read-only; one line, redacted."""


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


def _secret_values(options: Optional[StorageOptions]) -> list[str]:
    found = [os.environ[name] for name in _SECRET_ENVIRONMENT if os.environ.get(name)]

    def walk(mapping: Mapping[str, Any]) -> None:
        for key, value in mapping.items():
            if isinstance(value, Mapping):
                walk(value)
            elif isinstance(value, str) and value and _SECRET_KEY.search(str(key)):
                found.append(value)

    walk(options or {})
    # Longest first, so that a secret holding another is hidden whole.
    return sorted(set(found), key=len, reverse=True)


def _hide_query_secrets(text: str) -> str:
    # Only a web URL has a query: in an s3:// key, "?" and "&" are parts of the name.
    return _WEB_URL.sub(lambda url: _SECRET_QUERY.sub(r"\g<name>***", url.group(0)), text)


def shown(text: str) -> str:
    """``text``, a path or URL or a message made of them, without the secret parts of any URL in it.

    Userinfo (`user:password@`) and the values of secret query parameters
    of web URLs are hidden; nothing else is touched, so that a name is shown
    as it is even where a secret's value spells part of it.

    Examples
    --------
    >>> shown("s3://AKIA:wJalr@bucket/a.wav")
    's3://***@bucket/a.wav'
    >>> shown("https://host/a.wav?X-Amz-Signature=abc&x=1")
    'https://host/a.wav?X-Amz-Signature=***&x=1'
    >>> shown("s3://testdata/latest/a?token=1.wav")
    's3://testdata/latest/a?token=1.wav'
    """
    return _hide_query_secrets(_USERINFO.sub(r"\g<scheme>***@", text))


def redact(text: str, options: Optional[StorageOptions] = None) -> str:
    """``text``, what a store or its library said, without credentials: those of URLs, and secret values.

    The values of the secret options of ``options`` and of the environment's
    credentials are hidden where they stand as a word of their own (not
    inside a longer run of letters and digits), on top of what ``shown`` hides.

    Examples
    --------
    >>> redact("s3://AKIA:wJalr@bucket/a.wav")
    's3://***@bucket/a.wav'
    >>> redact("denied for key=AKIA123, bucket testdata", {"key": "AKIA123", "secret": "test"})
    'denied for key=***, bucket testdata'
    """
    text = shown(text)
    for value in _secret_values(options):
        text = re.sub(rf"(?<![A-Za-z0-9]){re.escape(value)}(?![A-Za-z0-9])", "***", text)
    return text


def _redact_around(text: str, names: Iterable[str], options: Optional[StorageOptions]) -> str:
    """`redact(text)`, but for the places where ``text`` quotes one of `names` (paths): those are shown whole."""
    kept = sorted({name for name in names if name}, key=len, reverse=True)
    if not kept:
        return redact(text, options)
    pieces, last = [], 0
    for quoted in re.finditer("|".join(map(re.escape, kept)), text):
        pieces += [redact(text[last : quoted.start()], options), quoted.group(0)]
        last = quoted.end()
    return "".join([*pieces, redact(text[last:], options)])


def _userinfo_end(url: str) -> Optional[int]:
    """Where the userinfo of ``url`` ends (the index of its `@`), or None for a URL without one."""
    match = _SCHEME.match(url)
    if match is None:
        return None
    rest = url[match.end() :]
    authority = rest.split("/", 1)[0]
    if "@" in authority:
        return match.end() + authority.rindex("@")
    # A secret key may hold a "/" (AWS's often do): "s3://AKIA:abc/def@bucket/".
    # No bucket name has a ":", so for a store one before an "@" is userinfo;
    # a web server's authority may have a port, and no "/" in its userinfo.
    if match.group(1).lower() not in READ_ONLY_SCHEMES and ":" in authority and "@" in rest:
        return match.end() + rest.index("@")
    return None


def _refusal(url: str, end: int, given_as: str) -> StorageError:
    start = cast("re.Match[str]", _SCHEME.match(url)).end()
    return StorageError(
        f"{given_as}{url[:start]}***{url[end:]}: credentials in a URL are refused; they belong in "
        "the environment (AWS_ACCESS_KEY_ID, ...), a profile or --storage-option"
    )


def refuse_credentials(url: str, options: Optional[StorageOptions] = None) -> None:
    """Refuse ``url``, or a URL among the storage options, that carries credentials (`user:secret@host`).

    Raises
    ------
    StorageError
        One line that names the URL without its userinfo.
    """
    if isinstance(url, str):
        end = _userinfo_end(url)
        if end is not None:
            raise _refusal(url, end, "")

    def walk(mapping: Mapping[str, Any], above: str) -> None:
        for key, value in mapping.items():
            if isinstance(value, Mapping):
                walk(value, f"{above}{key}.")
            elif isinstance(value, str) and (end := _userinfo_end(value)) is not None:
                raise _refusal(value, end, f"--storage-option {above}{key}=")

    walk(options or {}, "")


def is_url(path: Union[str, os.PathLike[str]]) -> bool:
    """Whether `path` names a URL (any `scheme://`) rather than a local path."""
    return isinstance(path, str) and _SCHEME.match(path) is not None


def _scheme(url: str) -> str:
    match = _SCHEME.match(url)
    return match.group(1).lower() if match else "file"


def scheme_of(url: str) -> str:
    """The scheme of ``url``, lower case; "file" for a local path."""
    return _scheme(url)


def local_path(path: Union[str, os.PathLike[str]]) -> Optional[str]:
    """The local path that `path` names (itself, or a `file://` URL's), or None for a store's URL."""
    if not is_url(path):
        return os.fspath(path)
    text = cast(str, path)
    if _scheme(text) in ("file", "local"):
        return urlsplit(text).path
    return None


def join(prefix: str, *parts: str) -> str:
    """`parts` below the URL `prefix`, with exactly one slash at each seam."""
    return "/".join([prefix.rstrip("/")] + [p.strip("/") for p in parts])


def _coerce(value: str) -> Any:
    if value.lower() in ("true", "false"):
        return value.lower() == "true"
    if value[:1] in '{["-0123456789' or value in ("null",):
        try:
            return json.loads(value)
        except ValueError:
            pass
    return value


def parse_storage_options(pairs: Iterable[str]) -> dict[str, Any]:
    """Options for fsspec from ``KEY=VALUE`` texts, as ``--storage-option`` takes them.

    A value reads as true/false, a number, ``null`` or JSON where it is one,
    and as text otherwise (a quoted JSON string keeps leading zeros). A dotted
    key nests: ``client_kwargs.region_name=eu-west-1``. A later pair wins.

    Raises
    ------
    UsageError
        For a pair without ``=`` or with an empty key; the message never
        repeats the pair, whose value may be a secret.

    Examples
    --------
    >>> parse_storage_options(["anon=true", "config_kwargs.retries={\\"max_attempts\\": 2}"])
    {'anon': True, 'config_kwargs': {'retries': {'max_attempts': 2}}}
    """
    options: dict[str, Any] = {}
    for number, pair in enumerate(pairs, 1):
        key, equals, value = pair.partition("=")
        key = key.strip()
        names = key.split(".")
        if not equals or not all(names):
            raise UsageError(f"--storage-option number {number}: expected KEY=VALUE with a non-empty key")
        into = options
        for name in names[:-1]:
            into = into.setdefault(name, {})
            if not isinstance(into, dict):
                raise UsageError(f"--storage-option {key}: {name} is given both as a value and as a group")
        into[names[-1]] = _coerce(value)
    return options


def _with_defaults(scheme: str, options: Optional[StorageOptions]) -> dict[str, Any]:
    merged = copy.deepcopy(dict(options or {}))
    if scheme in ("s3", "s3a"):
        config = merged.setdefault("config_kwargs", {})
        for key, value in _S3_FAIL_FAST.items():
            # A fresh copy each time: botocore rewrites the retries mapping it is given.
            config.setdefault(key, copy.deepcopy(value))
        from .deadlines import DeadlineSession

        config.setdefault("http_session_cls", DeadlineSession)
    return merged


def filesystem(url: str, options: Optional[StorageOptions] = None) -> tuple[Any, str]:
    """The fsspec filesystem for ``url`` and the path within it, with fail-fast defaults for S3.

    Raises
    ------
    MissingDependency
        When the scheme's filesystem package (s3fs, gcsfs, aiohttp) is not installed.
    StorageError
        For a scheme fsspec does not know, or options it refuses.
    """
    refuse_credentials(url, options)
    scheme = _scheme(url)
    try:
        import fsspec
    except ImportError as error:
        raise MissingDependency("reading and writing URLs", "fsspec", "s3") from error
    try:
        fsspec.get_filesystem_class(scheme)
    except ValueError:
        raise StorageError(f"{shown(url)}: unknown storage scheme {scheme}://") from None
    except ImportError as error:
        package, extra = _EXTRA_OF_SCHEME.get(scheme, (scheme, scheme))
        raise MissingDependency(f"{scheme}:// URLs", package, extra) from error
    try:
        fs, path = fsspec.core.url_to_fs(url, **_with_defaults(scheme, options))
    except (TypeError, ValueError) as error:
        raise StorageError(f"{shown(url)}: storage options refused ({redact(str(error), options)})") from None
    if scheme in ("s3", "s3a"):
        fs.retries = S3FS_TRIES
    return fs, cast(str, path)


def _one_line(error: BaseException, options: Optional[StorageOptions]) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return redact(text, options)


def check_reachable(url: str, options: Optional[StorageOptions] = None, *, writable: bool = False) -> None:
    """Make one request of ``url``'s store, so that a wrong endpoint or missing credentials fail before any work.

    Raises
    ------
    StorageError
        One line naming the URL and the cause, without secrets.
    """
    if writable and _scheme(url) in READ_ONLY_SCHEMES:
        raise StorageError(f"{shown(url)}: {_scheme(url)}:// is read-only; outputs need a store")
    probe = dict(options or {})
    if _scheme(url) in ("s3", "s3a"):
        # A filesystem of its own, on short timeouts and without s3fs's own
        # retries (five, around botocore's): a store that accepts connections
        # and never answers would otherwise hold the start for a minute.
        probe["skip_instance_cache"] = True
        probe["config_kwargs"] = {**probe.get("config_kwargs", {}), **_S3_PROBE}
    fs, path = filesystem(url, probe)
    if hasattr(fs, "retries"):
        fs.retries = 1
    try:
        fs.ls(path, detail=False)
    except FileNotFoundError:
        pass  # an output prefix not written yet
    except Exception as error:  # each store raises its own: botocore's, aiohttp's, OSError
        raise StorageError(
            f"{shown(url)}: cannot reach the store ({type(error).__name__}: {_one_line(error, options)})"
        ) from None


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


class _GuardedReader:
    """A store's file object for libsndfile: a read that fails is remembered, not swallowed.

    soundfile calls back into Python from C, where an exception is printed
    and lost, and libsndfile sees a short read: a dropped connection would
    pass for a truncated file. The failure is raised again once the
    reading is over. So is an interrupt (Ctrl-C, or a signal that stops the
    run) that lands in a read: lost there, the run would go on, and report
    the file it was reading as not audio.
    """

    def __init__(self, file: Any) -> None:
        self._file = file
        self.failure: Optional[BaseException] = None

    def _guard(self, call: Any, fallback: Any) -> Any:
        if self.failure is not None:
            return fallback
        try:
            return call()
        except BaseException as error:  # KeyboardInterrupt too: see the class's comment
            self.failure = error
            return fallback

    def read(self, size: int = -1) -> bytes:
        return cast(bytes, self._guard(lambda: self._file.read(size), b""))

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return cast(int, self._guard(lambda: self._file.seek(offset, whence), -1))

    def tell(self) -> int:
        return cast(int, self._guard(self._file.tell, -1))

    def seekable(self) -> bool:
        return True

    def readable(self) -> bool:
        return True


@contextlib.contextmanager
def _interrupts_kept(guarded: _GuardedReader) -> Iterator[None]:
    """Keep for `guarded` an interrupt that a callback from libsndfile drops.

    A signal's handler runs wherever Python is, so its `Stopped` may be
    raised in soundfile's own frames of a callback, outside the reader's
    guards; cffi then hands it to `sys.unraisablehook` and goes on. Kept
    here, it is raised as itself when the reading is over.
    """
    previous = sys.unraisablehook

    def keep(unraisable: Any) -> None:
        error = unraisable.exc_value
        if isinstance(error, BaseException) and not isinstance(error, Exception):
            if guarded.failure is None:
                guarded.failure = error
            return
        previous(unraisable)

    sys.unraisablehook = keep
    try:
        yield
    finally:
        sys.unraisablehook = previous


def _serves_ranges(file: Any, scheme: str) -> bool:
    """Whether `file` can seek anywhere: a store's file can; an HTTP server may ignore ranges."""
    if not file.seekable():
        return False
    if scheme not in READ_ONLY_SCHEMES:
        return True
    size = getattr(file, "size", None)
    if not size:
        return False  # no length: soundfile needs one
    if size <= READ_BLOCK_BYTES:
        return True  # the first block holds it all
    try:
        # The last byte: a server that ignores ranges answers with the whole
        # file, which fsspec refuses as soon as it sees the headers.
        file.seek(size - 1)
        file.read(1)
        file.seek(0)
    except ValueError:
        return False
    return True


@contextlib.contextmanager
def open_for_reading(
    path: Union[str, os.PathLike[str]], options: Optional[StorageOptions] = None
) -> Iterator[Union[int, Any]]:
    """What soundfile reads `path` from: a file descriptor for a local path, a block-reading file object for a URL.

    A store's object is read in blocks through range requests (every format
    libsndfile reads seeks, and OGG reads its last page first). A store that
    cannot seek (HTTP without ranges) is copied into a temporary file first.
    A read that failed inside libsndfile is raised as OSError on leaving.

    Raises
    ------
    OSError
        The path cannot be opened (FileNotFoundError, PermissionError, ...),
        or a read failed in the middle.
    """
    local = local_path(path)
    if local is not None:
        fd = os.open(local, os.O_RDONLY)
        try:
            yield fd
        finally:
            os.close(fd)
        return
    url = cast(str, path)
    fs, inner = filesystem(url, options)
    with contextlib.ExitStack() as stack:
        try:
            file = stack.enter_context(
                fs.open(
                    inner, "rb", block_size=READ_BLOCK_BYTES, cache_type="blockcache", cache_options={"maxblocks": 2}
                )
            )
        except OSError:
            raise
        except Exception as error:  # a store's own errors (botocore's, aiohttp's) as one OSError
            raise OSError(f"{type(error).__name__}: {_one_line(error, options)}") from None
        if not _serves_ranges(file, _scheme(url)):
            # No seeking here: every format libsndfile reads needs it, so the
            # object is copied once, as it streams, into a temporary file.
            file.close()
            stream = stack.enter_context(fs.open(inner, "rb", block_size=0))
            spool = stack.enter_context(tempfile.TemporaryFile(prefix=TEMP_PREFIX))
            while block := stream.read(READ_BLOCK_BYTES):
                spool.write(block)
            spool.seek(0)
            file = spool
        guarded = _GuardedReader(file)
        try:
            with _interrupts_kept(guarded):
                yield guarded
        finally:
            if guarded.failure is not None:
                failure = guarded.failure
                if not isinstance(failure, Exception):
                    raise failure  # an interrupt goes on as itself
                raise OSError(f"read failed ({type(failure).__name__}: {_one_line(failure, options)})") from None


def write_once(
    url: str,
    data: Union[bytes, bytearray],
    options: Optional[StorageOptions] = None,
    *,
    exclusive: bool = False,
    part_bytes: int = 50 * 2**20,
) -> None:
    """Store `data` at ``url`` in one request (or one multipart upload completed at the end).

    The object under its final name is the old one, or absent, until the
    whole of `data` is stored: a failure part way leaves nothing new.
    With `exclusive`, an existing object makes it fail (FileExistsError) on
    stores that support conditional creation.
    """
    local = local_path(url)
    if local is not None:
        _write_local_once(local, data, exclusive)
        return
    fs, path = filesystem(url, options)
    extra: dict[str, Any] = {"mode": "create"} if exclusive else {}
    if _scheme(url) in ("s3", "s3a"):
        extra["chunksize"] = part_bytes
    fs.pipe_file(path, data, **extra)


def _write_local_once(path: str, data: Union[bytes, bytearray], exclusive: bool) -> None:
    # A local file grows as it is written: it gets its final name only once complete.
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        if exclusive:
            os.link(temp, path)  # fails with FileExistsError where a file is in the way
            os.unlink(temp)
        else:
            os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise


def write_npy(array: npt.NDArray[np.float32], url: str, options: Optional[StorageOptions] = None, **write: Any) -> None:
    """Write `array` as .npy at ``url``, complete or not at all (see `write_once`)."""
    array = np.ascontiguousarray(array)
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(array))
    # One copy of the samples, not two: the header and the data laid out once.
    data = bytearray(header.tell() + array.nbytes)
    data[: header.tell()] = header.getbuffer()
    data[header.tell() :] = array.view(np.uint8).reshape(-1).data
    write_once(url, data, options, **write)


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
            kept["error"] = _redact_around(kept["error"], names, self._options)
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
    return _scheme(url) in ("s3", "s3a") or local_path(url) is not None


def acquire_lock(prefix: str, run_id: str, options: Optional[StorageOptions] = None) -> StoreLock:
    """Create the lock object of `prefix`, so that one run at a time writes there.

    Where the store cannot create an object only if absent, no lock is
    taken: a warning says so and the lock returned is not held.

    Raises
    ------
    StorageError
        Another run holds the lock; the message names it and how to clear a stale one.
    """
    url = join(prefix, LOCK_NAME)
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
