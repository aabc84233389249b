"""How a file's samples are taken before they are fingerprinted: all of them as stored, or mixed, resampled, cut."""

from __future__ import annotations

import dataclasses
import math
import numbers
import operator
from typing import Optional, Union

__all__ = ["ReadOptions", "with_keywords"]


def _rate(rate: object, name: str) -> int:
    """A rate in Hz as an int: integers, and floats that are whole (librosa gives rates as floats)."""
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real):
        raise TypeError(f"{name} must be a whole number of Hz, not {rate!r}")
    if hasattr(type(rate), "__index__"):
        hz = operator.index(rate)  # type: ignore[arg-type]
    elif float(rate).is_integer():
        hz = int(float(rate))
    else:
        raise ValueError(f"{name} must be a whole number of Hz, not {rate}")
    if not 1 <= hz <= 2**31 - 1:
        raise ValueError(f"{name} must be a positive number of Hz, not {rate}")
    return hz


def _seconds(value: object, name: str, *, zero: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, not {value!r}")
    seconds = float(value)
    if not (math.isfinite(seconds) and (seconds >= 0 if zero else seconds > 0)):
        kind = "a number of seconds from 0 on" if zero else "a positive number of seconds"
        raise ValueError(f"{name} must be {kind}, not {value}")
    return seconds


@dataclasses.dataclass(frozen=True, init=False)
class ReadOptions:
    """What is done to a file's samples between the decoder and the fingerprint.

    The defaults change nothing: the fingerprint is that of the file's own
    samples, bit for bit. Set any of them to make fingerprints of files that
    differ in rate or channel count comparable (at the price of depending on
    the resampler's version, see the formats page of the documentation).

    Parameters
    ----------
    sample_rate : int, optional
        Resample every file to this rate in Hz (with soxr, quality HQ); a
        file already at this rate is left as it is. None keeps each file's
        own rate. A float is taken if it is a whole number, as librosa
        gives rates.
    mono : bool
        Mix the channels down to one, their mean, before any resampling.
    max_duration : float, optional
        Read at most this many seconds from ``offset`` on (at least one
        frame). None reads to the end of the file.
    offset : float
        Start this many seconds into each file, at its own rate: the frames
        before are decoded and let go, never kept.

    Examples
    --------
    >>> from quorlen import ReadOptions
    >>> ReadOptions(sample_rate=11025.0, mono=True).as_dict()
    {'sample_rate': 11025, 'mono': True, 'max_duration': None}
    >>> ReadOptions(max_duration=2).frame_limit(8000)
    16000
    >>> ReadOptions(offset=0.5).frame_start(8000)
    4000
    """

    sample_rate: Optional[int]
    mono: bool
    max_duration: Optional[float]
    offset: float

    def __init__(
        self,
        sample_rate: Optional[float] = None,
        mono: bool = False,
        max_duration: Optional[float] = None,
        offset: float = 0.0,
    ) -> None:
        if not isinstance(mono, bool):
            raise TypeError(f"ReadOptions.mono must be True or False, not {mono!r}")
        rate = None if sample_rate is None else _rate(sample_rate, "ReadOptions.sample_rate")
        duration = None if max_duration is None else _seconds(max_duration, "ReadOptions.max_duration", zero=False)
        object.__setattr__(self, "sample_rate", rate)
        object.__setattr__(self, "mono", mono)
        object.__setattr__(self, "max_duration", duration)
        object.__setattr__(self, "offset", _seconds(offset, "ReadOptions.offset", zero=True))

    def frame_start(self, rate: int) -> int:
        """The first frame read from a file at `rate` Hz."""
        return math.floor(self.offset * rate)

    def frame_limit(self, rate: int) -> Optional[int]:
        """The most frames to read from a file at `rate` Hz, or None for all of them."""
        if self.max_duration is None:
            return None
        return max(1, math.floor(self.max_duration * rate))

    def as_dict(self) -> dict[str, Union[int, float, bool, None]]:
        """The options as a manifest records them; ``offset`` only where it is set.

        Outputs written before there was an offset were all made from the
        start, and their records say so by having none.
        """
        fields: dict[str, Union[int, float, bool, None]] = {
            "sample_rate": self.sample_rate,
            "mono": self.mono,
            "max_duration": self.max_duration,
        }
        if self.offset:
            fields["offset"] = self.offset
        return fields


def with_keywords(
    reading: ReadOptions,
    sr: Optional[float],
    mono: Optional[bool],
    offset: Optional[float],
    duration: Optional[float],
) -> ReadOptions:
    """`reading` with librosa's keywords applied; TypeError for one asked for both ways.

    Each keyword is checked under its own name, the one the caller typed.
    """
    if mono is not None and not isinstance(mono, bool):
        raise TypeError(f"mono must be True or False, not {mono!r}")
    given = {
        "sample_rate": ("sr", None if sr is None else _rate(sr, "sr")),
        "mono": ("mono", mono),
        "offset": ("offset", None if offset is None else _seconds(offset, "offset", zero=True)),
        "max_duration": ("duration", None if duration is None else _seconds(duration, "duration", zero=False)),
    }
    default = ReadOptions()
    changes: dict[str, Union[int, float, bool]] = {}
    for field, (keyword, value) in given.items():
        if value is None:
            continue
        if getattr(reading, field) != getattr(default, field):
            raise TypeError(f"{keyword}= and reading.{field} both say how to read: give one of them, not both")
        changes[field] = value
    return dataclasses.replace(reading, **changes) if changes else reading  # type: ignore[arg-type]
