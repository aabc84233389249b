"""Turning the inputs of a run (files and folders, objects and prefixes of a store) into file tasks.

A prefix of a store is scanned like a folder: the same extensions, the same
output names (the key below the prefix, plus `.npy`), one listing for the
whole prefix, whose stamps the skip check and the workers use as they are.
"""

from __future__ import annotations

import collections
import dataclasses
import os
from typing import Counter, Iterable, Iterator, Optional, Union

from ..audio.formats import normalise_extensions, readable_extensions
from ..audio.reading import AudioFileError
from ..errors import reason
from ..read_options import ReadOptions
from ..store import access, stamps, urls
from .output_paths import UNSAFE_NAME, output_name, unsafe_name
from .tasks import FileTask

__all__ = [
    "LINK_ALREADY_SCANNED",
    "LINK_NOT_FOLLOWED",
    "NOT_AUDIO_BY_EXTENSION",
    "OUTPUT_SUFFIX",
    "Discovery",
    "Inputs",
    "describe_ignored",
    "discover",
    "input_paths",
    "is_audio_name",
]

OUTPUT_SUFFIX = ".npy"

# Why a scan left something out, as the run's summary counts them.
NOT_AUDIO_BY_EXTENSION = "not audio by extension"
LINK_NOT_FOLLOWED = "symlinked folder not followed"
LINK_ALREADY_SCANNED = "symlinked folder already scanned"

# One path, or any number of them. A str is one path, never its characters.
Inputs = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]


@dataclasses.dataclass
class Discovery:
    tasks: list[FileTask] = dataclasses.field(default_factory=list)
    # Inputs that give no task at all (a missing path, a folder that cannot
    # be listed, two inputs that would write the same output), one line each.
    problems: list[str] = dataclasses.field(default_factory=list)
    # What folder scans passed over on purpose, counted by reason.
    ignored: Counter[str] = dataclasses.field(default_factory=collections.Counter)


def is_audio_name(name: str, extensions: Optional[frozenset[str]] = None) -> bool:
    """Whether a folder scan takes a file of this name (by default: every extension libsndfile reads)."""
    wanted = readable_extensions() if extensions is None else extensions
    return os.path.splitext(name)[1].lower() in wanted


def describe_ignored(ignored: Counter[str]) -> str:
    """`40 ignored: not audio by extension`, or with several reasons `42 ignored: 40 …, 2 …`; empty for none."""
    total = sum(ignored.values())
    if not total:
        return ""
    if len(ignored) == 1:
        return f"{total} ignored: {next(iter(ignored))}"
    return f"{total} ignored: " + ", ".join(f"{count} {why}" for why, count in sorted(ignored.items()))


def _extension(name: str) -> str:
    """`os.path.splitext(name)[1]` of a name without a folder, at a fraction of its cost per file.

    As there, the dots a name starts with are not an extension's: `.flac`
    has none, `a.flac` and `.a.flac` have `.flac`.
    """
    dot = name.rfind(".")
    return name[dot:] if dot > 0 and name[:dot].lstrip(".") else ""


class _Scan:
    """One folder input, searched depth first in sorted order; symlinked folders only when asked for."""

    def __init__(self, top: str, extensions: frozenset[str], follow_links: bool, found: Discovery) -> None:
        self._top = top
        self._extensions = extensions
        self._follow_links = follow_links
        self._found = found
        # Every folder entered, by identity: a link back to one of them (a
        # loop, or a second way into the same tree) is not entered again.
        self._seen: set[tuple[int, int]] = set()

    def _enter(self, folder: str) -> bool:
        try:
            st = os.stat(folder)
        except OSError:
            return True  # scandir names the problem
        identity = (st.st_dev, st.st_ino)
        if identity in self._seen:
            return False
        self._seen.add(identity)
        return True

    def _entries(self, folder: str) -> list[os.DirEntry[str]]:
        try:
            with os.scandir(folder) as listing:
                return sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            self._found.problems.append(str(AudioFileError(folder, f"unreadable folder ({reason(error)})")))
            return []

    def _kind(self, entry: os.DirEntry[str]) -> str:
        """ "folder" to enter now, "link" for a symlinked folder, "file" for anything else."""
        try:
            if not entry.is_dir(follow_symlinks=True):
                return "file"
            return "link" if entry.is_symlink() else "folder"
        except OSError:
            return "file"

    def files(self) -> Iterator[tuple[str, str]]:
        """(path, path relative to the folder input) of every file the scan takes."""
        # Symlinked folders wait until every real folder is done, so that a
        # tree reached both ways is scanned, and named, by its real path.
        # Each folder goes with its path relative to the top, so that a
        # file's is a join rather than a relpath (a tenth of a scan's time).
        stack, links = [(self._top, "")], collections.deque[tuple[str, str]]()
        while stack or links:
            from_link = not stack
            folder, relative = links.popleft() if from_link else stack.pop()
            if not self._enter(folder):
                if from_link:
                    self._found.ignored[LINK_ALREADY_SCANNED] += 1
                continue
            subfolders = []
            # The relative path of an entry is `relative` and its name with
            # one separator between them: what os.path.join makes of two
            # such parts, at a fraction of its cost per file.
            above = relative + os.sep if relative else ""
            for entry in self._entries(folder):
                kind = self._kind(entry)
                if kind == "folder":
                    subfolders.append((entry.path, above + entry.name))
                elif kind == "link":
                    if self._follow_links:
                        links.append((entry.path, above + entry.name))
                    else:
                        self._found.ignored[LINK_NOT_FOLLOWED] += 1
                elif _extension(entry.name).lower() in self._extensions:
                    # Whatever kind of file it is: one that is not a regular
                    # file gets its own error line from the reader.
                    yield entry.path, above + entry.name
                else:
                    self._found.ignored[NOT_AUDIO_BY_EXTENSION] += 1
            stack.extend(reversed(subfolders))


