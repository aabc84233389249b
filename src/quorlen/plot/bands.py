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
from typing import Optional

import numpy as np

from ..config import Config
from ..filter_schedule import layer_filter, padded_length

__all__ = ["BAND_WIDTH_RATIO", "centre_frequency"]

# A filter's standard deviation in frequency over its centre, 1.25/pi, the
# same for every filter of the bank.
BAND_WIDTH_RATIO = 1.25 / math.pi

_PI = np.float32(math.pi)
_TWO = np.float32(2.0)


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
