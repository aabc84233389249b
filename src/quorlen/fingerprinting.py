"""`fingerprint` for arrays in memory and for Dask arrays too big for it."""

from __future__ import annotations

import functools
import operator
import sys
from typing import TYPE_CHECKING, Any, Union, overload

import numpy as np
import numpy.typing as npt

import _quorlen_core

from .config import Config, as_config
from .parallel import check_jobs, fingerprint_in_processes

__all__ = ["fingerprint"]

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
    return rows.map_blocks(
        functools.partial(_fingerprint_block, config=config),
        dtype=np.float32,
        meta=np.empty((0,) * signal.ndim, np.float32),
    )


@overload
def fingerprint(
    signal: dask.array.Array, config: Config | _quorlen_core.WSTConfig, *, jobs: int | None = None
) -> dask.array.Array: ...
@overload
def fingerprint(
    signal: npt.ArrayLike, config: Config | _quorlen_core.WSTConfig, *, jobs: int | None = None
) -> npt.NDArray[np.float32]: ...


def fingerprint(
    signal: Union[npt.ArrayLike, dask.array.Array], config: Config | _quorlen_core.WSTConfig, *, jobs: int | None = None
) -> Union[npt.NDArray[np.float32], dask.array.Array]:
    """The module's fingerprint of `signal`, which may also be a Dask array.

    A NumPy array (or anything the module takes) is fingerprinted at once;
    given a `WSTConfig`, its `l1_norm_psi` is written as by the module. A Dask
    array of rows comes back as a lazy Dask array of the same shape and
    chunks of rows, bit for bit what the in-memory call gives.

    With `jobs` above 1 (or -1: every usable core) the rows of a 2-D array
    are spread over that many worker processes through shared memory, for
    this call only (see `quorlen.FingerprintPool` to keep the processes
    across calls); the result is bit for bit the same. A batch too small to
    pay for starting processes is fingerprinted here, and so is every batch
    of a process that cannot start workers (a daemonic one, or one forked
    without exec from a process that had started workers), with a warning.
    A Dask array is spread by its own scheduler, and refuses `jobs` other
    than None and 1.

    Parameters
    ----------
    signal : array_like or dask.array.Array
        One row of samples or a 2-D array of rows (rows x samples); cast to
        float32.
    config : Config or _quorlen_core.WSTConfig
        The scattering settings.
    jobs : int, optional
        Worker processes for the rows of a 2-D array; -1 for every usable
        core (`quorlen.usable_cores`); None (the default) or 1 works in
        this process.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        float32 of the signal's shape; lazy for a Dask signal.

    Raises
    ------
    ValueError
        For a Dask signal of other than 1 or 2 dimensions, or with `jobs`
        other than None and 1; for `jobs` of 0 or negative other than -1;
        and from the module for rows or samples beyond 32 bits.
    RuntimeError
        From the module, for an array of other than 1 or 2 dimensions.
    TypeError
        From the module, for a signal it cannot convert to float32; for
        `jobs` that is not an integer.
    MemoryError
        When the memory for the call runs out.

    Examples
    --------
    >>> import numpy as np
    >>> import quorlen
    >>> rows = np.sin(np.arange(2 * 4096, dtype=np.float32) / 10).reshape(2, 4096)
    >>> prints = quorlen.fingerprint(rows, quorlen.Config(6, 8, 2))
    >>> prints.shape, prints.dtype
    ((2, 4096), dtype('float32'))

    A Dask array gives the same bits, computed where Dask runs it:

    >>> import dask.array as da
    >>> lazy = quorlen.fingerprint(da.from_array(rows, chunks=(1, 1024)), quorlen.Config(6, 8, 2))
    >>> bool((lazy.compute() == prints).all())
    True
    """
    count = check_jobs(jobs)
    if _is_dask_array(signal):
        if jobs is not None and operator.index(jobs) != 1:
            raise ValueError("jobs is for arrays in memory: a Dask array is spread over workers by Dask's scheduler")
        lazy: dask.array.Array = _fingerprint_dask(signal, as_config(config))
        return lazy
    wst = config if isinstance(config, _quorlen_core.WSTConfig) else as_config(config).build()
    if count is not None and count > 1:
        return fingerprint_in_processes(signal, wst, count)
    return _quorlen_core.fingerprint(signal, wst)
