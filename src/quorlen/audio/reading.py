"""Reading an audio file and fingerprinting its channels."""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import os
import stat
from errno import EISDIR, ENOENT
from typing import TYPE_CHECKING, Any, Deque, Iterator, Optional, Union

import numpy as np
import numpy.typing as npt

import _quorlen_core

from ..config import INT32_MAX, Config, as_wst_config
from ..errors import MissingDependency, reason
from ..read_options import ReadOptions, with_keywords
from ..store import objects, urls
from .formats import ESTIMATED_LENGTH_FORMATS, EXACT_SEEK_FORMATS
from .resampling import BlockResampler, mix_down
from .stated_length import StatedLength, reader_of, stated_length

__all__ = [
    "DECODE_BLOCK_FRAMES",
    "AudioFacts",
    "AudioFileError",
    "AudioFileNotFoundError",
    "AudioFileOSError",
    "FileFingerprint",
    "MissingAudioSupport",
    "fingerprint_file",
    "open_source",
    "read_audio",
    "require_audio_support",
]

if TYPE_CHECKING:
    PathLike = Union[str, "os.PathLike[str]"]

# Every file is decoded to its end (or the end of the stretch asked for) in
# blocks of this many frames, and seeked only to an offset, in a container
# whose seeks are exact: memory then follows the data that is really there,
# whatever the header says, and a decoder whose output depends on how it is
# driven (MP3) always gives the same samples. So the size is part of what
# the samples are, and stays as it is; a stretch for a picture is read in
# larger blocks (spans.SPAN_BLOCK_FRAMES), where only speed is at stake.
DECODE_BLOCK_FRAMES = 1 << 14

_SPECIAL_FILES = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


class AudioFileError(Exception):
    """A file that cannot be fingerprinted; ``str()`` is one line naming the file and the cause.

    What the file system refuses is also an `OSError`: a missing file
    raises `AudioFileNotFoundError`, a `FileNotFoundError` too, and the
    other failures to open or read a file `AudioFileOSError`. So ``except
    FileNotFoundError`` and ``except OSError`` catch what they catch from
    ``open``, and ``except AudioFileError`` catches every file that gives no
    fingerprint.

    Parameters
    ----------
    path : str or os.PathLike
        The file; kept as ``path`` (a `str`).
    cause : str
        What is wrong, starting with one of ``not audio``, ``empty``,
        ``corrupt``, ``unreadable``, ``not a regular file`` or
        ``too long``; kept as ``cause``.

    Examples
    --------
    >>> import quorlen
    >>> try:
    ...     quorlen.read_audio("no/such/file.wav")
    ... except FileNotFoundError as error:
    ...     print(error, isinstance(error, quorlen.AudioFileError))
    no/such/file.wav: unreadable (no such file) True
    """

    def __init__(self, path: PathLike, cause: str) -> None:
        super().__init__(f"{urls.shown(os.fspath(path))}: {cause}")
        self.path = os.fspath(path)
        self.cause = cause

    def __str__(self) -> str:
        # OSError's own would put its errno first.
        return str(self.args[0])

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.path, self.cause)


class AudioFileOSError(AudioFileError, OSError):
    """An `AudioFileError` that is also an `OSError`: the file could not be opened or read.

    ``errno`` and ``strerror`` are the system's, where it gave them, and
    ``filename`` is ``path``.
    """

    def __init__(self, path: PathLike, cause: str, errno: Optional[int] = None, strerror: Optional[str] = None) -> None:
        super().__init__(path, cause)
        self.errno = errno
        self.strerror = strerror
        self.filename = self.path

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.path, self.cause, self.errno, self.strerror)


class AudioFileNotFoundError(AudioFileOSError, FileNotFoundError):
    """An `AudioFileError` that is also a `FileNotFoundError`: there is no such file."""


class MissingAudioSupport(MissingDependency):
    def __init__(self) -> None:
        super().__init__("reading audio files", "soundfile", "audio")


