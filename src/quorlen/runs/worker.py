"""The work done for one file, wherever it runs: read, fingerprint, write, describe.

Only small records travel back to the caller; the samples and the
fingerprint stay in the process that made them and go straight to disk, or
to the store in one request when the output folder is a URL.
"""

from __future__ import annotations

import errno
import hashlib
import io
import os
from typing import Any, Optional, cast

import numpy as np
import numpy.typing as npt

from ..audio.reading import AudioFileError, fingerprint_file
from ..config import Config
from ..errors import error_text, reason
from ..store import objects, urls
from ..version import __version__
from .manifest import source_stamp
from .output_paths import UNSAFE_NAME, unsafe_in_folder, unsafe_name
from .tasks import FileTask, Record, failure, temporary_name

__all__ = ["process_file", "write_atomically"]


def _create_temporary(folder: str, output_name: str) -> tuple[int, str]:
    while True:
        temp = os.path.join(folder, temporary_name(output_name))
        try:
            # 0o666 under the umask, as a plain open() would make it: the
            # outputs are for other users and other accounts' workers too.
            return os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), temp
        except FileExistsError:
            continue


def _npy_header(array: npt.NDArray[np.float32]) -> bytes:
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, np.lib.format.header_data_from_array_1_0(array))
    return header.getvalue()


def _write_all(fd: int, data: bytes | memoryview) -> None:
    # os.write reports a full disk as ENOSPC; NumPy's own file writer turns
    # it into a count of bytes requested and written.
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view) :]


def _sync_folder(folder: str) -> None:
    # The rename is only durable once the folder's entry is on disk too.
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomically(array: npt.NDArray[np.float32], path: str) -> None:
    """Write `array` as .npy at `path` so that `path` is either absent, old, or complete.

    The file gets the permissions a plain ``open()`` would give it under the
    process's umask, and is on disk, with its name, when this returns. A
    failure leaves no temporary behind.
    """
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    contiguous = np.ascontiguousarray(array)
    # Not named *.npy: what a killed run leaves behind must not pass for an output.
    fd, temp = _create_temporary(folder, os.path.basename(path))
    try:
        try:
            _write_all(fd, _npy_header(contiguous))
            _write_all(fd, contiguous.data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder)


def _one_line(error: BaseException, options: Optional[urls.StorageOptions]) -> str:
    text = reason(error) if isinstance(error, OSError) else error_text(error)
    return urls.redact(text, options)


def _target(out_dir: str, output: str) -> str:
    local = urls.local_path(out_dir)
    return os.path.join(local, output) if local is not None else urls.join(out_dir, output)


def _name_too_long(target: str, output: str) -> Optional[str]:
    """Which name of `output` (its own, or a folder's on the way) is longer than the file system takes, if one is."""
    folder = os.path.dirname(target)
    while folder and not os.path.isdir(folder):
        folder = os.path.dirname(folder)
    try:
        most = os.pathconf(folder or ".", "PC_NAME_MAX")
    except (OSError, ValueError):
        most = 255
    *folders, own = output.split("/")
    for name, what in [(own, "the output name"), *((part, f"the output folder name {part}") for part in folders)]:
        size = len(os.fsencode(name))
        if size > most:
            return f"{what} is {size} bytes, more than this file system takes"
    return None


def _unsafe(out_dir: str, output: str) -> Optional[str]:
    # Asked here too, where the writing happens: a worker's folders are its
    # own, and a link may have appeared in the output tree since the scan.
    local = urls.local_path(out_dir)
    return unsafe_in_folder(local, output) if local is not None else unsafe_name(output)


def process_file(
    task: FileTask, out_dir: str, config: Config, storage_options: Optional[urls.StorageOptions] = None
) -> Record:
    """Fingerprint one file into `out_dir`; never raises for a bad file, returns its error record.

    The source and `out_dir` may be URLs, read and written with
    `storage_options`; an output on a store is complete or absent, and is
    sent from memory, with no local copy.
    """
    shown = urls.shown(task.source)
    try:
        stamp = source_stamp(task.source, storage_options, task.stamp)
        result = fingerprint_file(task.source, config, task.reading, storage_options)
    except AudioFileError as error:
        return failure(task, str(error))
    except OSError as error:
        return failure(task, str(AudioFileError(task.source, f"unreadable ({_one_line(error, storage_options)})")))
    except (ValueError, RuntimeError, OverflowError, MemoryError) as error:
        return failure(task, f"{shown}: the fingerprint failed ({type(error).__name__}: {error})")
    except Exception as error:  # a store's own errors while it is asked for the stamp
        cause = f"{type(error).__name__}: {_one_line(error, storage_options)}"
        return failure(task, str(AudioFileError(task.source, f"unreadable ({cause})")))
    why = _unsafe(out_dir, task.output)
    if why is not None:
        return failure(task, f"{shown}: {UNSAFE_NAME} ({why})")
    target = _target(out_dir, task.output)
    try:
        if urls.is_url(target):
            objects.write_npy(result.fingerprint, target, storage_options)
        else:
            write_atomically(result.fingerprint, target)
    except Exception as error:  # OSError locally; a store raises its own too
        shown_target = urls.shown(target)
        cause = _one_line(error, storage_options)
        if isinstance(error, OSError) and error.errno == errno.ENAMETOOLONG:
            cause = _name_too_long(target, task.output) or cause
        return failure(task, f"{shown}: cannot write {shown_target} ({cause})")
    facts = result.facts
    fields: dict[str, Any] = {
        "path": task.source,
        "output": task.output,
        "sample_rate": facts.sample_rate,
        "channels": facts.channels,
        "frames": facts.frames,
        "config": config.as_dict(),
        "sha256": hashlib.sha256(result.fingerprint.tobytes()).hexdigest(),
        **stamp,
        "read": task.reading.as_dict(),
        "status": "ok",
        "quorlen_version": __version__,
    }
    return cast(Record, fields)
