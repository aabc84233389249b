"""The words under a picture: what the fingerprint's configuration makes of the signal, in hertz and seconds."""

from __future__ import annotations

from ..config import Config
from ..filter_schedule import padded_length
from .bands import BAND_WIDTH_RATIO, centre_frequency

__all__ = ["ENVELOPE_WORDS", "caption"]


ENVELOPE_WORDS = (
    " Each fingerprint has more samples than the picture has columns: the pale band spans "
    "each column's least to greatest value, the line is their mean."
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
