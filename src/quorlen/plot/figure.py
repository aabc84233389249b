"""Each signal's spectrogram above its fingerprint, on one time axis, in one PNG (needs matplotlib).

The signals are read and fingerprinted here, reduced (`reduce`), worded
(`caption`) and drawn (`draw`).
"""

from __future__ import annotations

import os
from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

from ..arrays.fingerprinting import fingerprint
from ..audio.spans import DEFAULT_DURATION, Span, read_span
from ..config import Config
from ..errors import CannotWrite
from ..store.urls import StorageOptions, is_url
from .bands import centre_frequency
from .caption import ENVELOPE_WORDS, caption
from .draw import Words, draw, pyplot, shorten
from .reduce import COLUMNS, FLOOR_DB, Reduced, reduce_to_columns

__all__ = ["COLUMNS", "FLOOR_DB", "caption", "draw_fingerprints", "plot_file"]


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
        One name per row, shown above its panels (long names are shortened,
        an empty one shows none).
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
    pyplot()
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
        reduce_to_columns(
            np.ascontiguousarray(s, np.float32), np.ascontiguousarray(p, np.float32), rate, config, COLUMNS
        )
        for s, p in zip(signals, prints)
    ]
    _draw_reduced(
        names, reduced, start, frames, rate, config, out, title=title, max_frequency=max_frequency, one_scale=one_scale
    )


def _draw_reduced(
    names: Sequence[str],
    reduced: Sequence[Reduced],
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
    top_hz = rate / 2 if max_frequency is None else max_frequency
    # Layer 0's band is marked where the spectrogram reaches it, and the
    # caption points at the mark only then.
    band_hz = centre_frequency(config, 0, rate, frames) if config.depth else None
    if band_hz is not None and band_hz >= top_hz:
        band_hz = None
    words = caption(config, rate, frames, spikes=any(r.spikes_at_an_end for r in reduced), marked=band_hz is not None)
    draw(
        names,
        reduced,
        start,
        frames / rate,
        config,
        out,
        Words(
            title=settings if title is None else f"{title}; {settings}",
            caption=words + (ENVELOPE_WORDS if any(r.banded for r in reduced) else ""),
            top_hz=top_hz,
            band_hz=band_hz,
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
    pyplot()  # before the work, should matplotlib be missing
    samples, span = read_span(path, start, duration, storage_options)
    reduced = []
    for channel in range(span.facts.channels):
        prints = fingerprint(samples[channel], config)
        reduced.append(reduce_to_columns(samples[channel], prints, span.facts.sample_rate, config, COLUMNS))
        del prints
    del samples
    base = os.fspath(path).rstrip("/").rsplit("/", 1)[-1] if is_url(path) else os.path.basename(os.fspath(path))
    # The title names the file: a panel names only its channel, and the one
    # panel of a mono file nothing.
    channels = span.facts.channels
    names = [""] if channels == 1 else [f"channel {c + 1}" for c in range(channels)]
    try:
        _draw_reduced(
            names,
            reduced,
            span.start_seconds,
            span.frames,
            span.facts.sample_rate,
            config,
            out,
            title=f"{shorten(base)}: {_span_words(span)}",
            max_frequency=None,
        )
    except OSError as error:
        raise CannotWrite(os.fspath(out), error) from error
    return span
