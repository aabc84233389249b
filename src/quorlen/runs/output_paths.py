"""The proof that an output lands inside the output folder or prefix, asked before anything is written.

An output's name comes from outside: a key of a bucket's listing, a path
found by a folder scan. A key such as `../../x.wav` or one holding a NUL
must not become a file beyond the output folder (or an object beyond the
prefix), and neither may a folder of the output tree that is a symbolic
link to somewhere else. A name that fails gets one error line, `unsafe
name`, and the run goes on with the others.
"""

from __future__ import annotations

import os
from typing import Optional

__all__ = ["UNSAFE_NAME", "FolderProof", "output_name", "unsafe_in_folder", "unsafe_name"]

UNSAFE_NAME = "unsafe name"


def output_name(relative: str) -> str:
    """The output name (before its suffix) of an input found at `relative` below its folder or prefix.

    Empty segments (the `//` a key may hold) are left out, so that a key
    and its twin with a doubled slash claim the same output, and are told
    apart as a collision rather than written over each other.
    """
    if "//" not in relative and not relative.startswith("/") and not relative.endswith("/"):
        return relative  # a folder scan's, always: nothing to leave out
    return "/".join(segment for segment in relative.split("/") if segment)


def unsafe_name(output: str) -> Optional[str]:
    """Why `output` (relative to the output folder or prefix) could land outside it, or None when it cannot."""
    if "\0" in output:
        return "a NUL character in the name"
    # On POSIX an absolute name is one that starts with "/"; asked of
    # os.path too only where it knows other forms.
    if output.startswith("/") or (os.sep != "/" and os.path.isabs(output)):
        return "an absolute name"
    segments = output.split("/")
    if ".." in segments or "." in segments:
        return "a . or .. part in the name"
    if "" in segments:
        return "an empty part in the name"
    return None


def unsafe_in_folder(folder: str, output: str) -> Optional[str]:
    """Why `output` would not land inside the local `folder` once links are followed, or None when it would.

    The folders on the way are resolved (a link among them is followed to
    where it leads), the file itself is not: an output is replaced by a
    rename, which replaces a link rather than writing through it.
    """
    return FolderProof(folder)(output)


class FolderProof:
    """`unsafe_in_folder` for many outputs of one `folder`, each folder on their way resolved once.

    Resolving costs a system call per part of the path, and a corpus has
    far fewer output folders than files. Kept for one proof of a run's
    outputs only: a link made later is found where the output is written,
    which asks again.
    """

    def __init__(self, folder: str) -> None:
        self.top = os.path.realpath(folder)
        self._inside: dict[str, bool] = {}

    def __call__(self, output: str) -> Optional[str]:
        why = unsafe_name(output)
        if why is not None:
            return why
        folder = os.path.dirname(output)
        inside = self._inside.get(folder)
        if inside is None:
            parent = os.path.realpath(os.path.join(self.top, folder))
            inside = parent == self.top or parent.startswith(self.top.rstrip(os.sep) + os.sep)
            self._inside[folder] = inside
        return None if inside else "a folder on its way is a link out of the output folder"
