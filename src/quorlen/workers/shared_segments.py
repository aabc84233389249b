"""Shared memory that is there when it is written, or the reason, in words, why it cannot be had.

Linux keeps POSIX shared memory, and multiprocessing's semaphores, as files
in /dev/shm, a tmpfs. A segment is made at its full size but takes memory
only as its pages are first written, and a write beyond what the file
system may hold kills the writer with SIGBUS: a worker process dies in the
middle of its chunk. Containers often give /dev/shm only 64 MiB, and two
callers that each found room for their segment can both have counted on
the same free space. So a segment is reserved whole (its blocks allocated)
before anything is written into it, and a /dev/shm that is full, read-only,
unwritable or missing is found before any work is spread, named in the
reason, never left to a worker's death or to an error that reads as if some
other file system were at fault.
"""

from __future__ import annotations

import errno
import multiprocessing
import os
import sys
from multiprocessing import shared_memory
from typing import Optional, Union

from ..errors import reason

__all__ = ["SHM_FOLDER", "reserve_file", "reserved_segment", "why_no_semaphores"]

# Where Linux keeps POSIX shared memory.
SHM_FOLDER = "/dev/shm"


def _size_text(size: int) -> str:
    if size >= 1 << 20:
        return f"{size / (1 << 20):.1f} MiB"
    return f"{-(-size // 1024)} KiB"


def _free_bytes() -> Optional[int]:
    try:
        facts = os.statvfs(SHM_FOLDER)
    except (OSError, AttributeError):
        return None  # no such folder, or no statvfs: what creating a segment says counts
    return facts.f_bavail * facts.f_frsize


def _what_is_wrong(error: OSError) -> str:
    """What the OS error says of /dev/shm, as the end of a sentence about it."""
    if error.errno == errno.EROFS:
        return "is read-only"
    if error.errno == errno.ENOENT:
        return "is missing"
    if error.errno in (errno.EACCES, errno.EPERM):
        return "this process may not write"
    if error.errno == errno.ENOSPC:
        free = _free_bytes()
        return "is full" if free is None else f"has {_size_text(free)} free"
    return f"refuses it ({reason(error)})"


def _where() -> str:
    return SHM_FOLDER if sys.platform.startswith("linux") else "the system's shared memory"


def _reserve_descriptor(descriptor: int, size: int) -> None:
    if hasattr(os, "posix_fallocate"):
        # Allocates every block now, or fails with ENOSPC; later writes
        # through the mapping then cannot run out of room.
        os.posix_fallocate(descriptor, 0, size)


def _reserve(segment: shared_memory.SharedMemory, size: int) -> None:
    descriptor = getattr(segment, "_fd", -1)
    if isinstance(descriptor, int) and descriptor >= 0:
        _reserve_descriptor(descriptor, size)


def _needed(size: int) -> str:
    return f"the worker processes need {_size_text(size)} of shared memory in {_where()}, which"


def reserve_file(name: str, size: int) -> Union[int, str]:
    """An open descriptor of the new file `name` in /dev/shm, `size` bytes
    already allocated, or why it cannot be had (as `reserved_segment`)."""
    free = _free_bytes()
    if free is not None and free < size:
        return f"{_needed(size)} has {_size_text(free)} free"
    path = os.path.join(SHM_FOLDER, name)
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    except OSError as error:
        return f"{_needed(size)} {_what_is_wrong(error)}"
    try:
        os.ftruncate(descriptor, size)
        _reserve_descriptor(descriptor, size)
    except OSError as error:
        os.close(descriptor)
        os.unlink(path)
        return f"{_needed(size)} {_what_is_wrong(error)}"
    return descriptor


def reserved_segment(size: int) -> Union[shared_memory.SharedMemory, str]:
    """A new shared-memory segment of `size` bytes whose memory is already
    allocated, or why it cannot be had: a clause that names /dev/shm and the
    space asked for."""
    needed = _needed(size)
    free = _free_bytes()
    if free is not None and free < size:  # what creating and reserving it would find out, at once
        return f"{needed} has {_size_text(free)} free"
    try:
        segment = shared_memory.SharedMemory(create=True, size=size)
    except OSError as error:
        return f"{needed} {_what_is_wrong(error)}"
    try:
        _reserve(segment, size)
    except OSError as error:
        segment.close()
        segment.unlink()
        return f"{needed} {_what_is_wrong(error)}"
    return segment


def why_no_semaphores() -> Optional[str]:
    """Why this process cannot make the semaphores of a process pool, or None when it can."""
    try:
        multiprocessing.Lock()  # made and unlinked at once; its name lives in /dev/shm a moment
    except OSError as error:
        return f"the worker processes need semaphores in {_where()}, which {_what_is_wrong(error)}"
    return None
