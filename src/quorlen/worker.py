"""The work done for one file, wherever it runs: read, fingerprint, write, describe.

Only small records travel back to the caller; the samples and the
fingerprint stay in the process that made them and go straight to disk.
"""

from __future__ import annotations

import hashlib
import io
import os

import numpy as np
import numpy.typing as npt

from .audio import AudioFileError, fingerprint_file
from .config import Config
from .errors import reason
from .manifest import source_stamp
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


def process_file(task: FileTask, out_dir: str, config: Config) -> Record:
    """Fingerprint one file into `out_dir`; never raises for a bad file, returns its error record."""
    try:
        stamp = source_stamp(task.source)
        result = fingerprint_file(task.source, config, task.reading)
    except AudioFileError as error:
        return failure(task, str(error))
    except OSError as error:
        return failure(task, str(AudioFileError(task.source, f"unreadable ({reason(error)})")))
    except (ValueError, RuntimeError, OverflowError, MemoryError) as error:
        return failure(task, f"{task.source}: the fingerprint failed ({type(error).__name__}: {error})")
    target = os.path.join(out_dir, task.output)
    try:
        write_atomically(result.fingerprint, target)
    except OSError as error:
        return failure(task, f"{task.source}: cannot write {target} ({reason(error)})")
    facts = result.facts
    return {
        "path": task.source,
        "output": task.output,
        "sample_rate": facts.sample_rate,
        "channels": facts.channels,
        "frames": facts.frames,
        "config": config.as_dict(),
        "sha256": hashlib.sha256(result.fingerprint.tobytes()).hexdigest(),
        "source": stamp["source"],
        "source_size": stamp["source_size"],
        "source_mtime_ns": stamp["source_mtime_ns"],
        "read": task.reading.as_dict(),
        "status": "ok",
    }
