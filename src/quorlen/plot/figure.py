"""Each signal's spectrogram above its fingerprint, on one time axis, in one PNG (needs matplotlib).

Both panels are reduced to the picture's columns before anything is drawn:
the spectrogram to the mean power per column and frequency bin, the
fingerprint to its least and greatest value per column. What is drawn is
therefore the size of the picture whatever the length of the signal, and a
signal's fingerprint is dropped as soon as it is reduced.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import os
from typing import Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

from ..arrays.fingerprinting import fingerprint
from ..audio.spans import DEFAULT_DURATION, Span, read_span
from ..config import Config
from ..errors import CannotWrite, MissingDependency
from ..filter_schedule import layer_filters, padded_length
from ..store.urls import StorageOptions, is_url
from .bands import BAND_WIDTH_RATIO, centre_frequency

__all__ = ["COLUMNS", "FLOOR_DB", "caption", "draw_fingerprints", "plot_file"]

# Columns each panel is reduced to: about the width of a panel in pixels.
COLUMNS = 1100

# Power this far below the loudest bin is drawn as the floor, so that
# silence (whose logarithm is minus infinity) is as dark as the quietest
# sound instead of a gap.
FLOOR_DB = 80.0

_ENVELOPE_WORDS = (
    " Each fingerprint has more samples than the picture has columns: the pale band spans "
    "each column's least to greatest value, the line is their mean."
)

# Channel and signal names longer than this are shortened in the middle.
_NAME_CHARACTERS = 90

# Figure geometry, in inches.
_WIDTH = 12.0
_LEFT, _GAP, _BAR, _RIGHT = 0.95, 0.12, 0.15, 0.8  # _RIGHT: beyond the colour bar, for its labels
_TOP, _CAPTION = 0.8, 1.2  # _CAPTION: the time axis's labels and the caption
_SPECTROGRAM, _FINGERPRINT, _BETWEEN_PANELS, _BETWEEN_SIGNALS = 1.9, 1.25, 0.12, 0.62
_DPI = 110


@dataclasses.dataclass(frozen=True)
class _Reduced:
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


def _reduce(
    row: npt.NDArray[np.float32], prints: npt.NDArray[np.float32], rate: float, config: Config, columns: int
) -> _Reduced:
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
    return _Reduced(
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


def _hertz(value: float) -> str:
    return f"{value:,.0f} Hz" if value >= 100 else f"{value:.3g} Hz"


def caption(config: Config, rate: float, frames: int) -> str:
    """The words under the picture: which band each layer follows, and why the ends spike.

    Parameters
    ----------
    config : Config
        The scattering settings.
    rate : float
        Samples per second.
    frames : int
        Samples per fingerprinted row; the bands depend on it through the
        padding to a power of two.

    Returns
    -------
    str
        Two or three sentences, without line breaks.

    Examples
    --------
    >>> caption(Config(J=8, Q=12, depth=2), 16000, 16384)[:74]
    'Layer 1 follows the band of the signal around 1,260 Hz; layer 2, the band '
    """
    if config.depth == 0:
        return "With depth 0 the fingerprint is the signal itself."

    def centre(layer: int) -> str:
        return _hertz(centre_frequency(config, layer, rate, frames))

    if config.depth == 1:
        bands = f"The one layer follows the band of the signal around {centre(0)}"
    elif config.depth <= 3:
        later = ", ".join(f"layer {layer + 1}, the band around {centre(layer)}" for layer in range(1, config.depth))
        bands = (
            f"Layer 1 follows the band of the signal around {centre(0)}; {later} "
            f"of the envelope of the layer before (how fast it fluctuates)"
        )
    else:
        bands = (
            f"Layer 1 follows the band of the signal around {centre(0)}; layers 2 to {config.depth}, "
            f"bands from {centre(1)} down to {centre(config.depth - 1)} of the envelope of the layer before"
        )
    padded = padded_length(frames)
    return (
        f"{bands}; each band is a Gaussian {BAND_WIDTH_RATIO:.0%} of its centre wide (one standard "
        f"deviation). The ends spike because the transform sees the signal padded with zeros to "
        f"{padded:,} samples and wrapped around: where it starts and stops, the jump rings through "
        f"every filter."
    )


def _shorten(name: str) -> str:
    if len(name) > _NAME_CHARACTERS:
        keep = _NAME_CHARACTERS - 1
        name = name[: keep - keep // 2] + "…" + name[len(name) - keep // 2 :]
    return name


def _plain(text: str) -> str:
    # matplotlib reads text between dollar signs as mathematics.
    return text.replace("$", r"\$")


def _pyplot() -> Any:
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
class _Words:
    """What a figure says besides its panels: the title and caption, the spectrogram's top, the band's label."""

    title: str
    caption: str
    top_hz: float
    layer_one_hz: Optional[float]
    one_scale: bool


def _draw(
    names: Sequence[str],
    reduced: Sequence[_Reduced],
    start: float,
    seconds: float,
    config: Config,
    out: str | os.PathLike[str],
    said: _Words,
) -> None:
    title, words, top_hz, layer_one_hz, one_scale = (
        said.title,
        said.caption,
        said.top_hz,
        said.layer_one_hz,
        said.one_scale,
    )
    plt = _pyplot()
    from matplotlib.ticker import FormatStrFormatter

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
        upper.set_title(_plain(_shorten(name)), loc="left", fontsize=9.5)
        if layer_one_hz is not None and layer_one_hz < top_hz:
            upper.axhline(layer_one_hz, color="white", lw=0.8, ls=(0, (4, 4)), alpha=0.7)
            upper.annotate(
                "layer 1 band",
                (1, layer_one_hz),
                xycoords=("axes fraction", "data"),
                xytext=(-4, 3),
                textcoords="offset points",
                ha="right",
                va="bottom",
                color="white",
                fontsize=8,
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
        lower.set_ylabel("fingerprint" if config.depth else "fingerprint\n(the signal)")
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


def _fit_fingerprint_axis(axes: Any, signal: _Reduced, config: Config) -> None:
    low = float(signal.low.min())
    interior = signal.interior_high
    spike = max(signal.edge_spike)
    if not math.isfinite(interior):
        return
    # A modulus is never negative: its axis starts at 0. With depth 0 the
    # fingerprint is the signal and may be.
    bottom = 0.0 if config.depth and low >= 0 else low - 0.08 * abs(low)
    if spike <= 1.6 * interior:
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


def _span_words(span: Span) -> str:
    facts = span.facts
    length = facts.frames / facts.sample_rate
    if span.whole_file:
        where = f"the whole file, {length:g} s"
    else:
        where = f"{span.start_seconds:g} to {span.end_seconds:g} s of {length:g} s"
    channels = "1 channel" if facts.channels == 1 else f"{facts.channels} channels"
    return f"{where}, {facts.sample_rate:,} Hz, {channels}"


def draw_fingerprints(
    names: Sequence[str],
    signals: npt.NDArray[np.float32],
    prints: npt.NDArray[np.float32],
    rate: float,
    config: Config,
    out: str | os.PathLike[str],
    *,
    max_frequency: Optional[float] = None,
    start: float = 0.0,
    title: Optional[str] = None,
    one_scale: bool = True,
) -> None:
    """Draw each row's spectrogram above its fingerprint, on one time axis in seconds, into a PNG.

    Parameters
    ----------
    names : sequence of str
        One name per row, shown above its panels (long names are shortened).
    signals, prints : numpy.ndarray
        Rows of samples and their fingerprints, both of shape (rows, frames)
        or both of one row, shape (frames,).
    rate : float
        Samples per second.
    config : Config
        The settings the fingerprints were made with; the caption names the
        band each layer follows.
    out : str or os.PathLike
        The PNG to write.
    max_frequency : float, optional
        Top of the spectrogram in Hz (default half the rate).
    start : float
        Time of the first sample, in seconds.
    title : str, optional
        The line above the picture (default: the settings).
    one_scale : bool
        One dB scale for every spectrogram, referred to the loudest bin of
        them all (as for the channels of one recording), or each row's
        referred to its own loudest bin (for unrelated signals).

    Raises
    ------
    ValueError
        If the names, signals and fingerprints do not match in number and shape.
    MissingDependency
        If matplotlib is missing (an ImportError).
    OSError
        If the picture cannot be written.
    """
    _pyplot()
    signals, prints = np.atleast_2d(signals), np.atleast_2d(prints)
    if signals.ndim != 2 or signals.shape != prints.shape or len(names) != signals.shape[0]:
        raise ValueError(
            f"expected one name per row and signals and fingerprints of one shape (rows, frames); "
            f"got {len(names)} names, signals {signals.shape} and fingerprints {prints.shape}"
        )
    if signals.shape[1] == 0:
        raise ValueError("there is nothing to draw: the signals have no samples")
    frames = signals.shape[-1]
    reduced = [
        _reduce(np.ascontiguousarray(s, np.float32), np.ascontiguousarray(p, np.float32), rate, config, COLUMNS)
        for s, p in zip(signals, prints)
    ]
    _draw_reduced(
        names, reduced, start, frames, rate, config, out, title=title, max_frequency=max_frequency, one_scale=one_scale
    )


def _draw_reduced(
    names: Sequence[str],
    reduced: Sequence[_Reduced],
    start: float,
    frames: int,
    rate: float,
    config: Config,
    out: str | os.PathLike[str],
    *,
    title: Optional[str],
    max_frequency: Optional[float],
    one_scale: bool = True,
) -> None:
    settings = f"fingerprint with J={config.J}, Q={config.Q}, depth={config.depth}"
    _draw(
        names,
        reduced,
        start,
        frames / rate,
        config,
        out,
        _Words(
            title=settings if title is None else f"{title}; {settings}",
            caption=caption(config, rate, frames) + (_ENVELOPE_WORDS if any(r.banded for r in reduced) else ""),
            top_hz=rate / 2 if max_frequency is None else max_frequency,
            layer_one_hz=centre_frequency(config, 0, rate, frames) if config.depth else None,
            one_scale=one_scale,
        ),
    )


def plot_file(
    path: str | os.PathLike[str],
    out: str | os.PathLike[str],
    config: Config,
    *,
    start: float = 0.0,
    duration: Optional[float] = DEFAULT_DURATION,
    storage_options: Optional[StorageOptions] = None,
) -> Span:
    """Draw the spectrogram and the fingerprint of each channel of one stretch of an audio file.

    Only the stretch is read, and fingerprinted one channel at a time, so
    memory follows the stretch and not the file: 4 bytes per frame and
    channel for the samples, and about 28 bytes per frame of one channel,
    rounded up to a power of two, for its fingerprint; the picture needs a
    few megabytes.

    Parameters
    ----------
    path : str or os.PathLike
        The audio file, or an fsspec URL of one (read in blocks: a stretch
        of a long object fetches little more than the stretch).
    out : str or os.PathLike
        The PNG to write.
    config : Config
        The scattering settings.
    start : float
        Seconds into the file where the stretch begins.
    duration : float or None
        Seconds of the stretch (at most to the end of the file); None for the
        whole file. The default is `DEFAULT_DURATION`, one minute.
    storage_options : dict, optional
        Options for fsspec when `path` is a URL.

    Returns
    -------
    Span
        The stretch drawn.

    Raises
    ------
    AudioFileError
        For a file that cannot be read.
    UsageError
        For a stretch outside the file.
    CannotWrite
        If the picture cannot be written.
    MissingDependency
        If soundfile or matplotlib is missing.
    """
    _pyplot()  # before the work, should matplotlib be missing
    samples, span = read_span(path, start, duration, storage_options)
    reduced = []
    for channel in range(span.facts.channels):
        prints = fingerprint(samples[channel], config)
        reduced.append(_reduce(samples[channel], prints, span.facts.sample_rate, config, COLUMNS))
        del prints
    del samples
    base = os.fspath(path).rstrip("/").rsplit("/", 1)[-1] if is_url(path) else os.path.basename(os.fspath(path))
    channels = span.facts.channels
    names = [base] if channels == 1 else [f"{base}, channel {c + 1}" for c in range(channels)]
    try:
        _draw_reduced(
            names,
            reduced,
            span.start_seconds,
            span.frames,
            span.facts.sample_rate,
            config,
            out,
            title=f"{_shorten(base)}: {_span_words(span)}",
            max_frequency=None,
        )
    except OSError as error:
        raise CannotWrite(os.fspath(out), error) from error
    return span
