"""Each signal's spectrogram beside its fingerprint, in one PNG (needs matplotlib)."""
from __future__ import annotations

import os
from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

from .config import Config


def draw_fingerprints(
    names: Sequence[str],
    signals: npt.NDArray[np.float32],
    prints: npt.NDArray[np.float32],
    rate: float,
    config: Config,
    out: str | os.PathLike[str],
    *,
    max_frequency: Optional[float] = None,
) -> None:
    """One row per signal: its spectrogram (0 to `max_frequency`, default half the rate) and its fingerprint.

    Raises ImportError when matplotlib is missing (pip install 'quorlen-core[plot]').
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    top = rate / 2 if max_frequency is None else max_frequency
    frames = signals.shape[-1]
    t_ms = np.arange(frames) / rate * 1e3
    nfft = 256 if frames >= 256 else max(8, 1 << max(frames.bit_length() - 1, 3))
    fig, axes = plt.subplots(len(names), 2, figsize=(12, 2.2 * len(names)), squeeze=False)
    for (left, right), name, signal, fp in zip(axes, names, signals, prints):
        with np.errstate(divide="ignore"):      # silent stretches have zero power
            left.specgram(signal, NFFT=nfft, Fs=rate, noverlap=nfft * 3 // 4, cmap="magma")
        left.set_ylim(0, top)
        left.set_ylabel(name, rotation=0, ha="right", va="center", fontsize=9)
        right.plot(t_ms, fp, lw=0.7, color="tab:red")
        right.set_xlim(0, t_ms[-1] if frames > 1 else 1)
    label = f"{top / 1000:g} kHz" if top >= 1000 else f"{top:g} Hz"
    axes[0, 0].set_title(f"signal: spectrogram, 0 to {label}")
    axes[-1, 0].set_xlabel("time (s)")
    axes[-1, 1].set_xlabel("time (ms)")
    axes[0, 1].set_title(f"fingerprint (J={config.J}, Q={config.Q}, depth={config.depth})")
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)
