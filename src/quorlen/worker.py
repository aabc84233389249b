"""The work done for one file, wherever it runs: read, fingerprint, write, describe.

Only small records travel back to the caller; the samples and the
fingerprint stay in the process that made them and go straight to disk.
"""
from __future__ import annotations

import dataclasses
import hashlib
import os
import tempfile
from typing import Any

import numpy as np
import numpy.typing as npt

from .audio import AudioFileError, fingerprint_file
from .config import Config

# Every temporary output starts with this, so that leftovers of a run that
# was killed can be recognised and removed by the next one.
TEMP_PREFIX = ".quorlen-tmp-"

Record = dict[str, Any]


@dataclasses.dataclass(frozen=True)
class FileTask:
    """One input file and where its fingerprint goes (`output` is relative to the output folder)."""

    source: str
    output: str


def source_stamp(path: str) -> dict[str, int]:
    """What tells a finished file from one that changed since: its size and modification time."""
    st = os.stat(path)
    return {"source_size": st.st_size, "source_mtime_ns": st.st_mtime_ns}


def write_atomically(array: npt.NDArray[np.float32], path: str) -> None:
    """Write `array` as .npy at `path` so that `path` is either absent, old, or complete."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    # Not named *.npy: what a killed run leaves behind must not pass for an output.
    fd, temp = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            np.save(out, array, allow_pickle=False)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise


def failure(task: FileTask, message: str) -> Record:
    return {"path": task.source, "output": task.output, "status": "error", "error": message}


def process_file(task: FileTask, out_dir: str, config: Config) -> Record:
    """Fingerprint one file into `out_dir`; never raises for a bad file, returns its error record."""
    try:
        stamp = source_stamp(task.source)
        result = fingerprint_file(task.source, config)
    except AudioFileError as error:
        return failure(task, str(error))
    except OSError as error:
        return failure(task, str(AudioFileError(task.source, f"unreadable ({error.strerror or error})")))
    except (ValueError, RuntimeError, OverflowError, MemoryError) as error:
        return failure(task, f"{task.source}: the fingerprint failed ({type(error).__name__}: {error})")
    target = os.path.join(out_dir, task.output)
    try:
        write_atomically(result.fingerprint, target)
    except OSError as error:
        return failure(task, f"{task.source}: cannot write {target} ({error.strerror or error})")
    facts = result.facts
    return {
        "path": task.source,
        "output": task.output,
        "sample_rate": facts.sample_rate,
        "channels": facts.channels,
        "frames": facts.frames,
        "config": config.as_dict(),
        "sha256": hashlib.sha256(result.fingerprint.tobytes()).hexdigest(),
        **stamp,
        "status": "ok",
    }
