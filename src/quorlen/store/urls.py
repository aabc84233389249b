"""URLs of stores and what a message may show of them: schemes, local paths, secrets kept out of every line.

No message this package raises or logs carries a secret. A URL that holds
credentials is refused before it is used or shown (`refuse_credentials`);
what a store's libraries say passes through `redact`, which hides the
values of secret options and variables where they stand as words of their
own; paths and URLs are shown through `shown`, which hides only the
secret parts of a URL, never a piece of a name that happens to spell a
secret (a bucket `testdata` under the access key `test`).
"""

from __future__ import annotations

import os
import re
from typing import Any, Iterable, Mapping, Optional, Union, cast
from urllib.parse import urlsplit

from ..errors import UsageError, error_text

__all__ = [
    "READ_ONLY_SCHEMES",
    "StorageError",
    "StorageOptions",
    "is_url",
    "join",
    "local_path",
    "one_line",
    "redact",
    "redact_around",
    "refuse_credentials",
    "scheme_of",
    "shown",
]

READ_ONLY_SCHEMES = frozenset({"http", "https"})

# A scheme of two letters or more: "C:/x" and "C:\x" stay Windows paths.
_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]+)://")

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


def redact_around(text: str, names: Iterable[str], options: Optional[StorageOptions]) -> str:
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


def scheme_of(url: str) -> str:
    """The scheme of ``url``, lower case; "file" for a local path."""
    match = _SCHEME.match(url)
    return match.group(1).lower() if match else "file"


def local_path(path: Union[str, os.PathLike[str]]) -> Optional[str]:
    """The local path that `path` names (itself, or a `file://` URL's), or None for a store's URL."""
    if not is_url(path):
        return os.fspath(path)
    text = cast(str, path)
    if scheme_of(text) in ("file", "local"):
        return urlsplit(text).path
    return None


def join(prefix: str, *parts: str) -> str:
    """`parts` below the URL `prefix`, with exactly one slash at each seam."""
    return "/".join([prefix.rstrip("/")] + [p.strip("/") for p in parts])


def one_line(error: BaseException, options: Optional[StorageOptions]) -> str:
    """What `error` says on one line, with the secrets of `options` and of the environment hidden."""
    return redact(error_text(error), options)
