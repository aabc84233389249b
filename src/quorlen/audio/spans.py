"""Reading one stretch of an audio file, block by block, without the rest of it.

A picture of a long recording needs only the stretch it shows: reading the
whole file first would hold the hour for a minute's picture.
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ..errors import UsageError
from ..store import urls
from .formats import EXACT_SEEK_FORMATS
from .reading import (
    AudioFacts,
    AudioFileError,
    _decoder_errors,
    _sequential,
    _soundfile,
    open_source,
)

__all__ = ["DEFAULT_DURATION", "SPAN_BLOCK_FRAMES", "Span", "choose_span", "read_span"]

if TYPE_CHECKING:
    PathLike = Union[str, "os.PathLike[str]"]

# The stretch fingerprinted when no duration is asked for: a minute is
# finely resolved across a picture's thousand-odd columns and costs tens of
# megabytes at any common rate, where an hour would cost gigabytes.
DEFAULT_DURATION = 60.0

# Frames per read of a stretch (for a picture, never for a fingerprint a
# run writes): large enough that the per-call cost vanishes, small enough
# that the decode buffer is a rounding error beside the stretch. Not
# reading.DECODE_BLOCK_FRAMES, whose size is kept for the samples' sake.
SPAN_BLOCK_FRAMES = 1 << 16


@dataclasses.dataclass(frozen=True)
class Span:
    """The stretch of a file that was read: `frames` frames from frame `start`."""

    facts: AudioFacts
    start: int
    frames: int

    @property
    def start_seconds(self) -> float:
        return self.start / self.facts.sample_rate

    @property
    def end_seconds(self) -> float:
        return (self.start + self.frames) / self.facts.sample_rate

    @property
    def whole_file(self) -> bool:
        return self.start == 0 and self.frames == self.facts.frames


def choose_span(facts: AudioFacts, start: float, duration: Optional[float]) -> tuple[int, int]:
    """The first frame and the number of frames of the stretch from `start` seconds lasting `duration`.

    A stretch that would run past the end of the file ends with the file;
    ``duration=None`` means to the end.

    Parameters
    ----------
    facts : AudioFacts
        The file's rate and length.
    start : float
        Seconds from the beginning, at least 0 and before the end.
    duration : float or None
        Seconds, more than 0.

    Returns
    -------
    tuple of int
        (first frame, frames).

    Raises
    ------
    UsageError
        If `start` is negative, not finite or at or beyond the end of the
        file, or `duration` is not positive or holds no whole sample.

    Examples
    --------
    >>> choose_span(AudioFacts(sample_rate=8000, channels=1, frames=24000), 1.0, 60.0)
    (8000, 16000)
    """
    rate = facts.sample_rate
    length = facts.frames / rate
    if not (math.isfinite(start) and start >= 0):
        raise UsageError(f"the start must be 0 s or later, not {start:g} s")
    if duration is not None and not (duration > 0):  # also refuses NaN
        raise UsageError(f"the duration must be more than 0 s, not {duration:g} s")
    first = round(start * rate)
    if first >= facts.frames:
        raise UsageError(f"the start, {start:g} s, is at or beyond the end of the file, which lasts {length:g} s")
    frames = facts.frames - first
    if duration is not None and math.isfinite(duration):
        frames = min(frames, round(duration * rate))
    if frames < 1:
        raise UsageError(f"a duration of {duration:g} s holds no sample at {rate} Hz")
    return first, frames


def _read_blocks(audio: Any, rows: npt.NDArray[np.float32], first: int) -> int:
    """Fill `rows` with the frames from `first` on; the number of frames there were."""
    wanted = rows.shape[1]
    scratch = np.empty((SPAN_BLOCK_FRAMES, rows.shape[0]), np.float32)
    if audio.format in EXACT_SEEK_FORMATS:
        # The file object says it cannot seek (so that reads never seek
        # behind our back), but libsndfile seeks these formats exactly.
        position = int(audio.seek(first))
    else:
        # Decoded from the start in whole blocks, the stretch holds the very
        # samples that a block-by-block read of the whole file gives.
        position = 0
    done = 0
    while done < wanted:
        block = audio.read(SPAN_BLOCK_FRAMES, dtype="float32", always_2d=True, out=scratch)
        if len(block) == 0:
            break
        # The part of this block that lies in the stretch.
        low, high = max(position, first + done), min(position + len(block), first + wanted)
        if high > low:
            rows[:, low - first : high - first] = block[low - position : high - position].T
            done = high - first
        position += len(block)
    return done


def read_span(
    path: PathLike,
    start: float = 0.0,
    duration: Optional[float] = DEFAULT_DURATION,
    storage_options: Optional[urls.StorageOptions] = None,
) -> tuple[npt.NDArray[np.float32], Span]:
    """The samples of one stretch of a file, as float32 rows (channels, frames), and where it lies.

    Reads block by block into the rows, so memory follows the stretch, not
    the file. A file that ends before its header says is read as far as its
    data goes, and the returned `Span` tells how far that was.

    Parameters
    ----------
    path : str or os.PathLike
        An audio file that soundfile reads, or an fsspec URL of one.
    start : float
        Seconds from the beginning of the file.
    duration : float or None
        Seconds to read (`DEFAULT_DURATION` unless given); None reads to the end.
    storage_options : dict, optional
        Options for fsspec when `path` is a URL.

    Returns
    -------
    samples : numpy.ndarray
        float32, shape (channels, frames), each row contiguous.
    span : Span
        The file's facts and the frames read.

    Raises
    ------
    AudioFileError
        For a file that cannot be read: unreadable, not a regular file, not
        audio, empty, or with no data where the stretch should be.
    UsageError
        For a stretch outside the file (see `choose_span`).
    MissingDependency
        If soundfile is not installed.
    """
    soundfile = _soundfile()
    opened, source = open_source(path, storage_options)
    # Leaving `opened` raises a read of the store that failed inside libsndfile.
    with _decoder_errors(path, soundfile), opened, _sequential(soundfile)(source, closefd=False) as audio:
        facts = AudioFacts(int(audio.samplerate), int(audio.channels), int(audio.frames))
        if facts.frames <= 0:
            raise AudioFileError(path, "empty (no audio frames)")
        first, frames = choose_span(facts, start, duration)
        try:
            rows = np.empty((facts.channels, frames), np.float32)
        except MemoryError:
            raise UsageError(
                f"{frames} frames of {facts.channels} channels do not fit in memory: ask for a shorter duration"
            ) from None
        done = _read_blocks(audio, rows, first)
    if done == 0:
        raise AudioFileError(
            path, f"corrupt (header promises {facts.frames} frames, data holds none from frame {first} on)"
        )
    if done < frames:
        rows = np.ascontiguousarray(rows[:, :done])
    return rows, Span(facts, first, done)
