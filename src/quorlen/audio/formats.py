"""Which file names a folder scan takes, and which containers only estimate their length.

libsndfile names the major formats it reads (`soundfile.available_formats()`)
but not their file name extensions; the table below gives them. A scan takes
the extensions of every format the installed libsndfile reads.
"""

from __future__ import annotations

from typing import Iterable, Optional

__all__ = [
    "ESTIMATED_LENGTH_FORMATS",
    "EXACT_SEEK_FORMATS",
    "EXTENSIONS_BY_FORMAT",
    "normalise_extensions",
    "readable_extensions",
]

# Keys are soundfile's names of libsndfile's major formats. RAW is left out:
# headerless samples cannot be read without being told their layout, so
# every .raw file would fail.
EXTENSIONS_BY_FORMAT: dict[str, tuple[str, ...]] = {
    "AIFF": (".aiff", ".aif", ".aifc"),
    "AU": (".au", ".snd"),
    "AVR": (".avr",),
    "CAF": (".caf",),
    "FLAC": (".flac",),
    "HTK": (".htk",),
    "IRCAM": (".sf", ".ircam"),
    "MAT4": (".mat",),
    "MAT5": (".mat",),
    "MP3": (".mp3", ".mp2", ".mp1"),
    "MPC2K": (".mpc",),
    "NIST": (".nist", ".sph"),
    "OGG": (".ogg", ".oga", ".opus"),
    "PAF": (".paf",),
    "PVF": (".pvf",),
    "RF64": (".rf64",),
    "SD2": (".sd2",),
    "SDS": (".sds",),
    "SVX": (".iff", ".svx", ".8svx"),
    "VOC": (".voc",),
    "W64": (".w64",),
    "WAV": (".wav", ".wave"),
    "WAVEX": (".wav", ".wave"),
    "WVE": (".wve",),
    "XI": (".xi",),
}

# Containers whose frame count libsndfile reports before decoding is an
# estimate (MP3: from a Xing/Info tag or the bit rate and the file size):
# their length is what the decoder gives. Every other container states its
# length exactly, and data that falls short of it is a damaged file.
ESTIMATED_LENGTH_FORMATS = frozenset({"MP3"})

# Containers whose frames sit at computable places or are decoded losslessly
# frame by frame, so a seek lands on the very samples a read from the start
# gives. Elsewhere the decoder's output can differ after a seek, and with
# libsndfile 1.2.2 an MP3's even with the size of the reads: those files are
# read from the start, and the frames before the stretch dropped.
EXACT_SEEK_FORMATS = frozenset({"WAV", "WAVEX", "W64", "RF64", "AIFF", "AU", "CAF", "FLAC"})


def _installed_formats() -> Optional[Iterable[str]]:
    try:
        import soundfile
    except (ImportError, OSError):
        return None
    names: Iterable[str] = soundfile.available_formats()
    return names


def readable_extensions() -> frozenset[str]:
    """Lower-case extensions (with their dot) of every format the installed libsndfile reads.

    Without soundfile, those of every format in the table: a caller that only
    sends work to other machines (a Dask cluster) needs no decoder itself,
    and a file that cannot be read where it is worked on gets its own error.
    """
    formats = _installed_formats()
    chosen = (
        EXTENSIONS_BY_FORMAT
        if formats is None
        else {name: EXTENSIONS_BY_FORMAT[name] for name in formats if name in EXTENSIONS_BY_FORMAT}
    )
    return frozenset(extension for extensions in chosen.values() for extension in extensions)


def normalise_extensions(extensions: Iterable[str]) -> frozenset[str]:
    """`["FLAC", ".wav"]` as the scan compares them: `{".flac", ".wav"}`.

    Raises ValueError for an empty name or one holding a path separator.
    """
    found = set()
    for given in extensions:
        name = given.strip().lower()
        name = name if name.startswith(".") else "." + name
        if name == "." or "/" in name or "\0" in name:
            raise ValueError(f"not a file name extension: {given!r}")
        found.add(name)
    if not found:
        raise ValueError("no extension given")
    return frozenset(found)
