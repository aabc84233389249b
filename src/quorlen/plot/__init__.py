"""Pictures of fingerprints: each signal's spectrogram above its fingerprint, and the bands the layers follow."""

from .figure import draw_fingerprints, plot_file

__all__ = ["draw_fingerprints", "plot_file"]
