"""Storage options read from a file of the user's own, so that keys never stand on a command line.

Every local user sees a process's arguments (`ps -ef`, `/proc/<pid>/cmdline`),
so a secret given as `--storage-option secret=...` is shown to all of them.
`--storage-options FILE` reads the same options from a JSON object or a
TOML table instead. As ssh does with a private key, the file is refused
when anyone but its owner may read or write it, or when it belongs to
another user: its secrets would already be out. No message repeats what
the file holds.
"""

from __future__ import annotations

import json
import os
import stat
from typing import Any

from ..errors import MissingDependency, UsageError

__all__ = ["merge_storage_options", "read_storage_options_file"]

_OPTION = "--storage-options"


def _refused(path: str, why: str) -> UsageError:
    return UsageError(f"{_OPTION} {path}: {why}")


def _check_protected(path: str, facts: os.stat_result) -> None:
    if stat.S_ISDIR(facts.st_mode):
        raise _refused(path, "is a folder, not a file")
    if facts.st_uid not in (os.getuid(), 0):
        raise _refused(path, "belongs to another user; it must be yours")
    loose = stat.S_IMODE(facts.st_mode) & 0o077
    if loose:
        raise _refused(
            path,
            f"permissions {stat.S_IMODE(facts.st_mode):04o} are too open: others may read or change "
            f"the keys in it (chmod 600 {path})",
        )


def _toml_loads(text: str, path: str) -> Any:
    try:
        import tomllib as toml
    except ImportError:  # Python 3.10 and older
        try:
            import tomli as toml  # type: ignore[no-redef,import-not-found,unused-ignore]
        except ImportError as error:
            raise MissingDependency("TOML storage options on this Python", "tomli", "s3") from error
    try:
        return toml.loads(text)
    except toml.TOMLDecodeError as error:
        # The parser's message names a line and column, never the text there.
        raise _refused(path, f"not valid TOML ({error})") from None


def _json_loads(text: str, path: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        # Its message alone, which names a place, never the text there.
        raise _refused(path, f"not valid JSON ({error.msg}: line {error.lineno} column {error.colno})") from None


def _parse(text: str, path: str) -> Any:
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".json":
        return _json_loads(text, path)
    if suffix == ".toml":
        return _toml_loads(text, path)
    # No telling suffix (a pipe, /dev/fd/63): a TOML document cannot start with "{".
    return _json_loads(text, path) if text.lstrip().startswith("{") else _toml_loads(text, path)


def read_storage_options_file(path: str) -> dict[str, Any]:
    """The storage options in the JSON or TOML file `path`, once it is proved to be readable by its owner alone.

    `.json` and `.toml` are read as their suffix says; any other name as
    JSON when it starts with `{`, as TOML otherwise. The permissions are
    those of the file opened (not of a name that could be swapped between
    a check and the read).

    Raises
    ------
    UsageError
        One line naming the file and what is wrong with it, never its contents.
    """
    try:
        with open(path, "rb") as opened:
            _check_protected(path, os.fstat(opened.fileno()))
            data = opened.read()
    except FileNotFoundError:
        raise _refused(path, "no such file") from None
    except IsADirectoryError:
        raise _refused(path, "is a folder, not a file") from None
    except OSError as error:
        raise _refused(path, f"cannot be read ({error.strerror or type(error).__name__})") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise _refused(path, "is not UTF-8 text") from None
    options = _parse(text, path)
    if not isinstance(options, dict):
        raise _refused(path, f"must hold one object of KEY: VALUE pairs, not a {type(options).__name__}")
    return options


def merge_storage_options(base: dict[str, Any], over: dict[str, Any]) -> dict[str, Any]:
    """`base` with `over` on top; groups (mappings) merge key by key, so that one option changes one setting."""
    merged = dict(base)
    for key, value in over.items():
        below = merged.get(key)
        merged[key] = (
            merge_storage_options(below, value) if isinstance(below, dict) and isinstance(value, dict) else value
        )
    return merged
