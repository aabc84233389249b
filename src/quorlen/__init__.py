"""Fingerprints of audio files and corpora, on one core, many, or a Dask cluster.

Built on the `_quorlen_core` extension module, whose surface this package
leaves as it is: `Config` is a picklable stand-in for its `WSTConfig`,
`fingerprint` also takes Dask arrays, `fingerprint_file` reads audio files
and `run_corpus` works through whole folders. Importing this package also
makes `WSTConfig` itself picklable.
"""

from . import pickling
from .audio import AudioFacts, AudioFileError, FileFingerprint, fingerprint_file, read_audio
from .config import Config
from .corpus import RunSummary, run_corpus, usable_cores
from .fingerprinting import fingerprint
from .parallel import FingerprintPool
from .read_options import ReadOptions
from .version import __version__

pickling.register()

__all__ = [
    "AudioFacts",
    "AudioFileError",
    "Config",
    "FileFingerprint",
    "FingerprintPool",
    "ReadOptions",
    "RunSummary",
    "__version__",
    "fingerprint",
    "fingerprint_file",
    "read_audio",
    "run_corpus",
    "usable_cores",
]
