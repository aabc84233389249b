"""Reaching a store: the options a user gives, the filesystem they open, and one request that proves it answers."""

from __future__ import annotations

import copy
import json
from typing import Any, Iterable, Optional, cast

from ..errors import MissingDependency, UsageError
from .urls import (
    READ_ONLY_SCHEMES,
    StorageError,
    StorageOptions,
    one_line,
    redact,
    refuse_credentials,
    scheme_of,
    shown,
)

__all__ = ["S3FS_TRIES", "check_reachable", "filesystem", "parse_storage_options"]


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
# most connect + read seconds each (store.deadlines makes that hold) and
# botocore's back-off between them: a request gives up within about 80 s.
_S3_FAIL_FAST = {"connect_timeout": 5, "read_timeout": 20, "retries": {"max_attempts": 2, "mode": "standard"}}

# s3fs's own retries, around botocore's attempts: each of its tries makes
# botocore's three again (five tries: fifteen attempts, minutes on a frozen
# store). One try leaves the attempts to botocore and its figures.
S3FS_TRIES = 1

# The one request made before any work: a wrong endpoint must fail in seconds.
# (botocore's max_attempts counts the retries, not the first attempt.)
_S3_PROBE = {"connect_timeout": 3, "read_timeout": 3, "retries": {"max_attempts": 1, "mode": "standard"}}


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
    scheme = scheme_of(url)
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


def check_reachable(url: str, options: Optional[StorageOptions] = None, *, writable: bool = False) -> None:
    """Make one request of ``url``'s store, so that a wrong endpoint or missing credentials fail before any work.

    Raises
    ------
    StorageError
        One line naming the URL and the cause, without secrets.
    """
    if writable and scheme_of(url) in READ_ONLY_SCHEMES:
        raise StorageError(f"{shown(url)}: {scheme_of(url)}:// is read-only; outputs need a store")
    probe = dict(options or {})
    if scheme_of(url) in ("s3", "s3a"):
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
            f"{shown(url)}: cannot reach the store ({type(error).__name__}: {one_line(error, options)})"
        ) from None
