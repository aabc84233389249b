"""The memory of a kept pool's results, kept from one call to the next.

A call's result is the largest thing it writes: its rows' size in fresh
pages of an ordinary array, which the calling thread faulted in and copied
every chunk into out of the segment. A kept pool instead keeps one
shared-memory segment the size of a result, mapped once in the caller and
in each worker: the workers write their rows' results straight into it, and
the call returns an array that is a view of it. For 2048 x 65536 rows on
seven workers, a call went from 0.106-0.111 s to 0.097-0.098 s, the caller's
processor time from 0.11-0.19 s to 0.07 s. The first call pays for it:
reserving 512 MiB and mapping it into seven workers made it 0.50 s instead
of 0.23 s, which the next dozen calls or so make up for.

A result is never overwritten while anything holds it: a segment serves a
call only while no array of the result it last held lives (a view of a
few of its rows included). The usual loop, ``prints = pool.fingerprint(batch)``,
holds the previous result while the next call runs, so a call that finds
the segment held reserves a second one: with one, every other call of that
loop made an ordinary array (medians of 0.093-0.096 s on eight workers,
some of those calls up to 0.39 s), with two every call has kept memory
(0.086-0.088 s, none above 0.093 s), for a second result's size
in /dev/shm, reserved only by a caller that holds results. A call that
finds both held, or one made meanwhile from another thread, gets an
ordinary array, as a pool without this memory gives. Once a segment is
given up (at `close`, when a call needs a larger one, when a
call fails), a result that lives on keeps its mapping: its memory stays
valid and goes with the last view of it.

A fork shares a shared mapping with the child, where writes in either would
show in the other, and where the parent's next call would overwrite what the
child holds. So before any fork the held result is given up, and its mapping
replaced, at the same address and with the same contents, by a private
mapping of the same file: parent and child then see the copy-on-write
memory of an ordinary array. A held result whose segment is given up for
another reason (`close`) is made private as well, for the forks to come.
"""

from __future__ import annotations

import ctypes
import mmap
import os
import secrets
import sys
import threading
import warnings
import weakref
from multiprocessing import resource_tracker
from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt

from ..workers.shared_segments import SHM_FOLDER, reserve_file

__all__ = ["KEPT_RESULTS", "KeptResult", "ResultMemory"]

# A loop such as ``prints = pool.fingerprint(batch)`` holds the previous
# result while the next call runs: with one memory only every other call
# could use it.
KEPT_RESULTS = 2


class ResultMemory:
    """One reserved segment in /dev/shm, mapped shared in this process."""

    def __init__(self, name: str, descriptor: int, size: int) -> None:
        self.name, self.size, self._descriptor = name, size, descriptor
        self._owner = os.getpid()
        # Not mapped in ahead, unlike in the workers: that took the first
        # call 0.09 s for 512 MiB, while the caller's reads fault its pages
        # in 16 at a time, once, and only where it reads.
        self.map: Optional[mmap.mmap] = mmap.mmap(descriptor, size)
        self.address = np.frombuffer(self.map, np.uint8).ctypes.data
        # Until the name is removed, the tracker removes it should this process die first.
        resource_tracker.register("/" + name, "shared_memory")
        self._unlinked = False
        self.handed: Optional[weakref.ref[npt.NDArray[np.float32]]] = None

    def held(self) -> bool:
        return self.handed is not None and self.handed() is not None

    def array(self, shape: tuple[int, int]) -> npt.NDArray[np.float32]:
        """The first rows x samples of the segment as a float32 array, handed out."""
        assert self.map is not None
        flat = np.frombuffer(self.map, np.float32, count=shape[0] * shape[1])
        # Every view of the result has `flat` as its base: while any lives, so does it.
        self.handed = weakref.ref(flat)
        return flat.reshape(shape)

    def unlink(self) -> None:
        if self._unlinked or self._owner != os.getpid():  # a fork's copy leaves the name to its parent
            return
        self._unlinked = True
        try:
            os.unlink(os.path.join(SHM_FOLDER, self.name))
        except FileNotFoundError:
            pass
        resource_tracker.unregister("/" + self.name, "shared_memory")

    def release(self) -> None:
        """Remove the name and let go of this process's hold; a result still held keeps its mapping,
        made private, since no fork that comes later would find it any more."""
        self.unlink()
        self.make_private()
        descriptor, self._descriptor = self._descriptor, -1
        if descriptor >= 0:
            os.close(descriptor)
        memory, self.map = self.map, None
        if memory is not None and not self.held():
            try:
                memory.close()
            except BufferError:  # a view made meanwhile, by another thread: the mapping goes with it
                pass

    def make_private(self) -> None:
        """Map the held result's pages privately where they are, so that a fork copies them on write."""
        if self._descriptor < 0 or not self.held():
            return
        _remap_private(self.address, self.size, self._descriptor)


