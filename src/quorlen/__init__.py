"""Fingerprints of audio files and corpora, on one core, many, or a Dask cluster.

Built on the `_quorlen_core` extension module, whose surface this package
leaves as it is: `Config` is a picklable stand-in for its `~_quorlen_core.WSTConfig`,
`fingerprint` also takes Dask arrays, `fingerprint_file` reads audio files
and `run_corpus` works through whole folders. Importing this package also
makes `~_quorlen_core.WSTConfig` itself picklable.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from . import pickling

pickling.register()

# Where each public name is defined. A name is imported the first time it
# is asked for, so that importing the package (and with it the command,
# which must answer a Ctrl-C from its first moment) does not wait for NumPy
# and the audio libraries.
_HOMES = {
    "__version__": "version",  # read from the installed distribution's metadata, which takes a moment too
    "AudioFacts": "audio.reading",
    "AudioFileError": "audio.reading",
    "AudioFileNotFoundError": "audio.reading",
    "AudioFileOSError": "audio.reading",
    "FileFingerprint": "audio.reading",
    "fingerprint_file": "audio.reading",
    "read_audio": "audio.reading",
    "Config": "config",
    "RunSummary": "runs.corpus",
    "run_corpus": "runs.corpus",
    "usable_cores": "cores",
    "fingerprint": "arrays.fingerprinting",
    "read_manifest": "runs.results",
    "FingerprintPool": "arrays.parallel",
    "shared_rows": "arrays.rows_in_shared_memory",
    "ReadOptions": "read_options",
}

if TYPE_CHECKING:
    from .arrays.fingerprinting import fingerprint
    from .arrays.parallel import FingerprintPool
    from .arrays.rows_in_shared_memory import shared_rows
    from .audio.reading import (
        AudioFacts,
        AudioFileError,
        AudioFileNotFoundError,
        AudioFileOSError,
        FileFingerprint,
        fingerprint_file,
        read_audio,
    )
    from .config import Config
    from .cores import usable_cores
    from .read_options import ReadOptions
    from .runs.corpus import RunSummary, run_corpus
    from .runs.results import read_manifest
    from .version import __version__

__all__ = [
    "AudioFacts",
    "AudioFileError",
    "AudioFileNotFoundError",
    "AudioFileOSError",
    "Config",
    "FileFingerprint",
    "FingerprintPool",
    "ReadOptions",
    "RunSummary",
    "__version__",
    "fingerprint",
    "fingerprint_file",
    "read_audio",
    "read_manifest",
    "run_corpus",
    "shared_rows",
    "usable_cores",
]


# Hidden from type checkers, which would otherwise take any name at all for
# an attribute of the package.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> Any:
        home = _HOMES.get(name)
        if home is not None:
            value = getattr(importlib.import_module(f".{home}", __name__), name)
            globals()[name] = value
            return value
        # A room that nothing has imported yet, as quorlen.store: the package
        # used to import its modules all, and callers may count on that.
        if not name.startswith("_"):
            try:
                return importlib.import_module(f".{name}", __name__)
            except ModuleNotFoundError as error:
                if error.name != f"{__name__}.{name}":
                    raise
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__() -> list[str]:
        return sorted(set(globals()) | set(_HOMES))
