"""`fingerprint` for arrays in memory and for Dask arrays too big for it."""

from __future__ import annotations

import functools
import math
import operator
import sys
from typing import TYPE_CHECKING, Any, Optional, Union, overload

import numpy as np
import numpy.typing as npt

import _quorlen_core

from ..config import Config, as_config, as_wst_config
from .parallel import check_jobs, fingerprint_in_processes

try:
    from numpy.exceptions import AxisError
except ImportError:  # NumPy before 1.25
    from numpy import AxisError  # type: ignore[attr-defined,no-redef]

__all__ = ["fingerprint"]

if TYPE_CHECKING:
    import dask.array


def _refuse_unscaled(dtype: np.dtype[Any]) -> None:
    """A TypeError for samples whose cast to float32 would not give what the caller meant."""
    if dtype.kind in "iub":
        # The module would cast 16-bit PCM to floats of up to 32767, with
        # nothing to say that the scale is off by that much.
        raise TypeError(
            f"quorlen.fingerprint takes floating-point samples, not {dtype}: scale integer samples "
            "to floats yourself (for 16-bit PCM, signal / 32768), or cast them with signal.astype(np.float32) "
            "to keep their values"
        )
    if dtype.kind == "c":
        raise TypeError(
            f"quorlen.fingerprint takes real samples, not {dtype}: pass the part you mean, "
            "signal.real, signal.imag or np.abs(signal)"
        )


def _signal_axis(axis: object, ndim: int) -> int:
    if isinstance(axis, bool) or not hasattr(type(axis), "__index__"):
        raise TypeError(f"axis must be an integer, not {type(axis).__name__} {axis!r}")
    index = operator.index(axis)  # type: ignore[arg-type]
    if not -ndim <= index < ndim:
        raise AxisError(index, ndim)
    return index % ndim


def _fingerprint_rows(rows: Any, wst: _quorlen_core.WSTConfig, jobs: Optional[int]) -> npt.NDArray[np.float32]:
    if jobs is not None and jobs > 1:
        return fingerprint_in_processes(rows, wst, jobs)
    return _quorlen_core.fingerprint(rows, wst)


def _fingerprint_along(
    signal: npt.NDArray[Any], axis: int, wst: _quorlen_core.WSTConfig, jobs: Optional[int]
) -> npt.NDArray[np.float32]:
    """The fingerprint of every signal that runs along ``axis``, shaped like ``signal``."""
    moved = np.moveaxis(signal, axis, -1)
    # One row per signal, as the module takes them; reshaping copies only
    # where the signals were not already rows in memory.
    rows = moved.reshape(math.prod(moved.shape[:-1]), moved.shape[-1])
    prints = _fingerprint_rows(rows, wst, jobs)
    return np.moveaxis(prints.reshape(moved.shape), -1, axis)


def _fingerprint_block(block: npt.NDArray[Any], config: Config, axis: int) -> npt.NDArray[np.float32]:
    return _fingerprint_along(block, axis, config.build(), None)


def _is_dask_array(signal: object) -> bool:
    # Only a program that already imported dask.array can hold one: looking
    # here instead of importing keeps Dask optional and the plain path fast.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(signal, dask_array.Array)


def _fingerprint_dask(signal: Any, config: Config, axis: object) -> Any:  # Dask's own annotations are partial
    _refuse_unscaled(np.dtype(signal.dtype))
    along = _signal_axis(axis, signal.ndim)
    # Signals are independent of each other but every sample of a signal
    # takes part in its transform: the caller's other chunks stay, the
    # signal axis is joined.
    whole = signal.rechunk({along: -1}) if signal.numblocks[along] != 1 else signal
    return whole.map_blocks(
        functools.partial(_fingerprint_block, config=config, axis=along),
        dtype=np.float32,
        meta=np.empty((0,) * signal.ndim, np.float32),
    )