class KeptResult:
    """Up to `KEPT_RESULTS` `ResultMemory` of a kept pool, each lent to one call at a time.

    A second one is reserved only when a call finds the first still held:
    a caller that lets go of each result before the next call keeps one."""

    def __init__(self) -> None:
        self._memories: list[ResultMemory] = []
        self._lent: Optional[ResultMemory] = None  # the one a call is writing, if any
        self._busy = False  # a call has one, or is reserving one
        self._lock = threading.Lock()
        self._owner = os.getpid()
        weakref.finalize(self, _release, self.__dict__)
        if hasattr(os, "register_at_fork"):
            # One entry per kept pool: the interpreter offers no way to take it back.
            os.register_at_fork(before=_before_fork(weakref.ref(self)))

    def take(self, size: int) -> Optional[ResultMemory]:
        """The segment for a call's result of `size` bytes, or None: the
        previous results are still held, another call has a segment, or
        /dev/shm has no room (the call then makes an ordinary array)."""
        self.forget_a_parents()
        if not sys.platform.startswith("linux") or size == 0:
            return None
        with self._lock:
            if self._busy:
                return None
            free = [memory for memory in self._memories if not memory.held()]
            fits = [memory for memory in free if memory.size >= size]
            if fits:
                self._busy, self._lent = True, fits[0]
                return fits[0]
            if free:
                # Too small, and held by nobody: its space counts for the larger one.
                self._drop(free[0])
            elif len(self._memories) >= KEPT_RESULTS:
                return None
            self._busy = True
        try:
            memory = self._reserve(size)
        except BaseException:
            self._busy = False
            raise
        with self._lock:
            if memory is None:
                self._busy = False
            else:
                self._memories.append(memory)
                self._lent = memory
        return memory

    @staticmethod
    def _reserve(size: int) -> Optional[ResultMemory]:
        name = f"quorlen-result-{os.getpid()}-{secrets.token_hex(8)}"
        descriptor = reserve_file(name, size)
        if isinstance(descriptor, str):
            return None
        try:
            return ResultMemory(name, descriptor, size)
        except BaseException:
            os.close(descriptor)
            os.unlink(os.path.join(SHM_FOLDER, name))
            raise

    def give_back(self, memory: ResultMemory, keep: bool) -> None:
        """The end of a call's use of `memory`; it serves a later call if `keep`."""
        with self._lock:
            if memory is self._lent:
                self._busy, self._lent = False, None
            if not keep and memory in self._memories:
                self._drop(memory)

    def free(self) -> None:
        _release(self.__dict__)

    def forget_a_parents(self) -> None:
        """In a fork's copy, drop the parent's segments, leaving their names to the parent."""
        if self._owner != os.getpid():
            self._memories, self._lent, self._busy, self._owner = [], None, False, os.getpid()
            self._lock = threading.Lock()

    def give_up_held(self) -> None:
        """Before a fork: each held result becomes private memory and its segment is given up."""
        if self._owner != os.getpid():
            return
        with self._lock:
            for memory in list(self._memories):
                # The one a call under way on another thread writes is left:
                # no thread of the child can reach that result, and its
                # workers may still have to attach to the segment by name.
                if memory is not self._lent and memory.held():
                    self._drop(memory)

    def _drop(self, memory: ResultMemory) -> None:
        self._memories.remove(memory)
        memory.release()


def _before_fork(pool: weakref.ref[KeptResult]) -> Callable[[], None]:
    def give_up() -> None:
        kept = pool()
        if kept is not None:
            kept.give_up_held()

    return give_up


def _release(state: dict[str, Any]) -> None:
    memories, state["_memories"] = state.get("_memories") or [], []
    if state.get("_owner") == os.getpid():
        for memory in memories:
            memory.release()


_PROT_READ_WRITE = getattr(mmap, "PROT_READ", 1) | getattr(mmap, "PROT_WRITE", 2)
_MAP_PRIVATE_FIXED = getattr(mmap, "MAP_PRIVATE", 2) | 0x10  # MAP_FIXED, the same on every Linux


def _remap_private(address: int, size: int, descriptor: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    remap = libc.mmap
    remap.restype = ctypes.c_void_p
    remap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    # Replaces the shared mapping in one step: no moment where the address is unmapped.
    if remap(address, size, _PROT_READ_WRITE, _MAP_PRIVATE_FIXED, descriptor, 0) != address:
        # Only the kernel's limit on mappings makes this fail. The segment is
        # given up all the same, so no call of this pool writes there again;
        # a child forked now shares the pages with this process.
        number = ctypes.get_errno()
        warnings.warn(
            f"quorlen: a kept result could not be made private before a fork ({os.strerror(number)}):"
            " this process and the child share its memory",
            RuntimeWarning,
            stacklevel=2,
        )
