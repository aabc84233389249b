"""Reading a source from a store in blocks, and writing a finished output in one request.

Anything that may be a URL goes through here rather than `os` and `open`;
local paths keep their own code elsewhere; `file://` URLs name local files.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
from typing import Any, Iterator, Optional, Union, cast

import numpy as np
import numpy.typing as npt

from .access import filesystem
from .urls import READ_ONLY_SCHEMES, StorageOptions, local_path, one_line, scheme_of

__all__ = ["READ_BLOCK_BYTES", "TEMP_PREFIX", "open_for_reading", "write_npy", "write_once"]


# Temporaries of this package start so: a spool of a download, a local
# file on its way into place. Runs name theirs with it too, and remove
# only names that start so.
TEMP_PREFIX = ".quorlen-tmp-"

# Blocks of a source read ahead per request: large enough that a file takes
# few requests, small enough that a worker holds little beyond its samples.
READ_BLOCK_BYTES = 4 * 2**20


class _GuardedReader:
    """A store's file object for libsndfile: a read that fails is remembered, not swallowed.

    soundfile calls back into Python from C, where an exception is printed
    and lost, and libsndfile sees a short read: a dropped connection would
    pass for a truncated file. The failure is raised again once the
    reading is over. So is an interrupt (Ctrl-C, or a signal that stops the
    run) that lands in a read: lost there, the run would go on, and report
    the file it was reading as not audio.
    """

    def __init__(self, file: Any) -> None:
        self._file = file
        self.failure: Optional[BaseException] = None

    def _guard(self, call: Any, fallback: Any) -> Any:
        if self.failure is not None:
            return fallback
        try:
            return call()
        except BaseException as error:  # KeyboardInterrupt too: see the class's comment
            self.failure = error
            return fallback

    def read(self, size: int = -1) -> bytes:
        return cast(bytes, self._guard(lambda: self._file.read(size), b""))

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return cast(int, self._guard(lambda: self._file.seek(offset, whence), -1))

    def tell(self) -> int:
        return cast(int, self._guard(self._file.tell, -1))

    def seekable(self) -> bool:
        return True

    def readable(self) -> bool:
        return True


@contextlib.contextmanager
def _interrupts_kept(guarded: _GuardedReader) -> Iterator[None]:
    """Keep for `guarded` an interrupt that a callback from libsndfile drops.

    A signal's handler runs wherever Python is, so its `Stopped` may be
    raised in soundfile's own frames of a callback, outside the reader's
    guards; cffi then hands it to `sys.unraisablehook` and goes on. Kept
    here, it is raised as itself when the reading is over.
    """
    previous = sys.unraisablehook

    def keep(unraisable: Any) -> None:
        error = unraisable.exc_value
        if isinstance(error, BaseException) and not isinstance(error, Exception):
            if guarded.failure is None:
                guarded.failure = error
            return
        previous(unraisable)

    sys.unraisablehook = keep
    try:
        yield
    finally:
        sys.unraisablehook = previous


def _serves_ranges(file: Any, scheme: str) -> bool:
    """Whether `file` can seek anywhere: a store's file can; an HTTP server may ignore ranges."""
    if not file.seekable():
        return False
    if scheme not in READ_ONLY_SCHEMES:
        return True
    size = getattr(file, "size", None)
    if not size:
        return False  # no length: soundfile needs one
    if size <= READ_BLOCK_BYTES:
        return True  # the first block holds it all
    try:
        # The last byte: a server that ignores ranges answers with the whole
        # file, which fsspec refuses as soon as it sees the headers.
        file.seek(size - 1)
        file.read(1)
        file.seek(0)
    except ValueError:
        return False
    return True


@contextlib.contextmanager
def open_for_reading(
    path: Union[str, os.PathLike[str]], options: Optional[StorageOptions] = None
) -> Iterator[Union[int, Any]]:
    """What soundfile reads `path` from: a file descriptor for a local path, a block-reading file object for a URL.

    A store's object is read in blocks through range requests (every format
    libsndfile reads seeks, and OGG reads its last page first). A store that
    cannot seek (HTTP without ranges) is copied into a temporary file first.
    A read that failed inside libsndfile is raised as OSError on leaving.

    Raises
    ------
    OSError
        The path cannot be opened (FileNotFoundError, PermissionError, ...),
        or a read failed in the middle.
    """
    local = local_path(path)
    if local is not None:
        fd = os.open(local, os.O_RDONLY)
        try:
            yield fd
        finally:
            os.close(fd)
        return
    url = cast(str, path)
    fs, inner = filesystem(url, options)
    with contextlib.ExitStack() as stack:
        try:
            file = stack.enter_context(
                fs.open(
                    inner, "rb", block_size=READ_BLOCK_BYTES, cache_type="blockcache", cache_options={"maxblocks": 2}
                )
            )
        except OSError:
            raise
        except Exception as error:  # a store's own errors (botocore's, aiohttp's) as one OSError
            raise OSError(f"{type(error).__name__}: {one_line(error, options)}") from None
        if not _serves_ranges(file, scheme_of(url)):
            # No seeking here: every format libsndfile reads needs it, so the
            # object is copied once, as it streams, into a temporary file.
            file.close()
            stream = stack.enter_context(fs.open(inner, "rb", block_size=0))
            spool = stack.enter_context(tempfile.TemporaryFile(prefix=TEMP_PREFIX))
            while block := stream.read(READ_BLOCK_BYTES):
                spool.write(block)
            spool.seek(0)
            file = spool
        guarded = _GuardedReader(file)
        try:
            with _interrupts_kept(guarded):
                yield guarded
        finally:
            if guarded.failure is not None:
                failure = guarded.failure
                if not isinstance(failure, Exception):
                    raise failure  # an interrupt goes on as itself
                raise OSError(f"read failed ({type(failure).__name__}: {one_line(failure, options)})") from None


def write_once(
    url: str,
    data: Union[bytes, bytearray],
    options: Optional[StorageOptions] = None,
    *,
    exclusive: bool = False,
    part_bytes: int = 50 * 2**20,
) -> None:
    """Store `data` at ``url`` in one request (or one multipart upload completed at the end).

    The object under its final name is the old one, or absent, until the
    whole of `data` is stored: a failure part way leaves nothing new.
    With `exclusive`, an existing object makes it fail (FileExistsError) on
    stores that support conditional creation.
    """
    local = local_path(url)
    if local is not None:
        _write_local_once(local, data, exclusive)
        return
    fs, path = filesystem(url, options)
    extra: dict[str, Any] = {"mode": "create"} if exclusive else {}
    if scheme_of(url) in ("s3", "s3a"):
        extra["chunksize"] = part_bytes
    fs.pipe_file(path, data, **extra)


def _write_local_once(path: str, data: Union[bytes, bytearray], exclusive: bool) -> None:
    # A local file grows as it is written: it gets its final name only once complete.
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        if exclusive:
            os.link(temp, path)  # fails with FileExistsError where a file is in the way
            os.unlink(temp)
        else:
            os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp)
        raise


def write_npy(array: npt.NDArray[np.float32], url: str, options: Optional[StorageOptions] = None, **write: Any) -> None:
    """Write `array` as .npy at ``url``, complete or not at all (see `write_once`)."""
    array = np.ascontiguousarray(array)
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(array))
    # One copy of the samples, not two: the header and the data laid out once.
    data = bytearray(header.tell() + array.nbytes)
    data[: header.tell()] = header.getbuffer()
    data[header.tell() :] = array.view(np.uint8).reshape(-1).data
    write_once(url, data, options, **write)
