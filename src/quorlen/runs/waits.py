"""Telling a person that a run waits on a store, and on which file.

Every request to a store has a deadline (`quorlen.store.deadlines`), but
a deadline, its attempts and the reading of a large object can add up to
a minute or more with nothing finished. So that such a run does not pass
for a hung one, a runner that has waited `NOTICE_PERIOD` seconds with no
file finished names the file in flight for longest and how long it has
been, again every `NOTICE_PERIOD` seconds: ``waiting for s3://… (40 s)``.
Runs of local files alone say nothing: their waits are the work itself.
"""

from __future__ import annotations

import time
from typing import Callable, Hashable, Optional

from ..store.urls import is_url, shown

__all__ = ["NOTICE_PERIOD", "WaitNotices"]

NOTICE_PERIOD = 10.0


class WaitNotices:
    """The files in flight of one runner, by key, and the notices of a wait on them."""

    def __init__(
        self,
        say: Callable[[str], None],
        out_dir: str,
        period: Optional[float] = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._say = say
        self._store_output = is_url(out_dir)
        self.period = NOTICE_PERIOD if period is None else period
        self._clock = clock
        self._since: dict[Hashable, tuple[float, str]] = {}
        self._last_news = clock()

    def started(self, key: Hashable, source: str) -> None:
        self._since.setdefault(key, (self._clock(), source))

    def finished(self, key: Hashable) -> None:
        self._since.pop(key, None)
        self._last_news = self._clock()

    def tick(self) -> None:
        """Say what the run waits for, when it has waited a period since the last news."""
        now = self._clock()
        if now - self._last_news < self.period:
            return
        oldest = self._oldest()
        if oldest is not None:
            started, source = oldest
            self._say(f"quorlen: waiting for {shown(source)} ({now - started:.0f} s)")
        self._last_news = now  # the next notice a period later

    def _oldest(self) -> Optional[tuple[float, str]]:
        waiting = [
            (started, source) for started, source in self._since.values() if self._store_output or is_url(source)
        ]
        return min(waiting) if waiting else None
