"""How a file's samples are taken before they are fingerprinted: all of them as stored, or mixed, resampled, cut."""

from __future__ import annotations

import dataclasses
import math
import operator
from typing import Optional, Union

__all__ = ["ReadOptions"]


@dataclasses.dataclass(frozen=True)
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
        own rate.
    mono : bool
        Mix the channels down to one, their mean, before any resampling.
    max_duration : float, optional
        Read at most this many seconds from the start of each file (at least
        one frame). None reads the whole file.

    Examples
    --------
    >>> from quorlen import ReadOptions
    >>> ReadOptions(sample_rate=11025, mono=True).as_dict()
    {'sample_rate': 11025, 'mono': True, 'max_duration': None}
    >>> ReadOptions(max_duration=2).frame_limit(8000)
    16000
    """

    sample_rate: Optional[int] = None
    mono: bool = False
    max_duration: Optional[float] = None

    def __post_init__(self) -> None:
        rate = self.sample_rate
        if rate is not None:
            if isinstance(rate, bool) or not hasattr(type(rate), "__index__"):
                raise TypeError(f"ReadOptions.sample_rate must be an integer number of Hz, not {rate!r}")
            object.__setattr__(self, "sample_rate", operator.index(rate))
            if not 1 <= operator.index(rate) <= 2**31 - 1:
                raise ValueError(f"ReadOptions.sample_rate must be a positive number of Hz, not {rate}")
        if not isinstance(self.mono, bool):
            raise TypeError(f"ReadOptions.mono must be True or False, not {self.mono!r}")
        duration = self.max_duration
        if duration is not None:
            if isinstance(duration, bool) or not isinstance(duration, (int, float)):
                raise TypeError(f"ReadOptions.max_duration must be a number of seconds, not {duration!r}")
            if not (math.isfinite(duration) and duration > 0):
                raise ValueError(f"ReadOptions.max_duration must be a positive number of seconds, not {duration}")
            object.__setattr__(self, "max_duration", float(duration))

    def frame_limit(self, rate: int) -> Optional[int]:
        """The most frames to read from a file at `rate` Hz, or None for all of them."""
        if self.max_duration is None:
            return None
        return max(1, math.floor(self.max_duration * rate))

    def as_dict(self) -> dict[str, Union[int, float, bool, None]]:
        """The options as a manifest records them."""
        return {"sample_rate": self.sample_rate, "mono": self.mono, "max_duration": self.max_duration}
