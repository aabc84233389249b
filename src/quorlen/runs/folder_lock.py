"""One run per output folder: an exclusive lock held for the whole run.

Two runs on one folder would write the same outputs and remove each other's
temporaries. The lock is an advisory `flock` on a file in the folder, and
one on the folder itself, which no `rm` of the file can take away: the
kernel drops it when its holder ends, however it ends, so a killed run
never leaves a stale lock behind. The holder writes its process id into the
file only so that the refusal can name it; the id plays no part in locking.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import time
from typing import Callable, Iterator, Optional

from ..errors import FolderInUse

__all__ = ["LOCK_NAME", "locked_folder"]

LOCK_NAME = ".quorlen.lock"

# The holder writes its id just after it takes the lock; a refused run that
# looks in between waits this long for it.
_PID_WAIT = 0.2


def _holder(fd: int) -> Optional[int]:
    deadline = time.monotonic() + _PID_WAIT
    while True:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
        if text.isdigit():
            return int(text)
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


def _display(folder: str) -> str:
    return folder if folder.endswith(os.sep) else folder + os.sep


def _flock(fd: int, path: str, folder: str) -> None:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
            # A file system without locks: say which file could not be locked.
            raise OSError(error.errno, error.strerror, path) from error
        raise FolderInUse(_display(folder), None) from None


def _same_file(fd: int, path: str) -> bool:
    try:
        there = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (there.st_dev, there.st_ino) == (held.st_dev, held.st_ino)


@contextlib.contextmanager
def locked_folder(folder: str, say: Optional[Callable[[str], None]] = None) -> Iterator[None]:
    """Hold the lock of `folder` (which must exist) while the block runs; refuse at once if another run holds it.

    The folder itself is locked as well as the lock file: a lock file
    removed while a run holds it (``rm DIR/.quorlen.lock``) would otherwise
    let the next run lock a new one and go ahead beside it. A run whose lock
    file is gone or replaced when it ends says so through `say`.

    Raises
    ------
    FolderInUse
        Another process holds the lock.
    """
    # O_CLOEXEC: worker processes started from this one must not keep the
    # lock alive after this process is gone.
    path = os.path.join(folder, LOCK_NAME)
    with contextlib.ExitStack() as held:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        # Closing drops the lock. The file stays: a run that opened it just
        # before a removal would lock the removed file while the next run
        # locks a new one, and both would go ahead.
        held.callback(os.close, fd)
        try:
            _flock(fd, path, folder)
        except FolderInUse:
            raise FolderInUse(_display(folder), _holder(fd)) from None
        whole = _folder_descriptor(folder)
        if whole is not None:
            held.callback(os.close, whole)
            try:
                _flock(whole, folder, folder)
            except FolderInUse:
                raise FolderInUse(_display(folder), None) from None
            except OSError:
                pass  # a file system that locks files only: the lock file alone, as before
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode("ascii"), 0)
        yield
        if say is not None and not _same_file(fd, path):
            say(
                f"warning: the lock file {path} was removed or replaced during the run; "
                "the lock on the folder itself kept other runs out"
            )


def _folder_descriptor(folder: str) -> Optional[int]:
    try:
        return os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None
