"""The package's version, whose one source is the `version` of pyproject.toml.

The installed distribution's metadata carries it, so nothing else needs
to be kept in step at a release.
"""

from __future__ import annotations

import importlib.metadata

__all__ = ["DISTRIBUTION", "__version__"]

DISTRIBUTION = "quorlen-core"

try:
    __version__ = importlib.metadata.version(DISTRIBUTION)
except importlib.metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"
