"""Progress display: a bar on a terminal, periodic plain lines elsewhere, nothing but errors with --quiet."""
import io

import pytest

from quorlen import progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_a_terminal_gets_the_bar_with_rate_and_time_left():
    pytest.importorskip("tqdm")
    screen = Terminal()
    shown = progress.choose(stream=screen)
    shown.start(4)
    shown.advance(failed=False)
    shown.message("error: a.wav: empty (no audio frames)")
    shown.advance(failed=True)
    shown.close()
    text = screen.getvalue()
    assert "file/s" in text and "2/4" in text and "failed=1" in text and "<" in text
    assert "error: a.wav: empty (no audio frames)\n" in text


def test_plain_lines_come_once_per_period():
    log, clock = io.StringIO(), Clock()
    shown = progress.choose(stream=log)
    assert isinstance(shown, progress.PeriodicLines)
    shown = progress.PeriodicLines(log, period=5.0, clock=clock)
    shown.start(10)
    for step in range(8):
        clock.now += 1.0
        shown.advance(failed=step == 3)
    lines = log.getvalue().splitlines()
    assert lines == ["quorlen: 5/10 files, 1 failed, 1.0 files/s, about 5 s left"]


def test_quiet_prints_only_messages():
    screen = Terminal()
    shown = progress.choose(quiet=True, stream=screen)
    shown.start(2)
    shown.advance(failed=True)
    shown.message("error: b.wav: corrupt (x)")
    shown.close()
    assert screen.getvalue() == "error: b.wav: corrupt (x)\n"
