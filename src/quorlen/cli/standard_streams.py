"""The command's standard streams when they are closed, full or gone.

A service manager or a cron set-up may start the command with standard
error closed (``2>&-``) or pointed at a full device. Messages are for a
person: one that cannot be written is dropped, and the run goes on with an
exit code that follows its files. A closed descriptor is also given
/dev/null, so that no file the run opens takes its number and receives
what was meant for the stream.
"""

from __future__ import annotations

import os
import sys
from typing import Optional

__all__ = ["STANDARD_OUTPUT", "MessageStream", "fill_closed_descriptors", "messages_to_stderr", "stop_writing_stdout"]

# How a message names the stream in place of a file.
STANDARD_OUTPUT = "standard output"


def fill_closed_descriptors() -> None:
    """Open /dev/null on each of descriptors 0, 1 and 2 that is closed (the lowest free number is the one taken)."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            opened = os.open(os.devnull, os.O_RDWR)
            if opened != fd:  # a lower one was free after all: leave things as they were
                os.close(opened)


class MessageStream:
    """Text written straight to a descriptor, each write at once; a write that fails is dropped, and all after it.

    Not buffered, so nothing is left to fail again when the interpreter
    flushes its streams on the way out (which would turn exit 0 into 120).
    """

    def __init__(self, fd: Optional[int], encoding: str = "utf-8") -> None:
        self._fd = fd
        self.encoding = encoding
        self.errors = "backslashreplace"

    def write(self, text: str) -> int:
        if self._fd is not None and text:
            data = text.encode(self.encoding, self.errors)
            try:
                while data:
                    data = data[os.write(self._fd, data) :]
            except OSError:
                self._fd = None
        return len(text)

    def flush(self) -> None:
        pass

    def isatty(self) -> bool:
        try:
            return self._fd is not None and os.isatty(self._fd)
        except OSError:
            return False

    def writable(self) -> bool:
        return True

    def fileno(self) -> int:
        if self._fd is None:
            raise OSError("standard error is closed")
        return self._fd


def messages_to_stderr() -> MessageStream:
    """A `MessageStream` on standard error, as Python found it at start (closed: one that drops everything)."""
    found = sys.stderr
    try:
        fd: Optional[int] = found.fileno() if found is not None else None
    except (OSError, ValueError, AttributeError):
        fd = None
    return MessageStream(fd, getattr(found, "encoding", None) or "utf-8")


def stop_writing_stdout() -> None:
    """After standard output failed: what is still buffered goes to /dev/null, so the exit is not made 120 by it."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, sys.stdout.fileno())
        finally:
            os.close(null)
    except (OSError, ValueError, AttributeError):
        pass
