"""The engine's filter schedule and transform length, mirrored in Python.

The engine decides which filter each layer reads (``scheduled_filter`` in
engine/filter_schedule.hpp) and how long a row's transform is
(``padded_length`` in engine/cascade.hpp); the module does not expose
either. The pictures label their bands with them and the pools weigh work
by them, so they are written once here, and tests/test_filter_schedule.py
proves them against the module's own fingerprints.
"""

from __future__ import annotations

from typing import Iterator

from .config import Config

__all__ = ["layer_filter", "layer_filters", "padded_length"]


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
    """The transform's length for a row of `frames` samples: the least power of two not below it (1 for 0).

    The engine's ``padded_length`` (engine/cascade.hpp).
    """
    return 1 << max(frames - 1, 0).bit_length()
