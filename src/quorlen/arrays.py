"""`fingerprint` for arrays in memory and for Dask arrays too big for it."""
from __future__ import annotations

import functools
import sys
from typing import TYPE_CHECKING, Any, Union, overload

import numpy as np
import numpy.typing as npt

import _quorlen_core

from .config import Config, as_config

if TYPE_CHECKING:
    import dask.array


def _fingerprint_block(block: npt.NDArray[Any], config: Config) -> npt.NDArray[np.float32]:
    return _quorlen_core.fingerprint(block, config.build())


def _is_dask_array(signal: object) -> bool:
    # Only a program that already imported dask.array can hold one: looking
    # here instead of importing keeps Dask optional and the plain path fast.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(signal, dask_array.Array)


def _fingerprint_dask(signal: Any, config: Config) -> Any:  # Dask's own annotations are partial
    if signal.ndim not in (1, 2):
        raise ValueError(f"a Dask signal must have 1 or 2 dimensions (rows x samples), not {signal.ndim}")
    # Rows are independent of each other but every sample of a row takes part
    # in its transform: the caller's row chunks stay, the sample axis is joined.
    rows = signal.rechunk({signal.ndim - 1: -1}) if signal.numblocks[-1] != 1 else signal
    return rows.map_blocks(functools.partial(_fingerprint_block, config=config), dtype=np.float32,
                           meta=np.empty((0,) * signal.ndim, np.float32))


@overload
def fingerprint(signal: dask.array.Array, config: Config | _quorlen_core.WSTConfig) -> dask.array.Array: ...
@overload
def fingerprint(signal: npt.ArrayLike, config: Config | _quorlen_core.WSTConfig) -> npt.NDArray[np.float32]: ...


def fingerprint(signal: Union[npt.ArrayLike, dask.array.Array],
                config: Config | _quorlen_core.WSTConfig) -> Union[npt.NDArray[np.float32], dask.array.Array]:
    """The module's fingerprint of `signal`, which may also be a Dask array.

    A NumPy array (or anything the module takes) is fingerprinted at once;
    given a `WSTConfig`, its `l1_norm_psi` is written as by the module. A Dask
    array of rows comes back as a lazy Dask array of the same shape and
    chunks of rows, bit for bit what the in-memory call gives.
    """
    if _is_dask_array(signal):
        lazy: dask.array.Array = _fingerprint_dask(signal, as_config(config))
        return lazy
    wst = config if isinstance(config, _quorlen_core.WSTConfig) else as_config(config).build()
    return _quorlen_core.fingerprint(signal, wst)
