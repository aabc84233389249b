"""Turning the inputs of a run (files and folders) into file tasks."""
from __future__ import annotations

import dataclasses
import os
from typing import Iterable

from .audio import AUDIO_EXTENSIONS, AudioFileError
from .worker import FileTask

OUTPUT_SUFFIX = ".npy"


@dataclasses.dataclass
class Discovery:
    tasks: list[FileTask] = dataclasses.field(default_factory=list)
    # Inputs that give no task at all (a missing path, a folder that cannot
    # be listed, two inputs that would write the same output), one line each.
    problems: list[str] = dataclasses.field(default_factory=list)


def is_audio_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in AUDIO_EXTENSIONS


def _walk(folder: str, found: Discovery) -> Iterable[tuple[str, str]]:
    """(path, path relative to `folder`) of every audio file below it, in sorted order."""
    def unreadable(error: OSError) -> None:
        name = error.filename if error.filename is not None else folder
        reason = (error.strerror or str(error)).lower()
        found.problems.append(str(AudioFileError(name, f"unreadable folder ({reason})")))

    for here, folders, files in os.walk(folder, onerror=unreadable):
        folders.sort()
        for name in sorted(files):
            if is_audio_name(name):
                path = os.path.join(here, name)
                yield path, os.path.relpath(path, folder)


def discover(inputs: Iterable[str | os.PathLike[str]]) -> Discovery:
    """Folders are searched recursively for audio extensions; files are taken whatever their name.

    A file's fingerprint goes to its path relative to the folder it was found
    in, plus `.npy`; a file named directly keeps its own name.
    """
    found = Discovery()
    claimed: dict[str, str] = {}
    for given in inputs:
        path = os.fspath(given)
        if os.path.isdir(path):
            candidates = list(_walk(path, found))
        elif os.path.lexists(path):
            candidates = [(path, os.path.basename(path))]
        else:
            found.problems.append(str(AudioFileError(path, "unreadable (no such file or folder)")))
            continue
        for source, relative in candidates:
            output = relative + OUTPUT_SUFFIX
            if output in claimed:
                if os.path.realpath(claimed[output]) != os.path.realpath(source):
                    found.problems.append(str(AudioFileError(
                        source, f"skipped: its output {output} is already that of {claimed[output]}")))
                continue
            claimed[output] = source
            found.tasks.append(FileTask(source, output))
    return found