@dataclasses.dataclass(frozen=True)
class AudioFacts:
    """The samples that were fingerprinted: their rate in Hz, channels and frames.

    With the default `ReadOptions` these are the file's own; mixing down,
    resampling, an ``offset`` or a ``max_duration`` change them accordingly.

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


def require_audio_support() -> None:
    """Raise `MissingAudioSupport` now, before any work, when soundfile (or its libsndfile) cannot be loaded."""
    _soundfile()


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
        raise _os_failure(path, error) from None


def _describe_os_error(error: OSError) -> str:
    if isinstance(error, IsADirectoryError):
        return "not audio (a directory)"
    return f"unreadable ({reason(error)})"


def _os_failure(path: PathLike, error: OSError) -> AudioFileOSError:
    """The AudioFileError for an OS error, of the OSError kind that lets it be caught as the OS error would be."""
    if isinstance(error, FileNotFoundError):
        # A store's client raises it without an errno; the system's is the same case.
        code = ENOENT if error.errno is None else error.errno
        return AudioFileNotFoundError(path, _describe_os_error(error), code, error.strerror or os.strerror(code))
    return AudioFileOSError(path, _describe_os_error(error), error.errno, error.strerror)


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


def _refused(path: PathLike, cause: str) -> AudioFileOSError:
    """A file that is there but is not one to read; a directory, as opening one for reading says."""
    if cause.startswith("not audio (a directory)"):
        return AudioFileOSError(path, cause, EISDIR, os.strerror(EISDIR))
    return AudioFileOSError(path, cause)


def _not_regular(mode: int) -> Optional[str]:
    if stat.S_ISDIR(mode):
        return "not audio (a directory)"
    for test, kind in _SPECIAL_FILES:
        if test(mode):
            return f"not a regular file ({kind})"
    return None if stat.S_ISREG(mode) else "not a regular file"


def _open_regular(path: PathLike) -> int:
    """A descriptor of ``path`` opened for reading, which must be a regular file.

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
        raise _os_failure(path, error) from None
    raise _refused(path, refused)


class _Decoded:
    """The blocks kept so far, after mixing and resampling, and the frames the decoder gave."""

    def __init__(self, channels: int, rate: int, reading: ReadOptions) -> None:
        self.blocks: Deque[npt.NDArray[np.float32]] = collections.deque()
        self.decoded = 0
        self.start = reading.frame_start(rate)
        self.mono = reading.mono and channels > 1
        self.channels = 1 if reading.mono else channels
        self.rate = rate if reading.sample_rate is None else reading.sample_rate
        self._resampler = BlockResampler(rate, self.rate, self.channels) if self.rate != rate else None

    def keep(self, block: Optional[npt.NDArray[np.float32]]) -> None:
        """Take one block as decoded, perhaps a view of the decoder's buffer (None after the last one)."""
        if block is not None:
            before, self.decoded = self.decoded, self.decoded + block.shape[0]
            if self.decoded <= self.start:
                return
            # A copy: the decoder reuses its buffer for the next block.
            block = block[max(self.start - before, 0) :].copy()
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


def _past_the_end(reading: ReadOptions, frames: int, rate: int) -> str:
    length = f"{frames} frames at {rate} Hz last {frames / rate:g} s"
    return f"empty (nothing from the offset {reading.offset:g} s on: {length})"


def _cut_short(source: Any) -> Optional[StatedLength]:
    read_at, size = reader_of(source)
    return stated_length(read_at, size)


def open_source(path: PathLike, storage_options: Optional[urls.StorageOptions]) -> tuple[contextlib.ExitStack, Any]:
    """What soundfile reads `path` from, and the context manager that closes it.

    A local file is a descriptor of a regular file; an object of a store
    is read in blocks by range requests, so that a stretch of a long object
    fetches little more than the stretch. The source is opened here, so
    that a failure to open it raises before any decoding is set up; the
    context manager is to be left inside the decoder's error handling,
    since leaving it raises a read of the store that failed inside
    libsndfile.

    Raises
    ------
    AudioFileError
        The file or object cannot be opened (an `OSError` too).
    """
    opened = contextlib.ExitStack()
    local = urls.local_path(path)
    if local is None:
        try:
            source: Any = opened.enter_context(objects.open_for_reading(path, storage_options))
        except OSError as error:
            raise _os_failure(path, error) from None
    else:
        source = _open_regular(local)
        opened.callback(os.close, source)
    return opened, source


