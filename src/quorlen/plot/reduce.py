"""Both panels reduced to the picture's columns before anything is drawn.

The spectrogram to the mean power per column and frequency bin, the
fingerprint to its least and greatest value per column. What is drawn is
therefore the size of the picture whatever the length of the signal, and a
signal's fingerprint is dropped as soon as it is reduced.
"""

from __future__ import annotations

import dataclasses
import itertools
import math

import numpy as np
import numpy.typing as npt

from ..config import Config
from ..filter_schedule import layer_filters, padded_length

__all__ = ["COLUMNS", "FLOOR_DB", "SPIKE_RATIO", "Reduced", "reduce_to_columns"]


# Columns each panel is reduced to: about the width of a panel in pixels.
COLUMNS = 1100

# Power this far below the loudest bin is drawn as the floor, so that
# silence (whose logarithm is minus infinity) is as dark as the quietest
# sound instead of a gap.
FLOOR_DB = 80.0

# An end of a fingerprint higher than this many times the greatest value
# away from the ends would flatten the rest into its axis: the axis follows
# the rest, the spike is cut off and its height noted, and the caption says
# where it comes from.
SPIKE_RATIO = 1.6


@dataclasses.dataclass(frozen=True)
class Reduced:
    """One signal, reduced to the picture's columns."""

    level_db: npt.NDArray[np.float64]  # (bins, columns), dB, not yet referred to a peak
    bin_hz: float
    low: npt.NDArray[np.float32]  # the fingerprint's least value per column
    high: npt.NDArray[np.float32]  # and its greatest
    mean: npt.NDArray[np.float64]  # and its mean
    banded: bool  # more samples than columns: low, high and mean differ
    column_seconds: float  # the span of one column of `low` and `high`
    edge_spike: tuple[float, float]  # the greatest value near the start and near the end
    interior_high: float  # the greatest value away from both ends

    @property
    def spikes_at_an_end(self) -> bool:
        """Whether an end rises above `SPIKE_RATIO` times the rest, and is drawn cut off."""
        return math.isfinite(self.interior_high) and max(self.edge_spike) > SPIKE_RATIO * self.interior_high


def _window_length(rate: float, frames: int) -> int:
    # About 40 ms, a power of two, and short enough for several windows
    # to fit in a short signal.
    wanted = max(8.0, min(rate * 0.04, frames / 4))
    return 1 << math.floor(math.log2(wanted))


def _power_columns(row: npt.NDArray[np.float32], rate: float, columns: int) -> tuple[npt.NDArray[np.float64], float]:
    """Mean power per frequency bin and column, and the bins' spacing in Hz."""
    frames = row.shape[0]
    nfft = _window_length(rate, frames)
    if frames < nfft:
        row = np.concatenate([row, np.zeros(nfft - frames, np.float32)])
    # Windows half overlapping, or closer where that would leave columns
    # without one. Each is centred on its sample but kept inside the signal:
    # one reaching past an end would see a jump to silence that is not there.
    hop = max(1, min(nfft // 2, frames // columns))
    count = -(-frames // hop)
    used = min(columns, count)
    centres = np.arange(count, dtype=np.int64) * hop
    starts = np.clip(centres - nfft // 2, 0, row.shape[0] - nfft)
    owner = (centres * used) // frames  # the column of each window
    windows = np.lib.stride_tricks.sliding_window_view(row, nfft)
    taper = np.hanning(nfft + 2)[1:-1].astype(np.float32)  # no zero ends: an 8-sample window keeps 8
    bins = nfft + 1  # transforms twice the window long: smoother ridges
    sums = np.zeros((used, bins))
    counts = np.zeros(used)
    for first in range(0, count, 1024):
        chunk = slice(first, min(count, first + 1024))
        spectrum = np.fft.rfft(windows[starts[chunk]] * taper, n=2 * nfft, axis=1)
        power = spectrum.real**2 + spectrum.imag**2
        mine = owner[chunk]
        heads = np.flatnonzero(np.r_[True, np.diff(mine) != 0])
        sums[mine[heads]] += np.add.reduceat(power, heads, axis=0)
        counts[mine[heads]] += np.diff(np.r_[heads, len(mine)])
    return (sums / np.maximum(counts, 1)[:, None]).T, rate / (2 * nfft)


def _edge_frames(config: Config, frames: int) -> int:
    # Each layer's filter rings for a few of its time widths (s = 0.8·2^(i/Q)
    # samples on the row's own grid, stretched by the padding), and the
    # rings add up through the layers.
    stretch = padded_length(frames) / frames
    # (Past 2^40 samples the width no longer matters: the edge is capped by the row.)
    widths = (0.8 * math.pow(2.0, min(index / config.Q, 40.0)) for index in itertools.islice(layer_filters(config), 64))
    return math.ceil(4 * sum(widths) * stretch)


def reduce_to_columns(
    row: npt.NDArray[np.float32], prints: npt.NDArray[np.float32], rate: float, config: Config, columns: int
) -> Reduced:
    # Silence has zero power, whose logarithm (minus infinity) is floored
    # when drawn; a non-finite sample makes NaN, drawn as a gap, and is no
    # reason for a warning.
    with np.errstate(divide="ignore", invalid="ignore"):
        power, bin_hz = _power_columns(row, rate, columns)
        level = 10 * np.log10(power)
    frames = prints.shape[0]
    used = min(columns, frames)
    starts = (np.arange(used, dtype=np.int64) * frames) // used
    sizes = np.diff(np.r_[starts, frames])
    edge = min(_edge_frames(config, frames), frames // 4)
    spike = (float(prints[:edge].max()), float(prints[frames - edge :].max())) if edge else (-math.inf, -math.inf)
    return Reduced(
        level_db=level,
        bin_hz=bin_hz,
        low=np.minimum.reduceat(prints, starts),
        high=np.maximum.reduceat(prints, starts),
        mean=np.add.reduceat(prints, starts, dtype=np.float64) / sizes,
        banded=used < frames,
        column_seconds=frames / rate / used,
        edge_spike=spike,
        interior_high=float(prints[edge : frames - edge].max()),
    )
