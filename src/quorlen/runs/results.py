"""A corpus's results read back: the manifest's latest record per output, as a table to filter and join."""

from __future__ import annotations

import errno
import importlib
import os
import warnings
from typing import Any, Literal, Optional, Union, overload

from ..store import urls
from .destinations import LocalFolder, StorePrefix, destination
from .manifest import MANIFEST_NAME

__all__ = ["read_manifest"]

PathLike = Union[str, "os.PathLike[str]"]

# The columns a table has even when no file has been recorded yet, so that
# filtering an empty one by status works as it does on a full one.
EMPTY_COLUMNS = ("path", "output", "status")


def _warn(text: str) -> None:
    # The run's own words ("warning: ..."), as a Python warning pointing at
    # the caller of read_manifest, five calls up.
    prefix = "warning: "
    warnings.warn(text[len(prefix) :] if text.startswith(prefix) else text, RuntimeWarning, stacklevel=6)


def _records(out: PathLike, options: Optional[urls.StorageOptions]) -> list[dict[str, Any]]:
    given = os.fspath(out)
    local = urls.local_path(given)
    if local is not None and os.path.isfile(local):
        place: Union[LocalFolder, StorePrefix] = LocalFolder(os.path.dirname(local) or ".")
        place.manifest = local  # the manifest named itself, whatever it is called
    else:
        place = destination(given, "reading", options)
    if isinstance(place, LocalFolder) and not os.path.isfile(place.manifest):
        missing = "no such folder" if not os.path.isdir(place.location) else f"no {MANIFEST_NAME}: no run wrote here"
        raise FileNotFoundError(errno.ENOENT, missing, place.manifest)
    latest = place.read_manifest(_warn)
    return [dict(latest[output]) for output in sorted(latest)]


@overload
def read_manifest(
    out: PathLike, storage_options: Optional[urls.StorageOptions] = None, *, as_frame: Literal[False]
) -> list[dict[str, Any]]: ...
@overload
def read_manifest(
    out: PathLike, storage_options: Optional[urls.StorageOptions] = None, *, as_frame: Optional[bool] = None
) -> Any: ...


def read_manifest(
    out: PathLike, storage_options: Optional[urls.StorageOptions] = None, *, as_frame: Optional[bool] = None
) -> Any:
    """The results of the runs into ``out``: the latest manifest record of each output, one row each.

    A file done twice has two lines in the manifest and the later one
    counts, as it does when a run decides what is already done; below a
    store's prefix the parts of every run are merged the same way. Rows come
    in the order of their outputs.

    Parameters
    ----------
    out : str or os.PathLike
        The output folder of the runs (or its ``manifest.jsonl`` itself), or
        the URL of a store's prefix.
    storage_options : dict, optional
        Passed to fsspec for a URL.
    as_frame : bool, optional
        True for a `pandas.DataFrame`, False for a list of dicts; by default
        a DataFrame when pandas is installed.

    Returns
    -------
    pandas.DataFrame or list of dict
        One row per output with the manifest's keys as columns, those of
        ``config`` and ``read`` flattened (``config.J``, ``read.mono``);
        errors have ``status`` ``error`` and the message in ``error``. As
        dicts: the records as the manifest holds them.

    Raises
    ------
    FileNotFoundError
        For a local folder that does not exist or holds no manifest.
    quorlen.store.urls.StorageError
        When a store's manifest parts cannot be read.
    ImportError
        For ``as_frame=True`` without pandas.

    Warns
    -----
    RuntimeWarning
        Once for lines of a local manifest that are not UTF-8 text (they
        are left out, as a run leaves them out).

    Examples
    --------
    >>> import os, tempfile, numpy as np, soundfile, quorlen
    >>> music, prints = tempfile.mkdtemp(), tempfile.mkdtemp()
    >>> for name in ("a.wav", "b.wav"):
    ...     soundfile.write(os.path.join(music, name), np.zeros(800, np.float32), 8000)
    >>> summary = quorlen.run_corpus(music, prints, jobs=1)
    >>> rows = quorlen.read_manifest(prints, as_frame=False)
    >>> [(row["output"], row["status"], row["frames"]) for row in rows]
    [('a.wav.npy', 'ok', 800), ('b.wav.npy', 'ok', 800)]
    """
    if as_frame is not None and not isinstance(as_frame, bool):
        raise TypeError(f"as_frame must be True, False or None, not {as_frame!r}")
    records = _records(out, storage_options)
    if as_frame is False:
        return records
    try:
        pandas = importlib.import_module("pandas")
    except ImportError as error:
        if as_frame:
            raise ImportError("a table of the manifest needs pandas: pip install pandas") from error
        return records
    if not records:
        return pandas.DataFrame(columns=list(EMPTY_COLUMNS))
    return pandas.json_normalize(records, sep=".")
