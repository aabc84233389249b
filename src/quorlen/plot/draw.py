"""Drawing reduced signals with matplotlib: the layout, the panels, their axes and labels, one PNG."""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Any, Optional, Sequence

import numpy as np

from ..config import Config
from ..errors import MissingDependency
from .caption import hertz_words
from .reduce import FLOOR_DB, Reduced

__all__ = ["Words", "draw", "pyplot", "shorten"]


# Channel and signal names longer than this are shortened in the middle.
_NAME_CHARACTERS = 90

# Figure geometry, in inches.
_WIDTH = 12.0

_LEFT, _GAP, _BAR, _RIGHT = 1.2, 0.12, 0.15, 0.8  # _RIGHT: beyond the colour bar, for its labels

_TOP, _CAPTION = 0.8, 1.2  # _CAPTION: the time axis's labels and the caption

_SPECTROGRAM, _FINGERPRINT, _BETWEEN_PANELS, _BETWEEN_SIGNALS = 1.9, 1.25, 0.12, 0.62

_DPI = 110

# What the fingerprint's axis measures: a modulus of a band of the signal
# (with depth 0, the signal itself), so amplitudes in whatever units the
# samples are in. Short lines: the label runs up a panel 1.25 inches tall.
_FINGERPRINT_AXIS = "fingerprint:\namplitude in the\nsignal's units"
_SIGNAL_AXIS = "fingerprint: the\nsignal itself, in\nits own units"


