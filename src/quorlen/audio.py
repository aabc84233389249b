"""Reading an audio file and fingerprinting its channels."""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import os
import stat
from typing import TYPE_CHECKING, Any, Deque, Iterator, Optional, Union

import numpy as np
import numpy.typing as npt

import _quorlen_core

from . import storage
from .config import INT32_MAX, Config, as_config
from .errors import MissingDependency, reason
from .formats import ESTIMATED_LENGTH_FORMATS
from .read_options import ReadOptions
from .resampling import BlockResampler, mix_down

__all__ = [
    "BLOCK_FRAMES",
    "AudioFacts",
    "AudioFileError",
    "FileFingerprint",
    "MissingAudioSupport",
    "fingerprint_file",
    "read_audio",
]

if TYPE_CHECKING:
    PathLike = Union[str, "os.PathLike[str]"]

# Every file is decoded from its start to its end in blocks of this many
# frames, never with a seek: memory then follows the data that is really
# there, whatever the header says, and a decoder whose output depends on
# how it is driven (MP3) always gives the same samples.
BLOCK_FRAMES = 1 << 14

_SPECIAL_FILES = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


class AudioFileError(Exception):
    """A file that cannot be fingerprinted; `str()` is one line naming the file and the cause.

    Parameters
    ----------
    path : str or os.PathLike
        The file; kept as `path` (a `str`).
    cause : str
        What is wrong, starting with one of ``not audio``, ``empty``,
        ``corrupt``, ``unreadable`` or ``too long``; kept as `cause`.

    Examples
    --------
    >>> import quorlen
    >>> quorlen.read_audio("no/such/file.wav")
    Traceback (most recent call last):
    ...
    quorlen.audio.AudioFileError: no/such/file.wav: unreadable (no such file)
    """

    def __init__(self, path: PathLike, cause: str) -> None:
        super().__init__(f"{storage.shown(os.fspath(path))}: {cause}")
        self.path = os.fspath(path)
        self.cause = cause


class MissingAudioSupport(MissingDependency):
    def __init__(self) -> None:
        super().__init__("reading audio files", "soundfile", "audio")


@dataclasses.dataclass(frozen=True)
class AudioFacts:
    """The samples that were fingerprinted: their rate in Hz, channels and frames.

    With the default `ReadOptions` these are the file's own; mixing down,
    resampling or a `max_duration` change them accordingly.

    Attributes
    ----------
    sample_rate : int
        Frames per second of the samples.
    channels : int
        Channels, each one row of the fingerprint.
    frames : int
        Frames per channel.

    Examples
    --------
    >>> import quorlen
    >>> quorlen.AudioFacts(sample_rate=22050, channels=2, frames=66150)
    AudioFacts(sample_rate=22050, channels=2, frames=66150)
    """

    sample_rate: int
    channels: int
    frames: int


@dataclasses.dataclass(frozen=True)
class FileFingerprint:
    """The fingerprint of every channel (shape (channels, frames), float32) and the file's facts.

    Attributes
    ----------
    fingerprint : numpy.ndarray
        float32 of shape (channels, frames): row c is the module's
        fingerprint of channel c.
    facts : AudioFacts
        The file's sample rate, channels and frames.

    Examples
    --------
    See `fingerprint_file`, which returns one.
    """

    fingerprint: npt.NDArray[np.float32]
    facts: AudioFacts


def _soundfile() -> Any:
    try:
        import soundfile
    except ImportError as error:  # also OSError-derived failures to load libsndfile
        raise MissingAudioSupport() from error
    return soundfile


def _sequential(soundfile: Any) -> Any:
    class SequentialSoundFile(soundfile.SoundFile):  # type: ignore[misc]
        # soundfile seeks to where it already is after every read, and for
        # MP3 that seek moves libsndfile's decoder: the samples after it
        # change. Said to be unseekable, it reads and does nothing else.
        def seekable(self) -> bool:
            return False

    return SequentialSoundFile


@contextlib.contextmanager
def _decoder_errors(path: PathLike, soundfile: Any) -> Iterator[None]:
    """Every way opening or decoding a file with soundfile fails, as the AudioFileError naming the cause."""
    try:
        yield
    except soundfile.LibsndfileError as error:
        raise AudioFileError(path, _describe_libsndfile_error(error.error_string)) from None
    except (RuntimeError, ValueError, TypeError) as error:
        # soundfile refuses some broken headers (say an impossible channel
        # count) before libsndfile gets to report them.
        raise AudioFileError(path, f"corrupt ({error})") from None
    except OSError as error:
        raise AudioFileError(path, _describe_os_error(error)) from None


def _describe_os_error(error: OSError) -> str:
    if isinstance(error, IsADirectoryError):
        return "not audio (a directory)"
    return f"unreadable ({reason(error)})"


