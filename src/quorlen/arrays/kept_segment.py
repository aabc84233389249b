"""The shared-memory segment of a `FingerprintPool`, kept from one call to the next.

Reserving a segment allocates every page of it in /dev/shm (see
`shared_segments`), and every process that maps a new segment faults each
of its pages in again: for the 256 MiB of eight workers this took 0.09 s of
the caller per call, beside 0.07 s of work spread over the workers. A kept
pool therefore keeps its segment, name and all, while the next call's
layout fits in it; the workers keep it mapped too. A call that needs more
frees it first, so that its space counts for the larger one. A failed call
frees it, and `close` does, as does the pool's garbage collection or the
interpreter's exit; until the name is removed, the resource tracker removes
it should the process die.
"""

from __future__ import annotations

import os
import weakref
from multiprocessing import shared_memory
from typing import Optional, Union

from ..workers.shared_segments import reserved_segment

__all__ = ["KeptSegment"]


class KeptSegment:
    """At most one reserved segment, owned by the process that reserved it."""

    def __init__(self) -> None:
        self._segment: Optional[shared_memory.SharedMemory] = None
        self._size = 0
        self._unlinked = False
        self._owner = os.getpid()
        # A pool that is dropped without `close` still removes its segment's
        # name, at the latest when the interpreter exits.
        weakref.finalize(self, _free, self.__dict__)

    def get(self, size: int) -> Union[shared_memory.SharedMemory, str]:
        """A segment of at least `size` bytes, the kept one where it is large
        enough, or why /dev/shm cannot give one (as `reserved_segment`)."""
        self.forget_a_parents()
        if self._segment is not None and self._size >= size:
            return self._segment
        self.free()
        segment = reserved_segment(size)
        if not isinstance(segment, str):
            self._segment, self._size = segment, size
        return segment

    def free(self) -> None:
        """Remove the segment's name and let go of this process's mapping."""
        _free(self.__dict__)

    def unlink(self) -> None:
        """Remove the segment's name at once; its mapping goes at `free`."""
        if self._segment is not None and not self._unlinked:
            self._unlinked = True
            if self._owner == os.getpid():  # a fork's copy leaves the name to its parent
                self._segment.unlink()

    def forget_a_parents(self) -> None:
        """In a fork's copy, drop the parent's segment without removing its name."""
        if self._owner != os.getpid():
            self._segment, self._size, self._owner = None, 0, os.getpid()

    @property
    def name(self) -> Optional[str]:
        return None if self._segment is None else self._segment.name


def _free(state: dict[str, object]) -> None:
    segment, unlinked = state.get("_segment"), state.get("_unlinked")
    state["_segment"], state["_size"], state["_unlinked"] = None, 0, False
    if not isinstance(segment, shared_memory.SharedMemory):
        return
    if not unlinked and state.get("_owner") == os.getpid():  # a fork's copy leaves the name to its parent
        segment.unlink()
    try:
        segment.close()
    except BufferError:  # a view still held by a traceback: the mapping goes with it
        pass
