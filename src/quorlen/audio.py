"""Reading an audio file and fingerprinting its channels."""
from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

import _quorlen_core

from .config import INT32_MAX, Config, as_config

if TYPE_CHECKING:
    PathLike = Union[str, "os.PathLike[str]"]

AUDIO_EXTENSIONS = frozenset({".wav", ".flac", ".ogg"})


class AudioFileError(Exception):
    """A file that cannot be fingerprinted; `str()` is one line naming the file and the cause."""

    def __init__(self, path: PathLike, cause: str) -> None:
        super().__init__(f"{os.fspath(path)}: {cause}")
        self.path = os.fspath(path)
        self.cause = cause


class MissingAudioSupport(ImportError):
    pass


@dataclasses.dataclass(frozen=True)
class AudioFacts:
    sample_rate: int
    channels: int
    frames: int


@dataclasses.dataclass(frozen=True)
class FileFingerprint:
    """The fingerprint of every channel (shape (channels, frames), float32) and the file's facts."""

    fingerprint: npt.NDArray[np.float32]
    facts: AudioFacts


def _soundfile() -> Any:
    try:
        import soundfile
    except ImportError as error:       # also OSError-derived failures to load libsndfile
        raise MissingAudioSupport(
            "reading audio files needs soundfile: pip install 'quorlen-core[audio]'") from error
    return soundfile


def _describe_os_error(error: OSError) -> str:
    reason = error.strerror or str(error)
    if isinstance(error, PermissionError):
        return f"unreadable ({reason.lower()})"
    if isinstance(error, IsADirectoryError):
        return "not audio (a directory)"
    if isinstance(error, FileNotFoundError):
        return "unreadable (no such file)"
    return f"unreadable ({reason.lower()})"


def _describe_libsndfile_error(message: str) -> str:
    text = message.strip().rstrip(".")
    # libsndfile says this for anything it cannot identify as a sound file.
    if "not recognised" in text.lower() or "unknown format" in text.lower():
        return f"not audio ({text[0].lower() + text[1:]})"
    return f"corrupt ({text[0].lower() + text[1:]})" if text else "corrupt"


def read_audio(path: PathLike) -> tuple[npt.NDArray[np.float32], AudioFacts]:
    """Samples as float32 rows (channels, frames), and the file's facts.

    Raises `AudioFileError` for every file that cannot give a fingerprint:
    unreadable, not audio, empty, corrupt or too long for the module.
    """
    soundfile = _soundfile()
    try:
        # Opening the file here first tells an unreadable file apart from a
        # corrupt one: libsndfile reports both as its own error.
        fd = os.open(path, os.O_RDONLY)
    except OSError as error:
        raise AudioFileError(path, _describe_os_error(error)) from None
    try:
        with soundfile.SoundFile(fd, closefd=False) as audio:
            facts = AudioFacts(int(audio.samplerate), int(audio.channels), int(audio.frames))
            if facts.frames > INT32_MAX:
                raise AudioFileError(path, f"too long ({facts.frames} frames; at most {INT32_MAX} per channel)")
            if facts.frames <= 0:
                raise AudioFileError(path, "empty (no audio frames)")
            data = audio.read(dtype="float32", always_2d=True)
    except soundfile.LibsndfileError as error:
        raise AudioFileError(path, _describe_libsndfile_error(error.error_string)) from None
    except (RuntimeError, ValueError, TypeError) as error:
        # soundfile refuses some broken headers (say an impossible channel
        # count) before libsndfile gets to report them.
        raise AudioFileError(path, f"corrupt ({error})") from None
    except OSError as error:
        raise AudioFileError(path, _describe_os_error(error)) from None
    finally:
        os.close(fd)
    if data.shape[0] != facts.frames:
        raise AudioFileError(path, f"corrupt (header promises {facts.frames} frames, data holds {data.shape[0]})")
    # Channels become rows, each one contiguous, as the module reads them.
    return np.ascontiguousarray(data.T), facts


def fingerprint_file(path: PathLike, config: Config | _quorlen_core.WSTConfig) -> FileFingerprint:
    """Read a WAV, FLAC or OGG file and fingerprint each of its channels."""
    samples, facts = read_audio(path)
    wst = config if isinstance(config, _quorlen_core.WSTConfig) else as_config(config).build()
    return FileFingerprint(_quorlen_core.fingerprint(samples, wst), facts)
