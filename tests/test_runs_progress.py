"""Progress: a bar on a terminal or for run_corpus(progress=True), plain lines elsewhere, errors only with --quiet."""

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


def _two_files(folder):
    soundfile = pytest.importorskip("soundfile")
    import numpy as np

    folder.mkdir()
    tone = np.sin(np.arange(4000, dtype=np.float32) / 5)
    for name in ("a.wav", "b.wav"):
        soundfile.write(str(folder / name), tone, 8000)
    return folder


@pytest.mark.parametrize("asked", [None, False])
def test_run_corpus_shows_nothing_unless_asked(tmp_path, capsys, asked):
    import quorlen

    summary = quorlen.run_corpus(
        _two_files(tmp_path / "in"), tmp_path / "out", quorlen.Config(6, 8, 2), jobs=1, progress=asked
    )
    assert summary.written == 2
    assert capsys.readouterr() == ("", "")


def test_run_corpus_with_progress_true_draws_tqdm_autos_bar_on_standard_error(tmp_path, capsys):
    pytest.importorskip("tqdm")
    import quorlen

    summary = quorlen.run_corpus(
        _two_files(tmp_path / "in"), tmp_path / "out", quorlen.Config(6, 8, 2), jobs=1, progress=True
    )
    assert summary.written == 2
    out, err = capsys.readouterr()
    assert out == "" and "2/2" in err and "file/s" in err


def test_progress_true_without_tqdm_says_so_once_and_shows_plain_lines(monkeypatch, capsys):
    import sys

    # A None entry makes the import fail as it would were tqdm not installed.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    shown = progress.for_python(True)
    assert isinstance(shown, progress.PeriodicLines)
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "no progress bar without tqdm" in err and "quorlen-core[audio]" in err


def test_a_display_given_to_run_corpus_is_used_as_it_is():
    given = progress.Silent()
    assert progress.for_python(given) is given
    assert isinstance(progress.for_python(None), progress.Silent)