def _store_candidates(
    url: str, wanted: frozenset[str], options: Optional[urls.StorageOptions], found: Discovery
) -> list[tuple[str, str, Optional[stamps.StoreStamp]]]:
    """(URL, output name without .npy, stamp) of the object `url` names, or of every object below it."""
    shown = urls.shown(url)
    try:
        fs, path = access.filesystem(url, options)
        # A listing cached by an earlier run in this process may be stale.
        fs.invalidate_cache()
        if urls.scheme_of(url) in urls.READ_ONLY_SCHEMES:
            # A web server has objects, not prefixes: one file, whatever its name.
            return [(url, url.rstrip("/").rsplit("/", 1)[-1], None)]
        info = None if url.endswith("/") else fs.info(path)
        if info is not None and info.get("type") != "directory":
            return [(url, url.rsplit("/", 1)[-1], stamps.stamp_of(info, fs))]
        entries = stamps.list_prefix(url, options)
    except FileNotFoundError:
        entries = []
    except urls.StorageError:
        raise
    except Exception as error:  # each store raises its own: botocore's, aiohttp's, OSError
        cause = reason(error) if isinstance(error, OSError) else f"{type(error).__name__}: {error}"
        found.problems.append(f"{shown}: unreadable ({urls.redact(' '.join(cause.split()), options)})")
        return []
    if not entries:
        found.problems.append(f"{shown}: unreadable (no such object, and no object below it)")
        return []
    candidates: list[tuple[str, str, Optional[stamps.StoreStamp]]] = []
    for entry in entries:
        if os.path.splitext(entry.relative)[1].lower() in wanted:
            candidates.append((entry.url, entry.relative, entry.stamp))
        else:
            found.ignored[NOT_AUDIO_BY_EXTENSION] += 1
    return candidates


def _local_candidates(
    path: str, wanted: frozenset[str], follow_links: bool, found: Discovery
) -> list[tuple[str, str, Optional[stamps.StoreStamp]]]:
    if os.path.isdir(path):
        return [(source, relative, None) for source, relative in _Scan(path, wanted, follow_links, found).files()]
    if os.path.lexists(path):
        return [(path, os.path.basename(path), None)]
    found.problems.append(str(AudioFileError(path, "unreadable (no such file)")))
    return []


def _same_source(one: str, other: str) -> bool:
    if urls.is_url(one) or urls.is_url(other):
        return one == other
    return os.path.realpath(one) == os.path.realpath(other)


def input_paths(inputs: Inputs) -> list[str]:
    """The paths of `inputs`: a single path is one input, never a sequence of characters."""
    given = [inputs] if isinstance(inputs, (str, os.PathLike)) else inputs
    return [os.fspath(path) for path in given]


def discover(
    inputs: Inputs,
    *,
    extensions: Optional[Iterable[str]] = None,
    follow_links: bool = False,
    reading: ReadOptions = ReadOptions(),
    storage_options: Optional[urls.StorageOptions] = None,
) -> Discovery:
    """Folders are searched recursively for audio extensions; files are taken whatever their name.

    A file's fingerprint goes to its path relative to the folder it was found
    in, plus `.npy`; a file named directly keeps its own name. `extensions`
    (any case, with or without the dot) replaces the default set, every
    extension the installed libsndfile reads. Symlinked folders inside a
    folder are entered only with `follow_links`, and then each folder once.

    Two inputs that would write the same output are a collision: each is
    reported, and neither is done. The same file reached twice is one input.

    A URL names one object, or (ending in `/`, or naming no object) the
    prefix every object below which is scanned like a folder; `http(s)://`
    URLs always name one file.
    """
    wanted = readable_extensions() if extensions is None else normalise_extensions(extensions)
    found = Discovery()
    # Each output with every distinct input that would write it, in order of finding.
    claimed: dict[str, list[tuple[str, Optional[stamps.StoreStamp]]]] = {}
    for path in input_paths(inputs):
        local = urls.local_path(path)
        if local is None:
            candidates = _store_candidates(path, wanted, storage_options, found)
        else:
            candidates = _local_candidates(local, wanted, follow_links, found)
        for source, relative, stamp in candidates:
            name = output_name(relative.replace(os.sep, "/"))
            why = unsafe_name(name)
            if why is not None:
                # A key of a bucket is untrusted: "../../x.wav" would write beyond the output folder.
                found.problems.append(f"{urls.shown(source)}: {UNSAFE_NAME} ({why})")
                continue
            sources = claimed.setdefault(name + OUTPUT_SUFFIX, [])
            if not sources or not any(_same_source(known, source) for known, _ in sources):
                sources.append((source, stamp))
    for output, sources in claimed.items():
        if len(sources) == 1:
            source, stamp = sources[0]
            found.tasks.append(FileTask(source, output, reading, stamp))
            continue
        # Neither is chosen over the other: "kd/a.wav" and "kd//a.wav" are two objects.
        for source, _ in sources:
            others = ", ".join(urls.shown(other) for other, _ in sources if other != source)
            found.problems.append(str(AudioFileError(source, f"two inputs would write {output} (also {others})")))
    return found