@contextlib.contextmanager
def _opened_audio(path: PathLike, source: Any, soundfile: Any) -> Iterator[Any]:
    """`source` opened by soundfile; a refusal of a file whose header says its data is cut short names that cause.

    (libsndfile refuses a CAF cut short as merely malformed.)
    """
    try:
        with _sequential(soundfile)(source, closefd=False) as audio:
            yield audio
    except soundfile.LibsndfileError:
        cut = _cut_short(source)
        if cut is None or cut.present is None:
            raise
        raise AudioFileError(path, f"corrupt (header promises {cut.frames} frames, data holds {cut.present})") from None


def _decode(path: PathLike, audio: Any, reading: ReadOptions, source: Any) -> _Decoded:
    rate, channels, promised = int(audio.samplerate), int(audio.channels), int(audio.frames)
    estimated = str(getattr(audio, "format", "")) in ESTIMATED_LENGTH_FORMATS
    start, limit = reading.frame_start(rate), reading.frame_limit(rate)
    # Frames are counted from the file's start.
    wanted = promised if limit is None else min(promised, start + limit)
    if wanted - start > INT32_MAX:
        raise AudioFileError(path, f"too long ({wanted - start} frames; at most {INT32_MAX} per channel)")
    if promised <= 0 and not estimated:
        raise AudioFileError(path, "empty (no audio frames)")
    if promised <= start and not estimated:
        raise AudioFileError(path, _past_the_end(reading, promised, rate))
    # An estimated length may fall short of the data: read on to the end,
    # or to one frame past what the module takes, to tell a file too long.
    stop = (start + (INT32_MAX + 1 if limit is None else limit)) if estimated else wanted
    decoded = _Decoded(channels, rate, reading)
    if start and str(getattr(audio, "format", "")) in EXACT_SEEK_FORMATS:
        # The file object says it cannot seek (so that reads never seek
        # behind our back), but libsndfile seeks these formats exactly.
        # Elsewhere the frames before `start` are decoded and let go.
        decoded.decoded = int(audio.seek(start))
    block = np.empty((DECODE_BLOCK_FRAMES, channels), np.float32)
    while decoded.decoded < stop:
        try:
            got = audio.read(out=block)
        except RuntimeError as error:  # soundfile's LibsndfileError among them
            cause = _lowered(getattr(error, "error_string", "") or str(error))
            so_far = f", {decoded.decoded} read before it" if decoded.decoded else ""
            raise AudioFileError(path, f"corrupt ({cause}; header promises {promised} frames{so_far})") from None
        if got.shape[0] == 0:
            break
        # Cut where the limit falls: the blocks read are always whole, the
        # same however far the file is read.
        decoded.keep(got[: stop - decoded.decoded])
    if decoded.decoded - start > INT32_MAX:
        raise AudioFileError(path, f"too long (more than {INT32_MAX} frames per channel)")
    if not estimated and decoded.decoded < wanted:
        raise AudioFileError(path, f"corrupt (header promises {promised} frames, data holds {decoded.decoded})")
    # libsndfile's own count is fitted to the bytes there: only the header
    # tells a file that stops early from a short one.
    if not estimated and (limit is None or decoded.decoded < start + limit):
        cut = _cut_short(source)
        # A decoder may fill out a last block cut in the middle.
        held = decoded.decoded if cut is None or cut.present is None else min(decoded.decoded, cut.present)
        if cut is not None and held < cut.frames:
            raise AudioFileError(path, f"corrupt (header promises {cut.frames} frames, data holds {held})")
    if decoded.decoded == 0:
        raise AudioFileError(path, "empty (no audio frames)")
    if decoded.decoded <= start:
        raise AudioFileError(path, _past_the_end(reading, decoded.decoded, rate))
    decoded.keep(None)
    return decoded


