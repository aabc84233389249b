"""The entry point of the `quorlen` command.

The command's own modules take a moment to load (NumPy and the audio
libraries among them). This module imports nothing of them before it can
catch a Ctrl-C, so that an interrupt in that moment, or while the command
line is read, ends in one line and exit code 130 like any later one rather
than in a traceback.
"""

from __future__ import annotations

import signal
import sys
from typing import Any, Optional, Sequence

from .standard_streams import fill_closed_descriptors, messages_to_stderr

__all__ = ["main"]

EXIT_INTERRUPTED = 130


def _interrupted() -> int:
    print("quorlen: interrupted before the run started; nothing was written", file=sys.stderr)
    return EXIT_INTERRUPTED


def main(argv: Optional[Sequence[str]] = None) -> int:
    # An interrupt in an extension module's initialisation can come out as
    # an ImportError (NumPy's import of datetime turns it into one), or be
    # swallowed by an import that tolerates failure; so the Ctrl-C itself is
    # noted, and whatever the import then raised or did not, it counts.
    heard: list[int] = []
    # Before anything can open a file on a closed descriptor or print.
    messages = messages_to_stderr()
    fill_closed_descriptors()
    sys.stderr = messages

    def note(signum: int, frame: Any) -> None:
        heard.append(signum)
        raise KeyboardInterrupt

    # A Ctrl-C the command inherited as ignored stays ignored.
    listening = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    if listening:
        signal.signal(signal.SIGINT, note)
    try:
        try:
            from .command import main as run
        finally:
            if listening:
                signal.signal(signal.SIGINT, signal.default_int_handler)
    except BaseException:
        if heard:
            return _interrupted()
        raise
    if heard:
        return _interrupted()
    try:
        # cli.main words every interrupt once the run is under way; one that
        # reaches here came before it started.
        return run(argv)
    except KeyboardInterrupt:
        return _interrupted()
