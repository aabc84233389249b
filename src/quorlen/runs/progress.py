"""Telling a person how a run is going: a bar on a terminal, plain lines elsewhere."""

from __future__ import annotations

import sys
import time
from typing import IO, Any, Optional, Protocol, Union

from ..terminal import printable

__all__ = ["Bar", "PeriodicLines", "Progress", "Silent", "choose", "for_python"]


class Progress(Protocol):
    def start(self, total: int) -> None: ...
    def advance(self, failed: bool) -> None: ...
    def message(self, line: str) -> None: ...
    def close(self) -> None: ...


class Silent:
    """No progress display; messages go to `stream` when there is one.

    --quiet gives it standard error, since errors must still be seen; the
    Python API gives it none, since its callers read the run's summary.
    """

    def __init__(self, stream: Optional[IO[str]] = None) -> None:
        self._stream = stream

    def start(self, total: int) -> None:
        pass

    def advance(self, failed: bool) -> None:
        pass

    def message(self, line: str) -> None:
        if self._stream is not None:
            print(printable(line), file=self._stream, flush=True)

    def close(self) -> None:
        pass


class PeriodicLines:
    """For logs and pipes, where a redrawn bar would be noise: one line every `period` seconds."""

    def __init__(self, stream: IO[str], period: float = 5.0, clock: Any = time.monotonic) -> None:
        self._stream = stream
        self._period = period
        self._clock = clock
        self._total = 0
        self._done = 0
        self._failed = 0
        self._started = 0.0
        self._last = 0.0

    def start(self, total: int) -> None:
        self._total = total
        self._started = self._last = self._clock()

    def advance(self, failed: bool) -> None:
        self._done += 1
        self._failed += failed
        now = self._clock()
        if now - self._last >= self._period:
            self._last = now
            self._report(now)

    def _report(self, now: float) -> None:
        elapsed = max(now - self._started, 1e-9)
        rate = self._done / elapsed
        left = (self._total - self._done) / rate if rate > 0 else float("inf")
        print(
            f"quorlen: {self._done}/{self._total} files, {self._failed} failed, "
            f"{rate:.1f} files/s, about {left:.0f} s left",
            file=self._stream,
            flush=True,
        )

    def message(self, line: str) -> None:
        print(printable(line), file=self._stream, flush=True)

    def close(self) -> None:
        pass


class Bar:
    """tqdm's bar, with files per second and the time left; messages are printed above it.

    With ``auto``, tqdm.auto's: a widget in a notebook, the same text bar
    elsewhere.
    """

    def __init__(self, stream: IO[str], auto: bool = False) -> None:
        if auto:
            from tqdm.auto import tqdm
        else:
            from tqdm import tqdm

        self._tqdm = tqdm
        self._stream = stream
        self._bar: Optional[Any] = None
        self._failed = 0

    def start(self, total: int) -> None:
        self._bar = self._tqdm(total=total, unit="file", file=self._stream, dynamic_ncols=True, smoothing=0.1)

    def advance(self, failed: bool) -> None:
        assert self._bar is not None
        if failed:
            self._failed += 1
            self._bar.set_postfix(failed=self._failed, refresh=False)
        self._bar.update(1)

    def message(self, line: str) -> None:
        self._tqdm.write(printable(line), file=self._stream)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def choose(quiet: bool = False, stream: IO[str] | None = None) -> Progress:
    """The progress display that suits `stream` (standard error by default)."""
    stream = stream if stream is not None else sys.stderr
    if stream is None:  # standard error closed: nobody to tell
        return Silent()
    if quiet:
        return Silent(stream)
    if stream.isatty():
        try:
            return Bar(stream)
        except ImportError:
            pass
    return PeriodicLines(stream)


def for_python(progress: Union[bool, Progress, None]) -> Progress:
    """What ``run_corpus(progress=...)`` shows: nothing for None or False, a bar for True, else the display given.

    The bar is tqdm.auto's, on standard error. Without tqdm (it comes with
    the ``audio`` extra), the run says so once and shows the command's
    plain lines instead: a missing bar is no reason to refuse a run.
    """
    if progress is None or progress is False:
        return Silent()
    if progress is not True:
        return progress
    stream = sys.stderr
    if stream is None:  # standard error closed: nobody to tell
        return Silent()
    try:
        return Bar(stream, auto=True)
    except ImportError:
        lines = PeriodicLines(stream)
        lines.message(
            "quorlen: no progress bar without tqdm (pip install 'quorlen-core[audio]'); a line every 5 s instead"
        )
        return lines