def read_audio(
    path: PathLike,
    reading: ReadOptions = ReadOptions(),
    storage_options: Optional[urls.StorageOptions] = None,
    *,
    sr: Optional[float] = None,
    mono: Optional[bool] = None,
    offset: Optional[float] = None,
    duration: Optional[float] = None,
) -> tuple[npt.NDArray[np.float32], AudioFacts]:
    """Samples as float32 rows (channels, frames), and their facts.

    ``sr``, ``mono``, ``offset`` and ``duration`` are librosa's keywords for what
    ``reading`` says (its ``sample_rate``, ``mono``, ``offset`` and ``max_duration``),
    and mean the same; give each one way or the other. Unlike librosa's,
    the defaults keep the file as stored: its own rate and channels.

    Parameters
    ----------
    path : str or os.PathLike
        An audio file in any format the installed libsndfile reads. It must
        be a regular file: a FIFO, socket or device is refused unopened.
        Or an fsspec URL (``s3://``, ``gs://``, ``memory://``, ``https://``,
        ``file://``), read in blocks.
    reading : quorlen.ReadOptions
        Mixing, resampling and the stretch read; by default the file's own
        samples, bit for bit.
    storage_options : dict, optional
        Passed to fsspec for a URL (credentials, ``endpoint_url``, ...).
    sr : int or float, optional
        Resample to this rate in Hz, a whole number.
    mono : bool, optional
        Mix the channels down to one.
    offset : float, optional
        Start this many seconds in.
    duration : float, optional
        Read at most this many seconds from ``offset`` on.

    Returns
    -------
    samples : numpy.ndarray
        float32 of shape (channels, frames), each row C-contiguous.
    facts : AudioFacts
        The rate, channels and frames of ``samples``.

    Raises
    ------
    AudioFileError
        For every file that cannot give a fingerprint: unreadable, not a
        regular file, not audio, empty, corrupt or too long for the module.
    MissingDependency
        Without soundfile, or without soxr when resampling is asked for.
    TypeError, ValueError
        For keywords of the wrong kind or range (as `ReadOptions` says), or
        one given both as a keyword and in ``reading``.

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
    >>> quorlen.read_audio(path, mono=True, offset=0.025, duration=0.05)[1]
    AudioFacts(sample_rate=8000, channels=1, frames=400)
    """
    reading = with_keywords(reading, sr, mono, offset, duration)
    soundfile = _soundfile()
    opened, source = open_source(path, storage_options)
    # Leaving `opened` raises a read of the store that failed inside libsndfile.
    with _decoder_errors(path, soundfile), opened, _opened_audio(path, source, soundfile) as audio:
        decoded = _decode(path, audio, reading, source)
    frames = decoded.frames()
    if frames > INT32_MAX:
        raise AudioFileError(path, f"too long ({frames} frames at {decoded.rate} Hz; at most {INT32_MAX} per channel)")
    return decoded.rows(), AudioFacts(decoded.rate, decoded.channels, frames)


def fingerprint_file(
    path: PathLike,
    config: Config | _quorlen_core.WSTConfig,
    reading: ReadOptions = ReadOptions(),
    storage_options: Optional[urls.StorageOptions] = None,
    *,
    sr: Optional[float] = None,
    mono: Optional[bool] = None,
    offset: Optional[float] = None,
    duration: Optional[float] = None,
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
    sr, mono, offset, duration : optional
        librosa's keywords for what ``reading`` says (see `read_audio`).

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
    >>> quorlen.fingerprint_file(path, quorlen.Config(4, 4, 1), offset=0.05).facts.frames
    800
    """
    samples, facts = read_audio(path, reading, storage_options, sr=sr, mono=mono, offset=offset, duration=duration)
    wst = as_wst_config(config)
    return FileFingerprint(_quorlen_core.fingerprint(samples, wst), facts)