def _lowered(text: str) -> str:
    text = text.strip().rstrip(".")
    # Some of libsndfile's messages begin "Error : "; the line says corrupt already.
    if text.lower().startswith("error :"):
        text = text[len("error :") :].strip()
    return text[0].lower() + text[1:] if text else text


def _describe_libsndfile_error(message: str) -> str:
    text = _lowered(message)
    # libsndfile says this for anything it cannot identify as a sound file.
    if "not recognised" in text.lower() or "unknown format" in text.lower():
        return f"not audio ({text})"
    return f"corrupt ({text})" if text else "corrupt"


def _not_regular(mode: int) -> Optional[str]:
    if stat.S_ISDIR(mode):
        return "not audio (a directory)"
    for test, kind in _SPECIAL_FILES:
        if test(mode):
            return f"not a regular file ({kind})"
    return None if stat.S_ISREG(mode) else "not a regular file"


def _open_regular(path: PathLike) -> int:
    """A descriptor of `path` opened for reading, which must be a regular file.

    The kind of file is checked before opening (opening a FIFO waits for a
    writer, opening a device may act on it) and again on the descriptor, in
    case another file took the name in between; O_NONBLOCK keeps that
    second open from ever waiting.
    """
    try:
        refused = _not_regular(os.stat(path).st_mode)
        if refused is None:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            refused = _not_regular(os.fstat(fd).st_mode)
            if refused is None:
                return fd
            os.close(fd)
    except OSError as error:
        raise AudioFileError(path, _describe_os_error(error)) from None
    raise AudioFileError(path, refused)


class _Decoded:
    """The blocks kept so far, after mixing and resampling, and the frames the decoder gave."""

    def __init__(self, channels: int, rate: int, reading: ReadOptions) -> None:
        self.blocks: Deque[npt.NDArray[np.float32]] = collections.deque()
        self.decoded = 0
        self.mono = reading.mono and channels > 1
        self.channels = 1 if reading.mono else channels
        self.rate = rate if reading.sample_rate is None else reading.sample_rate
        self._resampler = BlockResampler(rate, self.rate, self.channels) if self.rate != rate else None

    def keep(self, block: Optional[npt.NDArray[np.float32]]) -> None:
        """Take one block as decoded (None after the last one)."""
        if block is not None:
            self.decoded += block.shape[0]
            block = mix_down(block) if self.mono else block
        if self._resampler is not None:
            block = self._resampler.feed(block)
        if block is not None and block.shape[0]:
            self.blocks.append(block)

    def frames(self) -> int:
        return sum(block.shape[0] for block in self.blocks)

    def rows(self) -> npt.NDArray[np.float32]:
        """Channels as rows, each one contiguous, as the module reads them; the blocks are let go as they are copied."""
        out = np.empty((self.channels, self.frames()), np.float32)
        at = 0
        while self.blocks:
            block = self.blocks.popleft()
            out[:, at : at + block.shape[0]] = block.T
            at += block.shape[0]
        return out


def _decode(path: PathLike, audio: Any, reading: ReadOptions) -> _Decoded:
    rate, channels, promised = int(audio.samplerate), int(audio.channels), int(audio.frames)
    estimated = str(getattr(audio, "format", "")) in ESTIMATED_LENGTH_FORMATS
    limit = reading.frame_limit(rate)
    wanted = promised if limit is None else min(promised, limit)
    if wanted > INT32_MAX:
        raise AudioFileError(path, f"too long ({wanted} frames; at most {INT32_MAX} per channel)")
    if promised <= 0 and not estimated:
        raise AudioFileError(path, "empty (no audio frames)")
    # An estimated length may fall short of the data: read on to the end,
    # or to one frame past what the module takes, to tell a file too long.
    stop = (INT32_MAX + 1 if limit is None else limit) if estimated else wanted
    decoded = _Decoded(channels, rate, reading)
    block = np.empty((BLOCK_FRAMES, channels), np.float32)
    while decoded.decoded < stop:
        try:
            got = audio.read(out=block)
        except RuntimeError as error:  # soundfile's LibsndfileError among them
            cause = _lowered(getattr(error, "error_string", "") or str(error))
            so_far = f", {decoded.decoded} read before it" if decoded.decoded else ""
            raise AudioFileError(path, f"corrupt ({cause}; header promises {promised} frames{so_far})") from None
        if got.shape[0] == 0:
            break
        # A copy, cut where the limit falls: the blocks read are always
        # whole, the same however far the file is read.
        decoded.keep(got[: stop - decoded.decoded].copy())
    if decoded.decoded > INT32_MAX:
        raise AudioFileError(path, f"too long (more than {INT32_MAX} frames per channel)")
    if decoded.decoded == 0:
        raise AudioFileError(path, "empty (no audio frames)")
    if not estimated and decoded.decoded < wanted:
        raise AudioFileError(path, f"corrupt (header promises {promised} frames, data holds {decoded.decoded})")
    decoded.keep(None)
    return decoded


