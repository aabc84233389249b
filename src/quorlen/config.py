"""A configuration that can travel to worker processes and cluster nodes."""
from __future__ import annotations

import dataclasses
import operator
from typing import Any, Mapping

import _quorlen_core

INT32_MAX = 2**31 - 1


@dataclasses.dataclass(frozen=True)
class Config:
    """Scattering settings: `J` octaves of `Q` filters each, `depth` layers.

    Unlike `_quorlen_core.WSTConfig` it pickles, hashes and compares by value,
    so it can be sent to other processes; `build()` makes the module's own
    configuration where the work runs.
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
            raise ValueError(f"Config needs J >= 1 and Q >= 1 (got J={self.J}, Q={self.Q}): "
                             "the filter bank would have no filter")
        if self.J * self.Q > INT32_MAX:
            raise ValueError(f"Config J*Q = {self.J * self.Q} exceeds {INT32_MAX}")
        if not 0 <= self.depth <= INT32_MAX:
            raise ValueError(f"Config.depth must be between 0 and {INT32_MAX} (got {self.depth})")

    def build(self) -> _quorlen_core.WSTConfig:
        """A fresh module configuration with these settings."""
        return _quorlen_core.WSTConfig(self.J, self.Q, self.depth)

    @classmethod
    def from_wst(cls, config: _quorlen_core.WSTConfig) -> Config:
        """The settings of a module configuration (its `jtfs` flag changes no result)."""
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
