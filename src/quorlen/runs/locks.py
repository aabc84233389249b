"""The lock of a run's output, whichever kind it is: a folder's `flock` or a store's lock object.

A run takes the lock of its output and does not ask which kind it got:
both keep a second run off the same output for the whole run, both say
what they could not do through the run's `say`, and both are released on
every way out.
"""

from __future__ import annotations

import contextlib
import os
import warnings
from typing import Callable, Iterator, Optional

from ..errors import error_text
from ..store.urls import StorageError, StorageOptions, local_path, redact, shown
from .folder_lock import locked_folder
from .store_lock import acquire_lock

__all__ = ["lock_of_output"]

Say = Callable[[str], None]


@contextlib.contextmanager
def lock_of_output(out: str, run_id: str, options: Optional[StorageOptions], say: Say) -> Iterator[None]:
    """Hold the lock of `out` (a local folder, made if missing, or a store's prefix) for the duration.

    Raises
    ------
    quorlen.errors.FolderInUse
        Another run holds the folder.
    quorlen.store.urls.StorageError
        Another run holds the prefix, or the lock object cannot be written.
    """
    folder = local_path(out)
    if folder is not None:
        os.makedirs(folder, exist_ok=True)
        with locked_folder(folder, say):
            yield
        return
    with _store_lock_held(out, run_id, options, say):
        yield


@contextlib.contextmanager
def _store_lock_held(prefix: str, run_id: str, options: Optional[StorageOptions], say: Say) -> Iterator[None]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            lock = acquire_lock(prefix, run_id, options)
        except StorageError:
            raise
        except Exception as error:  # refused (access denied), or a store's own failure
            raise StorageError(
                f"{shown(prefix)}: cannot write ({type(error).__name__}: {redact(error_text(error), options)})"
            ) from None
    for warning in caught:
        say(f"warning: {warning.message}")
    try:
        yield
    finally:
        try:
            lock.release()
        except Exception as error:  # the run's work is done: say so rather than lose it in a traceback
            say(
                f"warning: the lock {shown(lock.url)} could not be deleted "
                f"({redact(error_text(error), options)}); delete it before the next run"
            )