def read_audio(
    path: PathLike,
    reading: ReadOptions = ReadOptions(),
    storage_options: Optional[storage.StorageOptions] = None,
) -> tuple[npt.NDArray[np.float32], AudioFacts]:
    """Samples as float32 rows (channels, frames), and their facts.

    Parameters
    ----------
    path : str or os.PathLike
        An audio file in any format the installed libsndfile reads. It must
        be a regular file: a FIFO, socket or device is refused unopened.
        Or an fsspec URL (``s3://``, ``gs://``, ``memory://``, ``https://``,
        ``file://``), read in blocks.
    reading : quorlen.ReadOptions
        Mixing, resampling and a cap on the duration read; by default the
        file's own samples, bit for bit.
    storage_options : dict, optional
        Passed to fsspec for a URL (credentials, ``endpoint_url``, ...).

    Returns
    -------
    samples : numpy.ndarray
        float32 of shape (channels, frames), each row C-contiguous.
    facts : AudioFacts
        The rate, channels and frames of `samples`.

    Raises
    ------
    AudioFileError
        For every file that cannot give a fingerprint: unreadable, not a
        regular file, not audio, empty, corrupt or too long for the module.
    MissingDependency
        Without soundfile, or without soxr when resampling is asked for.

    Examples
    --------
    >>> import os, tempfile, numpy as np, soundfile, quorlen
    >>> path = os.path.join(tempfile.mkdtemp(), "tone.wav")
    >>> soundfile.write(path, np.zeros((800, 2), np.float32), 8000, subtype="FLOAT")
    >>> samples, facts = quorlen.read_audio(path)
    >>> samples.shape, facts
    ((2, 800), AudioFacts(sample_rate=8000, channels=2, frames=800))
    >>> quorlen.read_audio(path, quorlen.ReadOptions(mono=True, sample_rate=4000))[1]
    AudioFacts(sample_rate=4000, channels=1, frames=400)
    """
    soundfile = _soundfile()
    opened = contextlib.ExitStack()
    local = storage.local_path(path)
    if local is None:
        try:
            source: Any = opened.enter_context(storage.open_for_reading(path, storage_options))
        except OSError as error:
            raise AudioFileError(path, _describe_os_error(error)) from None
    else:
        source = _open_regular(local)
        opened.callback(os.close, source)
    # Leaving `opened` raises a read of the store that failed inside libsndfile.
    with _decoder_errors(path, soundfile), opened, _sequential(soundfile)(source, closefd=False) as audio:
        decoded = _decode(path, audio, reading)
    frames = decoded.frames()
    if frames > INT32_MAX:
        raise AudioFileError(path, f"too long ({frames} frames at {decoded.rate} Hz; at most {INT32_MAX} per channel)")
    return decoded.rows(), AudioFacts(decoded.rate, decoded.channels, frames)


def fingerprint_file(
    path: PathLike,
    config: Config | _quorlen_core.WSTConfig,
    reading: ReadOptions = ReadOptions(),
    storage_options: Optional[storage.StorageOptions] = None,
) -> FileFingerprint:
    """Read an audio file and fingerprint each of its channels.

    Parameters
    ----------
    path : str or os.PathLike
        An audio file in any format the installed libsndfile reads (WAV,
        FLAC, OGG Vorbis and Opus, MP3, AIFF, CAF, W64, RF64 and others),
        or an fsspec URL of one (see `read_audio`).
    config : Config or _quorlen_core.WSTConfig
        The scattering settings.
    reading : quorlen.ReadOptions
        How the samples are taken (see `read_audio`); by default as stored.
    storage_options : dict, optional
        Passed to fsspec for a URL.

    Returns
    -------
    FileFingerprint
        The fingerprint, float32 of shape (channels, frames), and the facts
        of the samples it was computed from.

    Raises
    ------
    AudioFileError
        For a file that cannot be fingerprinted, naming the file and the cause.
    MissingDependency
        Without soundfile, or without soxr when resampling is asked for.

    Examples
    --------
    >>> import os, tempfile, numpy as np, soundfile, quorlen
    >>> path = os.path.join(tempfile.mkdtemp(), "tone.flac")
    >>> soundfile.write(path, np.zeros(1600, np.float32), 16000)
    >>> result = quorlen.fingerprint_file(path, quorlen.Config(4, 4, 1))
    >>> result.fingerprint.shape, result.facts.sample_rate
    ((1, 1600), 16000)
    """
    samples, facts = read_audio(path, reading, storage_options)
    wst = config if isinstance(config, _quorlen_core.WSTConfig) else as_config(config).build()
    return FileFingerprint(_quorlen_core.fingerprint(samples, wst), facts)
