"""The shared-memory segment of a `FingerprintPool`, kept from one call to the next.

Reserving a segment allocates every page of it in /dev/shm (see
`shared_segments`), and every process that maps a new segment faults each
of its pages in again: for the 256 MiB of eight workers the reservation
alone took 0.09 s of the caller per call, and a call on 2048 x 65536 rows
went from 0.26 to 0.11 s once the segment was kept. A kept
pool therefore keeps its segment, name and all, while the next call's
layout fits in it; the workers keep it mapped too. A call that needs more
frees it first, so that its space counts for the larger one. A failed call
frees it, and `close` does, as does the pool's garbage collection or the
interpreter's exit; until the name is removed, the resource tracker removes
it should the process die.
"""

from __future__ import annotations

import os
import threading
import weakref
from multiprocessing import shared_memory
from typing import Optional, Union

from ..workers.shared_segments import reserved_segment

__all__ = ["KeptSegment"]


class KeptSegment:
    """At most one reserved segment, owned by the process that reserved it.

    One call at a time uses it: a call made meanwhile from another thread
    has a segment of its own, freed when it ends."""

    def __init__(self) -> None:
        self._segment: Optional[shared_memory.SharedMemory] = None
        self._size = 0
        self._unlinked = False
        self._busy = False
        self._lock = threading.Lock()
        self._owner = os.getpid()
        # A pool that is dropped without `close` still removes its segment's
        # name, at the latest when the interpreter exits.
        weakref.finalize(self, _free, self.__dict__)

    def take(self, size: int) -> Union[shared_memory.SharedMemory, str]:
        """A segment of at least `size` bytes for one call, the kept one where
        it is free and large enough, or why /dev/shm cannot give one (as
        `reserved_segment`). Each segment taken is given back."""
        self.forget_a_parents()
        with self._lock:
            if self._busy:
                return reserved_segment(size)
            self._busy = True
        try:
            if self._segment is None or self._size < size:
                self.free()  # its space counts for the larger one
                segment = reserved_segment(size)
                if isinstance(segment, str):
                    self._busy = False
                    return segment
                self._segment, self._size = segment, size
            return self._segment
        except BaseException:
            self._busy = False
            raise

    def unlink(self, segment: shared_memory.SharedMemory) -> None:
        """Remove the name of a segment taken, at once; its mapping goes when it is given back."""
        if segment is not self._segment:
            _unlink(segment)
        elif not self._unlinked:
            self._unlinked = True
            if self._owner == os.getpid():  # a fork's copy leaves the name to its parent
                segment.unlink()

    def give_back(self, segment: shared_memory.SharedMemory, keep: bool) -> None:
        """The end of a call's use of `segment`; the kept one stays for the next call if `keep`."""
        if segment is not self._segment:
            _unlink(segment)
            _close(segment)
            return
        if not keep:
            self.free()
        self._busy = False

    def free(self) -> None:
        """Remove the kept segment's name and let go of this process's mapping."""
        _free(self.__dict__)

    def forget_a_parents(self) -> None:
        """In a fork's copy, drop the parent's segment without removing its name."""
        if self._owner != os.getpid():
            self._segment, self._size, self._busy, self._owner = None, 0, False, os.getpid()
            self._lock = threading.Lock()  # another thread of the parent may have held it

    @property
    def name(self) -> Optional[str]:
        return None if self._segment is None else self._segment.name


def _unlink(segment: shared_memory.SharedMemory) -> None:
    try:
        segment.unlink()
    except FileNotFoundError:  # removed already, by `unlink` before the call's end
        pass


def _close(segment: shared_memory.SharedMemory) -> None:
    try:
        segment.close()
    except BufferError:  # a view still held by a traceback: the mapping goes with it
        pass


def _free(state: dict[str, object]) -> None:
    segment, unlinked = state.get("_segment"), state.get("_unlinked")
    state["_segment"], state["_size"], state["_unlinked"] = None, 0, False
    if not isinstance(segment, shared_memory.SharedMemory):
        return
    if not unlinked and state.get("_owner") == os.getpid():  # a fork's copy leaves the name to its parent
        segment.unlink()
    _close(segment)