def shorten(name: str) -> str:
    if len(name) > _NAME_CHARACTERS:
        keep = _NAME_CHARACTERS - 1
        name = name[: keep - keep // 2] + "…" + name[len(name) - keep // 2 :]
    return name


def _plain(text: str) -> str:
    # matplotlib reads text between dollar signs as mathematics.
    return text.replace("$", r"\$")


def pyplot() -> Any:
    try:
        import matplotlib
    except ImportError as error:
        raise MissingDependency("plotting", "matplotlib", "plot") from error
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _figure_layout(signals: int) -> tuple[float, list[float]]:
    heights: list[float] = []
    for index in range(signals):
        if index:
            heights.append(_BETWEEN_SIGNALS)
        heights += [_SPECTROGRAM, _BETWEEN_PANELS, _FINGERPRINT]
    return _TOP + sum(heights) + _CAPTION, heights


@dataclasses.dataclass(frozen=True)
class Words:
    """What a figure says besides its panels: the title and caption, the spectrogram's top, the band's label."""

    title: str
    caption: str
    top_hz: float
    band_hz: Optional[float]  # the centre of the band that layer 0 follows, to mark on each spectrogram
    one_scale: bool


def draw(
    names: Sequence[str],
    reduced: Sequence[Reduced],
    start: float,
    seconds: float,
    config: Config,
    out: str | os.PathLike[str],
    said: Words,
) -> None:
    title, words, top_hz, band_hz, one_scale = (
        said.title,
        said.caption,
        said.top_hz,
        said.band_hz,
        said.one_scale,
    )
    plt = pyplot()
    from matplotlib import patheffects
    from matplotlib.ticker import FormatStrFormatter

    # White with a dark edge reads on the dark floor and on the brightest
    # bins alike: a tone, a click, a whistle crossing the line.
    outlined = [patheffects.withStroke(linewidth=2.4, foreground="black", alpha=0.8)]

    height, heights = _figure_layout(len(reduced))
    fig = plt.figure(figsize=(_WIDTH, height), dpi=_DPI)
    grid = fig.add_gridspec(
        len(heights),
        3,
        height_ratios=heights,
        width_ratios=[_WIDTH - _LEFT - _GAP - _BAR - _RIGHT, _GAP, _BAR],
        left=_LEFT / _WIDTH,
        right=1 - _RIGHT / _WIDTH,
        top=1 - _TOP / height,
        bottom=_CAPTION / height,
        hspace=0,
        wspace=0,
    )
    peaks = [float(np.max(r.level_db)) for r in reduced]
    loudest = max((peak for peak in peaks if np.isfinite(peak)), default=0.0)
    end = start + seconds
    first_axes: Any = None
    for index, (name, signal) in enumerate(zip(names, reduced)):
        row = 4 * index
        upper = fig.add_subplot(grid[row, 0], sharex=first_axes)
        first_axes = first_axes or upper
        lower = fig.add_subplot(grid[row + 2, 0], sharex=first_axes)
        reference = loudest if one_scale or not np.isfinite(peaks[index]) else peaks[index]
        level = np.maximum(signal.level_db - reference, -FLOOR_DB)
        half = signal.bin_hz / 2
        image = upper.imshow(
            level,
            origin="lower",
            aspect="auto",
            cmap="magma",
            vmin=-FLOOR_DB,
            vmax=0,
            interpolation="nearest",
            extent=(start, end, -half, (level.shape[0] - 1) * signal.bin_hz + half),
        )
        upper.set_ylim(0, top_hz)
        upper.set_ylabel("frequency (Hz)")
        upper.tick_params(labelbottom=False)
        if name:
            upper.set_title(_plain(shorten(name)), loc="left", fontsize=9.5)
        if band_hz is not None:
            upper.axhline(band_hz, color="white", lw=0.8, ls=(0, (4, 4)), path_effects=outlined)
            upper.annotate(
                f"layer 0 band, {hertz_words(band_hz)}",
                (1, band_hz),
                xycoords=("axes fraction", "data"),
                xytext=(-4, 3),
                textcoords="offset points",
                ha="right",
                va="bottom",
                color="white",
                fontsize=8,
                path_effects=outlined,
            )
        bar = fig.colorbar(image, cax=fig.add_subplot(grid[row, 2]))
        bar.set_label("dB below the loudest" if one_scale else "dB below its loudest", fontsize=8.5)
        bar.ax.tick_params(labelsize=8)

        # A column's value is drawn at its middle; a sample's at its own time.
        times = start + (np.arange(signal.low.shape[0]) + (0.5 if signal.banded else 0.0)) * signal.column_seconds
        if not signal.banded:
            lower.plot(times, signal.high, lw=0.8, color="tab:red")
        else:
            # More samples than columns: the band spans each column's least
            # to greatest value, the line is its mean.
            lower.fill_between(times, signal.low, signal.high, step="mid", lw=0, color="tab:red", alpha=0.35)
            lower.step(times, signal.mean, where="mid", lw=0.7, color="darkred")
        lower.set_ylabel(_FINGERPRINT_AXIS if config.depth else _SIGNAL_AXIS, fontsize=8.5)
        # Plain numbers on the axis itself: an offset label above it would
        # sit on the spectrogram.
        lower.yaxis.set_major_formatter(FormatStrFormatter("%.3g"))
        _fit_fingerprint_axis(lower, signal, config)
        if not np.isfinite(signal.high).any():
            lower.text(
                0.5,
                0.5,
                "no finite value: the signal holds an infinity or a NaN",
                ha="center",
                va="center",
                transform=lower.transAxes,
                fontsize=9,
                color="0.3",
            )
        lower.set_xlim(start, end)
        lower.grid(axis="y", lw=0.4, alpha=0.5)
    if first_axes is not None:
        lower.set_xlabel("time (s)")
    fig.suptitle(_plain(title), x=_LEFT / _WIDTH, y=1 - 0.18 / height, ha="left", va="top", fontsize=11)
    fig.text(_LEFT / _WIDTH, (_CAPTION - 0.55) / height, _plain(words), ha="left", va="top", fontsize=8.5, wrap=True)
    fig.savefig(out, dpi=_DPI)
    plt.close(fig)


def _fit_fingerprint_axis(axes: Any, signal: Reduced, config: Config) -> None:
    low = float(signal.low.min())
    interior = signal.interior_high
    spike = max(signal.edge_spike)
    if not math.isfinite(interior):
        return
    # A modulus is never negative: its axis starts at 0. With depth 0 the
    # fingerprint is the signal and may be.
    bottom = 0.0 if config.depth and low >= 0 else low - 0.08 * abs(low)
    if not signal.spikes_at_an_end:
        top = max(spike, interior)
        if top > bottom:
            axes.set_ylim(bottom, top + 0.08 * (top - bottom))
        return
    # An edge spike many times the rest would flatten the fingerprint into
    # its axis: the axis follows the rest, and each clipped spike is named.
    top = interior + 0.25 * (interior - bottom)
    axes.set_ylim(bottom, top)
    for side, value in zip(("left", "right"), signal.edge_spike):
        if value > top:
            axes.annotate(
                f"edge spike to {value:.3g}",
                (0.005 if side == "left" else 0.995, 0.96),
                xycoords="axes fraction",
                ha=side,
                va="top",
                fontsize=8,
                color="0.3",
            )
