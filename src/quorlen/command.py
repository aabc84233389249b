"""The entry point of the `quorlen` command.

The command's own modules take a moment to load (NumPy and the audio
libraries among them). This module imports nothing of them before it can
catch a Ctrl-C, so that an interrupt in that moment, or while the command
line is read, ends in one line and exit code 130 like any later one rather
than in a traceback.
"""

from __future__ import annotations

import sys
from typing import Optional, Sequence

__all__ = ["main"]

EXIT_INTERRUPTED = 130


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        from .cli import main as run

        # cli.main words every interrupt once the run is under way; one that
        # reaches here came before it started.
        return run(argv)
    except KeyboardInterrupt:
        print("quorlen: interrupted before the run started; nothing was written", file=sys.stderr)
        return EXIT_INTERRUPTED
