"""The words under a picture: what the fingerprint drawn says about the signal, in hertz and times a second."""

from __future__ import annotations

from ..config import Config
from ..filter_schedule import padded_length
from .bands import BAND_WIDTH_RATIO, centre_frequency

__all__ = ["ENVELOPE_WORDS", "caption", "hertz_words"]


ENVELOPE_WORDS = (
    " With more samples than the picture has columns, the pale band spans each column's least "
    "to greatest value and the line is their mean."
)


def _number(value: float) -> str:
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def hertz_words(value: float) -> str:
    """A frequency as the pictures write it: ``1,260 Hz``, ``61 Hz``, ``3.05 Hz``."""
    return f"{_number(value)} Hz"


def caption(config: Config, rate: float, frames: int, *, spikes: bool = False, marked: bool = True) -> str:
    """The words under the picture: what the fingerprint follows and, when one is drawn, where an end spike comes from.

    Layers are counted from 0, as `centre_frequency` counts them: layer 0
    follows a band of the signal, each later one how fast the layer
    before it rises and falls.

    Parameters
    ----------
    config : Config
        The scattering settings.
    rate : float
        Samples per second.
    frames : int
        Samples per fingerprinted row; the bands depend on it through the
        padding to a power of two.
    spikes : bool
        Whether a fingerprint of the picture spikes at an end (and is drawn
        cut off there): only then do the words say why.
    marked : bool
        Whether the spectrograms mark layer 0's band with a dashed line (not
        when the band lies above their top): only then do the words point
        at it.

    Returns
    -------
    str
        A few sentences, without line breaks.

    Examples
    --------
    >>> caption(Config(J=8, Q=12, depth=2), 16000, 16384)[:87]
    'The fingerprint says how strongly the loudness of the signal around 1,260 Hz (layer 0, '
    """
    if config.depth == 0:
        return "With depth 0 the fingerprint is the signal itself."

    def centre(layer: int) -> float:
        return centre_frequency(config, layer, rate, frames)

    first = hertz_words(centre(0))
    line = ", the dashed line" if marked else ""
    if config.depth == 1:
        follows = f"The fingerprint says how loud the signal is around {first} (layer 0{line}) at each moment."
    elif config.depth == 2:
        follows = (
            f"The fingerprint says how strongly the loudness of the signal around {first} (layer 0{line}) "
            f"flickers about {_number(centre(1))} times a second (layer 1), at each moment."
        )
    elif config.depth == 3:
        follows = (
            f"Layer 0 follows how loud the signal is around {first}{line}; layer 1, how strongly "
            f"that loudness flickers at about {_number(centre(1))} times a second; layer 2, how strongly "
            f"layer 1 flickers at about {_number(centre(2))} times a second. The fingerprint is layer 2."
        )
    else:
        last = config.depth - 1
        follows = (
            f"Layer 0 follows how loud the signal is around {first}{line}; layers 1 to {last}, "
            f"each how strongly the layer before flickers, at about {_number(centre(1))} down to "
            f"{_number(centre(last))} times a second. The fingerprint is layer {last}."
        )
    width = f" Each band reaches about {BAND_WIDTH_RATIO:.0%} of its centre either side."
    if not spikes:
        return follows + width
    # Short of a power of two the transform pads the row with silence;
    # at one, the row's end runs straight into its start.
    beyond = "silence" if padded_length(frames) > frames else "the other end of the signal"
    return (
        f"{follows}{width} A spike at an end (cut off, its height noted) is where the sound starts or stops "
        f"abruptly: the transform hears {beyond} beyond each end, and every filter rings at the jump."
    )
