"""Mixing channels down and changing the sample rate, one block of frames at a time.

Both work on the blocks as they come from the decoder, so that memory
follows what is kept, not what the file holds.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from ..errors import MissingDependency

__all__ = ["BlockResampler", "MissingResampler", "mix_down", "require_resampler"]

# soxr's own default, and what librosa calls soxr_hq.
QUALITY = "HQ"


class MissingResampler(MissingDependency):
    def __init__(self) -> None:
        super().__init__("resampling (--sample-rate)", "soxr", "audio")


def require_resampler() -> None:
    """Raise `MissingResampler` now, before any work, when soxr cannot be imported."""
    try:
        import soxr  # noqa: F401
    except ImportError as error:
        raise MissingResampler() from error


def mix_down(block: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """(frames, channels) to (frames, 1): the mean of the channels.

    Summed in double precision in channel order, one elementwise operation
    at a time, so that the result is the same whatever NumPy's reductions do.
    """
    if block.shape[1] == 1:
        return block
    total = block[:, 0].astype(np.float64)
    for channel in range(1, block.shape[1]):
        total += block[:, channel]
    total /= block.shape[1]
    return total.astype(np.float32).reshape(-1, 1)


class BlockResampler:
    """soxr's streaming resampler from `in_rate` to `out_rate` Hz, fed block by block."""

    def __init__(self, in_rate: int, out_rate: int, channels: int) -> None:
        try:
            import soxr
        except ImportError as error:
            raise MissingResampler() from error
        self._channels = channels
        self._stream: Any = soxr.ResampleStream(
            float(in_rate), float(out_rate), channels, dtype="float32", quality=QUALITY
        )

    def feed(self, block: Optional[npt.NDArray[np.float32]]) -> npt.NDArray[np.float32]:
        """The output that `block` (frames, channels) completes; None ends the stream and flushes the rest."""
        if block is None:
            return self._finish()
        out: npt.NDArray[np.float32] = self._stream.resample_chunk(np.ascontiguousarray(block), last=False)
        return out

    def _finish(self) -> npt.NDArray[np.float32]:
        empty = np.zeros((0, self._channels), np.float32)
        out: npt.NDArray[np.float32] = self._stream.resample_chunk(empty, last=True)
        return out
