"""Rows that the caller fills where `jobs=` workers read them.

`jobs=` copies the caller's rows into shared memory a chunk at a time, so
that worker processes can read them. Rows made by `shared_rows` are in
shared memory from the start: the workers read each chunk where the
caller wrote it, and that copy is saved.
"""

from __future__ import annotations

import mmap
import os
import secrets
import sys
import warnings
import weakref
from multiprocessing import resource_tracker
from typing import Any, Optional, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

from ..workers.shared_segments import SHM_FOLDER, reserve_file

__all__ = ["SharedRows", "shared_rows", "where_shared"]

FLOAT_BYTES = 4


class SharedRows(np.ndarray):
    """A float32 array whose memory is a named shared-memory segment; views keep the segment's name."""

    segment_name: Optional[str] = None
    segment_address = 0
    segment_memory: Optional[mmap.mmap] = None

    def __array_finalize__(self, obj: Any) -> None:
        # Only a view lies in the segment. A copy or the result of arithmetic
        # (``rows.copy()``, ``rows + 1``) is a SharedRows too but has memory
        # of its own: taken for a part of the segment, the workers would
        # read the rows at a made-up offset.
        memory = getattr(obj, "segment_memory", None)
        if memory is None or _memory_of(self) is not memory:
            return
        self.segment_memory = memory
        self.segment_name = getattr(obj, "segment_name", None)
        self.segment_address = getattr(obj, "segment_address", 0)


def _memory_of(array: np.ndarray) -> Any:
    """The object at the end of `array`'s chain of bases: what owns its memory."""
    base: Any = array
    while isinstance(base, np.ndarray):
        base = base.base
    return base.obj if isinstance(base, memoryview) else base


def _unlink(name: str, owner: int) -> None:
    if os.getpid() != owner:
        return  # a fork's copy of the rows: the name is its parent's to remove
    try:
        os.unlink(os.path.join(SHM_FOLDER, name))
    except FileNotFoundError:
        pass
    resource_tracker.unregister("/" + name, "shared_memory")


def shared_rows(shape: Union[SupportsIndex, tuple[SupportsIndex, ...]]) -> npt.NDArray[np.float32]:
    """A zeroed float32 array of ``shape`` in shared memory, for rows that
    ``fingerprint(..., jobs=N)`` and `FingerprintPool` then fingerprint
    without copying them first.

    Fill it as any array (``rows[i] = samples``, ``soundfile.read`` with
    ``out=``). Its memory is freed with the array and all its views. A
    C-contiguous block of its rows (``rows[10:500]``, not ``rows[:, ::2]``)
    is read in place as well; anything else is copied as for any array.
    The workers of a kept pool map the last rows they read until the pool's
    next call or its end, so that memory goes a little later than the array.

    Parameters
    ----------
    shape : int or tuple of int
        The array's shape, usually (rows, samples).

    Returns
    -------
    numpy.ndarray
        float32, C-contiguous, zeroed. Where shared memory cannot be had (no
        /dev/shm as on Windows and macOS, or one too small, read-only or
        missing) an ordinary array, with one `RuntimeWarning` that says why
        where it is a /dev/shm that fails.

    Raises
    ------
    TypeError, ValueError
        As `numpy.empty` raises them for the shape.
    """
    plain = np.zeros(shape, np.float32)  # checks the shape as NumPy does; costs no memory until written
    if not sys.platform.startswith("linux") or plain.nbytes == 0:
        return plain
    name = f"quorlen-rows-{os.getpid()}-{secrets.token_hex(8)}"
    reserved = reserve_file(name, plain.nbytes)
    if isinstance(reserved, str):
        warnings.warn(f"quorlen: shared_rows gives an ordinary array: {reserved}", RuntimeWarning, stacklevel=2)
        return plain
    del plain
    # Until the name is unlinked, the tracker removes it should this process
    # die first.
    resource_tracker.register("/" + name, "shared_memory")
    try:
        memory = mmap.mmap(reserved, 0)
    except BaseException:
        _unlink(name, os.getpid())
        raise
    finally:
        os.close(reserved)
    # The mapping lives as long as any view of the rows does.
    weakref.finalize(memory, _unlink, name, os.getpid())
    rows = np.frombuffer(memory, np.float32).reshape(shape).view(SharedRows)
    rows.segment_memory = memory
    rows.segment_name = name
    rows.segment_address = rows.ctypes.data
    return rows


def where_shared(rows: npt.NDArray[np.float32]) -> Optional[tuple[str, int]]:
    """The segment name and byte offset of `rows`, when they lie in place in one made by `shared_rows`."""
    name = getattr(rows, "segment_name", None)
    if name is None or not rows.flags.c_contiguous or rows.dtype != np.float32:
        return None
    if _memory_of(rows) is not getattr(rows, "segment_memory", None):
        return None  # made from a SharedRows by other means than a view
    return name, rows.ctypes.data - int(getattr(rows, "segment_address", 0))
