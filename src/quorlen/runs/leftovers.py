"""Removing the temporaries a run's own files left behind, and nothing else.

A temporary is named after its output (see `tasks.temporary_name`), so a
folder shared with inputs, other programs or other sets of outputs loses
only the half-written outputs of the files this run is asked to make. It
runs while the run holds the folder's lock and no worker of its own is
writing: at the start, for runs that were killed, and at the end, for files
whose worker died or was stopped in the middle of writing.
"""

from __future__ import annotations

import collections
import os
from typing import Iterable

from .tasks import TEMP_PREFIX, FileTask, is_temporary_of

__all__ = ["remove_temporaries"]


def remove_temporaries(out_dir: str, tasks: Iterable[FileTask]) -> None:
    """Remove the temporaries of every output of `tasks` in `out_dir`."""
    # By the output's folder below out_dir ("/"-separated, as outputs are
    # named), each joined to out_dir once: a corpus has far fewer folders
    # than files.
    outputs_by_below: dict[str, set[str]] = collections.defaultdict(set)
    for task in tasks:
        below, _, name = task.output.rpartition("/")
        outputs_by_below[below].add(name)
    for below, outputs in outputs_by_below.items():
        folder = os.path.join(out_dir, below) if below else out_dir
        try:
            names = [n for n in os.listdir(folder) if n.startswith(TEMP_PREFIX)]
        except OSError:
            continue  # a folder not made yet holds no temporaries
        for name in names:
            if any(is_temporary_of(name, output) for output in outputs):
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass
