"""Progress display: a bar on a terminal, periodic plain lines elsewhere, nothing but errors with --quiet."""

import io
import os

import pytest

from quorlen.runs import progress
from quorlen.terminal import printable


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


@pytest.mark.parametrize(
    "text, shown",
    [
        ("plain/name.wav: corrupt", "plain/name.wav: corrupt"),
        ("café, 日本語 and spaces.flac", "café, 日本語 and spaces.flac"),
        ("two\nlines.wav", "two\\nlines.wav"),
        ("carriage\rreturn\ttab", "carriage\\rreturn\\ttab"),
        ("clear\x1b[2Jscreen", "clear\\x1b[2Jscreen"),
        ("del\x7f and c1\x85 and nul\x00", "del\\x7f and c1\\x85 and nul\\x00"),
        ("line\u2028separator\u2029paragraph", "line\\u2028separator\\u2029paragraph"),
        (os.fsdecode(b"undecodable-\xff\xe9.wav"), "undecodable-\\xff\\xe9.wav"),
    ],
)
def test_printed_lines_escape_what_would_break_them(text, shown):
    assert printable(text) == shown
    for display in (progress.Silent, progress.PeriodicLines):
        stream = io.StringIO()
        display(stream).message(text)
        assert stream.getvalue() == shown + "\n"
