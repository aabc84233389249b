"""A configuration that can travel to worker processes and cluster nodes."""

from __future__ import annotations

import dataclasses
import operator
from typing import Any, Mapping

import _quorlen_core

INT32_MAX = 2**31 - 1

__all__ = ["INT32_MAX", "Config", "as_config", "as_wst_config"]


@dataclasses.dataclass(frozen=True)
class Config:
    """Scattering settings: ``J`` octaves of ``Q`` filters each, ``depth`` layers.

    Unlike `_quorlen_core.WSTConfig` it pickles, hashes and compares by value,
    so it can be sent to other processes; `build()` makes the module's own
    configuration where the work runs.

    Parameters
    ----------
    J : int
        Octaves of the filter bank, at least 1.
    Q : int
        Filters per octave, at least 1; ``J * Q`` must fit in 32 bits.
    depth : int
        Layers of the cascade, from 0 (the signal comes back unchanged) to
        2**31 - 1.

    Raises
    ------
    TypeError
        For a value that is not an integer; floats and bools are refused too,
        even ``8.0``.
    ValueError
        For an integer the module cannot use; the message names the field.

    Examples
    --------
    >>> import pickle
    >>> import quorlen
    >>> config = quorlen.Config(J=8, Q=12, depth=2)
    >>> pickle.loads(pickle.dumps(config)) == config
    True
    >>> config.build().Q
    12
    >>> quorlen.Config(8.0, 12, 2)
    Traceback (most recent call last):
    ...
    TypeError: Config.J must be an integer, not float 8.0
    """

    J: int = 8
    Q: int = 12
    depth: int = 2

    def __post_init__(self) -> None:
        for name in ("J", "Q", "depth"):
            value = getattr(self, name)
            # bool is an int, and a float would be truncated by the module's
            # fallback conversion: both are almost certainly mistakes here.
            if isinstance(value, bool) or not hasattr(type(value), "__index__"):
                raise TypeError(f"Config.{name} must be an integer, not {type(value).__name__} {value!r}")
            object.__setattr__(self, name, operator.index(value))
        if self.J < 1 or self.Q < 1:
            raise ValueError(
                f"Config needs J >= 1 and Q >= 1 (got J={self.J}, Q={self.Q}): the filter bank would have no filter"
            )
        if self.J * self.Q > INT32_MAX:
            raise ValueError(f"Config J*Q = {self.J * self.Q} exceeds {INT32_MAX}")
        if not 0 <= self.depth <= INT32_MAX:
            raise ValueError(f"Config.depth must be between 0 and {INT32_MAX} (got {self.depth})")

    def build(self) -> _quorlen_core.WSTConfig:
        """A fresh module configuration with these settings.

        Returns
        -------
        _quorlen_core.WSTConfig
            A new object on every call, with ``jtfs`` False.

        Examples
        --------
        >>> import quorlen
        >>> wst = quorlen.Config(6, 8, 1).build()
        >>> wst.J, wst.Q, wst.depth, wst.jtfs
        (6, 8, 1, False)
        """
        return _quorlen_core.WSTConfig(self.J, self.Q, self.depth)

    @classmethod
    def from_wst(cls, config: _quorlen_core.WSTConfig) -> Config:
        """The settings of a module configuration (its `~_quorlen_core.WSTConfig.jtfs` flag changes no result).

        Parameters
        ----------
        config : _quorlen_core.WSTConfig
            The module's configuration; it is only read.

        Returns
        -------
        Config

        Raises
        ------
        ValueError
            If its values are ones a `Config` refuses (say ``J`` = 0).

        Examples
        --------
        >>> import _quorlen_core
        >>> import quorlen
        >>> quorlen.Config.from_wst(_quorlen_core.WSTConfig(4, 2, 3))
        Config(J=4, Q=2, depth=3)
        """
        return cls(config.J, config.Q, config.depth)

    def as_dict(self) -> dict[str, int]:
        return {"J": self.J, "Q": self.Q, "depth": self.depth}

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Config:
        return cls(data["J"], data["Q"], data["depth"])


def as_config(config: Config | _quorlen_core.WSTConfig) -> Config:
    """Accept either kind of configuration where a `Config` is needed."""
    if isinstance(config, Config):
        return config
    if isinstance(config, _quorlen_core.WSTConfig):
        return Config.from_wst(config)
    raise TypeError(f"expected quorlen.Config or _quorlen_core.WSTConfig, not {type(config).__name__}")


def as_wst_config(config: Config | _quorlen_core.WSTConfig) -> _quorlen_core.WSTConfig:
    """What the module takes, from either kind: a `~_quorlen_core.WSTConfig` is passed on as it is.

    As it is, so that the module sees every field of the caller's own
    (`~_quorlen_core.WSTConfig.l1_norm_psi` among them), not a rebuilt copy.
    """
    return config if isinstance(config, _quorlen_core.WSTConfig) else as_config(config).build()