@overload
def fingerprint(
    signal: dask.array.Array,
    config: Config | _quorlen_core.WSTConfig,
    *,
    axis: int = -1,
    jobs: int | None = None,
) -> dask.array.Array: ...
@overload
def fingerprint(
    signal: npt.ArrayLike,
    config: Config | _quorlen_core.WSTConfig,
    *,
    axis: int = -1,
    jobs: int | None = None,
) -> npt.NDArray[np.float32]: ...


def fingerprint(
    signal: Union[npt.ArrayLike, dask.array.Array],
    config: Config | _quorlen_core.WSTConfig,
    *,
    axis: int = -1,
    jobs: int | None = None,
) -> Union[npt.NDArray[np.float32], dask.array.Array]:
    """The module's fingerprint of every signal in ``signal``, which may also be a Dask array.

    Each signal runs along ``axis``, as in `numpy.fft` and `scipy.fft`: the
    last axis by default (rows x samples), ``axis=0`` for what soundfile
    reads (frames x channels). Any number of other dimensions is taken,
    and the result has the shape of ``signal``; every signal is fingerprinted
    on its own, bit for bit as the module fingerprints it as a row.

    A NumPy array (or anything the module takes) is fingerprinted at once;
    given a `~_quorlen_core.WSTConfig`, its `~_quorlen_core.WSTConfig.l1_norm_psi` is written as by the module. A Dask
    array comes back as a lazy Dask array of the same shape and chunks,
    except along ``axis``, whose chunks are joined; bit for bit what the
    in-memory call gives.

    With ``jobs`` above 1 (or -1: every usable core) the signals are spread
    over that many worker processes through shared memory, for this call
    only (see `quorlen.FingerprintPool` to keep the processes across calls);
    the result is bit for bit the same. A batch too small to pay for
    starting processes is fingerprinted here, and so is every batch of a
    process that cannot start workers (a daemonic one, or one forked without
    exec from a process that had started workers), with a warning. A Dask
    array is spread by its own scheduler, and refuses ``jobs`` other than None
    and 1.

    Parameters
    ----------
    signal : array_like or dask.array.Array
        Floating-point samples, cast to float32; integer and complex
        samples are refused (their cast would change what they mean).
    config : Config or _quorlen_core.WSTConfig
        The scattering settings.
    axis : int
        The axis along which each signal runs; negative counts from the end.
    jobs : int, optional
        Worker processes for the signals; -1 for every usable core
        (`quorlen.usable_cores`); None (the default) or 1 works in this
        process.

    Returns
    -------
    numpy.ndarray or dask.array.Array
        float32 of the signal's shape; lazy for a Dask signal.

    Raises
    ------
    TypeError
        For integer (or bool) and complex samples, saying what to pass
        instead; from the module, for a signal it cannot convert to
        float32; for ``axis`` or ``jobs`` that is not an integer.
    ValueError
        For an ``axis`` the signal does not have (NumPy's ``AxisError``, also
        an `IndexError`); for a Dask signal with ``jobs`` other than None and
        1; for ``jobs`` of 0 or negative other than -1; and from the module for
        signals or samples beyond 32 bits.
    RuntimeError
        From the module, for a signal of no dimensions.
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

    Channels as columns, as soundfile reads a file, give the same bits:

    >>> columns = quorlen.fingerprint(rows.T, quorlen.Config(6, 8, 2), axis=0)
    >>> columns.shape, bool((columns == prints.T).all())
    ((4096, 2), True)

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
        lazy: dask.array.Array = _fingerprint_dask(signal, as_config(config), axis)
        return lazy
    wst = as_wst_config(config)
    try:
        array = np.asarray(signal)
    except Exception:  # what NumPy cannot read, the module refuses in its own words
        array = None
    if array is not None:
        _refuse_unscaled(array.dtype)
        along = _signal_axis(axis, array.ndim) if array.ndim else None
        if along is not None and (array.ndim > 2 or along != array.ndim - 1):
            return _fingerprint_along(array, along, wst, count)
    # Rows as the module takes them, and what it refuses, go to it as given.
    return _fingerprint_rows(signal, wst, count)
