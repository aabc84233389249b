"""Pickling support for `_quorlen_core.WSTConfig`, without touching the class.

The extension class binds no pickling of its own, so process pools and Dask
cannot receive it. Its whole state is five plain fields, all readable and
writable from Python, so a reducer in copyreg's dispatch table (which pickle,
copy and cloudpickle consult before the class itself) rebuilds an equal
object on the other side: same `J`, `Q`, `depth`, `jtfs` and `l1_norm_psi`.
The copy is a new object; a fingerprint call on it writes its own
`l1_norm_psi`, not the sender's.
"""

from __future__ import annotations

import copyreg
from typing import Callable

from _quorlen_core import WSTConfig

__all__ = ["rebuild_wst_config", "reduce_wst_config", "register"]


def rebuild_wst_config(J: int, Q: int, depth: int, jtfs: bool, l1_norm_psi: float) -> WSTConfig:
    config = WSTConfig(J, Q, depth, jtfs)
    config.l1_norm_psi = l1_norm_psi
    return config


def reduce_wst_config(config: WSTConfig) -> tuple[Callable[..., WSTConfig], tuple[int, int, int, bool, float]]:
    return rebuild_wst_config, (config.J, config.Q, config.depth, config.jtfs, config.l1_norm_psi)


def register() -> None:
    """Make `WSTConfig` picklable; repeated calls change nothing."""
    copyreg.pickle(WSTConfig, reduce_wst_config)
