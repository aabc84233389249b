"""Which frequency band each layer of the cascade follows, in hertz.

Layer ``l`` (counted from 0) filters with one filter of the bank, chosen by
a fixed schedule from J·Q and the depth; filter ``i`` is a Gaussian centred
at pi·2^(-i/Q) radians per sample. The engine lays a filter's gains, worked
out on the grid of the signal's own length N, onto the first N bins of the
spectrum of the signal zero-padded to a power of two P. Read against the
padded spectrum, every band therefore lies lower by the factor N/P than the
filter's nominal centre, which is why the answers here take the length too.
"""

from __future__ import annotations

import math
from typing import Iterator, Optional

import numpy as np

from ..config import Config

__all__ = ["BAND_WIDTH_RATIO", "centre_frequency", "layer_filter", "layer_filters", "padded_length"]

# A filter's standard deviation in frequency over its centre, 1.25/pi, the
# same for every filter of the bank.
BAND_WIDTH_RATIO = 1.25 / math.pi

_PI = np.float32(math.pi)
_TWO = np.float32(2.0)


def layer_filter(config: Config, layer: int) -> int:
    """The index in the filter bank of the filter that `layer` (0 = the first) applies.

    Parameters
    ----------
    config : Config
        The scattering settings; J·Q filters, `depth` layers.
    layer : int
        0 to ``config.depth - 1``.

    Returns
    -------
    int
        ``min(J·Q - 1, ((layer + 1)·J·Q) // (depth + 1))``: the layers spread
        evenly over the bank, from high centre frequencies to low.

    Raises
    ------
    ValueError
        If the configuration has no such layer.

    Examples
    --------
    >>> [layer_filter(Config(J=8, Q=12, depth=2), layer) for layer in range(2)]
    [32, 64]
    """
    if not 0 <= layer < config.depth:
        raise ValueError(f"layer {layer} does not exist: depth {config.depth} has layers 0 to {config.depth - 1}")
    filters = config.J * config.Q
    return min(filters - 1, (layer + 1) * filters // (config.depth + 1))


def layer_filters(config: Config) -> Iterator[int]:
    """The filter index of every layer in turn (a lazy sequence: the depth may be huge)."""
    return (layer_filter(config, layer) for layer in range(config.depth))


def padded_length(frames: int) -> int:
    """The transform's length for a row of `frames` samples: the least power of two not below it (1 for 0)."""
    padded = 1
    while padded < frames:
        padded *= 2
    return padded


def centre_frequency(config: Config, layer: int, rate: float, frames: Optional[int] = None) -> float:
    """The centre, in Hz, of the band that `layer` follows at the sample rate `rate`.

    The filter's own centre is worked out in single precision as the engine
    does (pi·2^(-i/Q)); given the row length `frames`, the result is where
    that filter lands on the spectrum of the row padded to a power of two,
    lower by frames / padded length (exactly the nominal centre when
    `frames` is a power of two).

    Parameters
    ----------
    config : Config
        The scattering settings.
    layer : int
        0 to ``config.depth - 1``. Layer 0 follows a band of the signal
        itself; each later layer follows a band of the previous layer's
        modulus, that is of how the earlier band's envelope fluctuates.
    rate : float
        Samples per second.
    frames : int, optional
        Samples per row. Without it, the filter's nominal centre.

    Returns
    -------
    float
        Hertz.

    Raises
    ------
    ValueError
        If the configuration has no such layer, or `frames` is below 1.

    Examples
    --------
    >>> round(centre_frequency(Config(J=8, Q=12, depth=2), 0, 16000), 2)   # 8000 Hz * 2**(-32/12)
    1259.92
    >>> round(centre_frequency(Config(J=1, Q=1, depth=1), 0, 16000, frames=12000), 1)   # padded to 16384
    5859.4
    """
    index = layer_filter(config, layer)
    t = np.float32(index) / np.float32(config.Q)
    centre = float(np.power(_TWO, -t) * _PI)  # radians per sample, as the engine rounds it
    hertz = centre / (2 * math.pi) * rate
    if frames is None:
        return hertz
    if frames < 1:
        raise ValueError(f"a row needs at least one sample, not {frames}")
    return hertz * frames / padded_length(frames)
