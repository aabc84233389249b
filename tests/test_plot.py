"""`quorlen plot`: the bands named in the caption, the stretch it reads, and the picture it writes and its words."""

import math
import os
import warnings

import numpy as np
import pytest

import _quorlen_core as qc
from audio_corpus import Clip, run_quorlen, soundfile, write_clip
from quorlen import Config, read_audio
from quorlen.audio.reading import AudioFacts, AudioFileError
from quorlen.audio.spans import choose_span, read_span
from quorlen.errors import UsageError
from quorlen.filter_schedule import layer_filter, layer_filters, padded_length
from quorlen.plot.bands import centre_frequency
from quorlen.plot.caption import caption

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "J, Q, depth, filters",
    [
        (1, 1, 1, [0]),
        (1, 1, 3, [0, 0, 0]),
        (2, 1, 1, [1]),
        (8, 1, 1, [4]),
        (8, 1, 2, [2, 5]),
        (4, 2, 3, [2, 4, 6]),
        (8, 1, 8, [0, 1, 2, 3, 4, 5, 6, 7]),
        (3, 4, 4, [2, 4, 7, 9]),
        (16, 1, 5, [2, 5, 8, 10, 13]),
        (3, 1, 5, [0, 1, 1, 2, 2]),
        (5, 8, 3, [10, 20, 30]),
        (8, 8, 2, [21, 42]),
        (8, 12, 2, [32, 64]),
    ],
)
def test_each_layer_uses_the_scheduled_filter(J, Q, depth, filters):
    assert list(layer_filters(Config(J, Q, depth))) == filters


@pytest.mark.parametrize("layer", [-1, 2])
def test_a_layer_outside_the_depth_is_refused(layer):
    with pytest.raises(ValueError, match="does not exist"):
        layer_filter(Config(8, 12, 2), layer)


@pytest.mark.parametrize(
    "frames, padded", [(0, 1), (1, 1), (2, 2), (3, 4), (5, 8), (1000, 1024), (1024, 1024), (1025, 2048)]
)
def test_padded_length(frames, padded):
    assert padded_length(frames) == padded


@pytest.mark.parametrize(
    "J, Q, depth, rate, frames, hertz",
    [
        # rate/2 · 2^(-i/Q) for filter i; a row of a power-of-two length keeps it.
        (1, 1, 1, 16000, None, 8000.0),
        (8, 12, 2, 16000, None, 8000 * 2 ** (-32 / 12)),
        (8, 12, 2, 44100, 2**20, 22050 * 2 ** (-32 / 12)),
        (2, 4, 1, 8000, 8192, 2000.0),
        # Otherwise the filter lands lower by frames / padded length.
        (2, 4, 1, 8000, 6000, 2000.0 * 6000 / 8192),
        (1, 1, 1, 16000, 12000, 8000.0 * 12000 / 16384),
    ],
)
def test_centre_frequency_by_hand(J, Q, depth, rate, frames, hertz):
    # The engine rounds pi·2^(-t) to single precision: within a few units of float32.
    assert centre_frequency(Config(J, Q, depth), 0, rate, frames) == pytest.approx(hertz, rel=1e-6)


@pytest.mark.parametrize("J, Q, frames", [(2, 4, 6000), (2, 4, 8192), (3, 3, 5000), (1, 6, 3000)])
def test_the_engine_responds_most_to_a_tone_at_the_centre_frequency(J, Q, frames):
    # With one layer the fingerprint of a steady tone is about its amplitude
    # times the filter's gain at its frequency: the loudest tone of a sweep
    # shows where the band really is, padding included.
    rate, step = 8000, 5.0
    config = Config(J, Q, 1)
    tones = np.arange(200, 3990, step)
    t = np.arange(frames) / rate
    prints = qc.fingerprint(np.sin(2 * np.pi * tones[:, None] * t).astype(np.float32), config.build())
    response = np.median(prints[:, frames // 4 : 3 * frames // 4], axis=1)
    assert abs(tones[response.argmax()] - centre_frequency(config, 0, rate, frames)) <= step


# Words a reader of the picture should not need: how the transform pads and wraps.
JARGON = ["padded", "zeros", "wrapped", "Gaussian", "standard deviation", "modulus", "envelope"]


@pytest.mark.parametrize(
    "depth, frames, spikes, phrases, absent",
    [
        (0, 16384, False, ["With depth 0 the fingerprint is the signal itself."], ["layer", "spike"]),
        # Nothing rings with depth 0: a loud end of the signal is no spike to explain.
        (0, 12000, True, ["the signal itself"], ["spike", "rings"]),
        (1, 16384, False, ["says how loud the signal is around 500 Hz (layer 0, the dashed line) at each moment"], []),
        (
            2,
            16384,
            False,
            [
                "how strongly the loudness of the signal around 1,260 Hz (layer 0, the dashed line)",
                "flickers about 198 times a second (layer 1)",
                "Each band reaches about 40% of its centre either side.",
            ],
            # No end drawn cut off: nothing about the ends.
            ["spike", "end", "rings"],
        ),
        # An end cut off: why, beyond an end of a row padded to a power of two ...
        (2, 12000, True, ["A spike at an end (cut off, its height noted)", "hears silence beyond each end"], []),
        # ... and of a row that already is one, which runs into its own start.
        (2, 16384, True, ["hears the other end of the signal beyond each end"], ["silence"]),
        (
            3,
            16384,
            False,
            ["Layer 0 follows how loud the signal is around", "layer 2, how strongly layer 1 flickers", "is layer 2."],
            [],
        ),
        # A huge depth is named by its range, not layer by layer.
        (10**9, 16384, False, ["layers 1 to 999999999", "The fingerprint is layer 999999999."], []),
    ],
)
def test_caption_says_what_the_picture_shows_in_plain_words(depth, frames, spikes, phrases, absent):
    words = caption(Config(8, 12, depth), 8000 * 2, frames, spikes=spikes)
    for phrase in phrases:
        assert phrase in words
    for phrase in absent + JARGON:
        assert phrase not in words


FACTS = AudioFacts(sample_rate=8000, channels=1, frames=24000)  # 3 s


@pytest.mark.parametrize(
    "start, duration, span",
    [
        (0.0, 60.0, (0, 24000)),  # the default minute ends with the file
        (1.0, 1.0, (8000, 8000)),
        (1.0, None, (8000, 16000)),  # None: to the end
        (2.9999, 1.0, (23999, 1)),
        (0.0, 1 / 8000, (0, 1)),
        (0.0, math.inf, (0, 24000)),
    ],
)
def test_choose_span(start, duration, span):
    assert choose_span(FACTS, start, duration) == span


@pytest.mark.parametrize(
    "start, duration, message",
    [
        (-1.0, 1.0, "the start must be 0 s or later, not -1 s"),
        (math.nan, 1.0, "the start must be 0 s or later"),
        (3.0, 1.0, "the start, 3 s, is at or beyond the end of the file, which lasts 3 s"),
        (100.0, None, "beyond the end"),
        (0.0, 0.0, "the duration must be more than 0 s, not 0 s"),
        (0.0, -2.0, "the duration must be more than 0 s"),
        (0.0, math.nan, "the duration must be more than 0 s"),
        (0.0, 1e-5, "a duration of 1e-05 s holds no sample at 8000 Hz"),
    ],
)
def test_choose_span_refuses(start, duration, message):
    with pytest.raises(UsageError, match=message.replace("(", r"\(")):
        choose_span(FACTS, start, duration)


# Each clip is several read blocks long, so that a stretch starts and ends inside blocks.
@pytest.mark.parametrize(
    "clip",
    [
        Clip("pcm.wav", 8000, 2, 20.0, "WAV", "PCM_16"),
        Clip("lossless.flac", 16000, 1, 10.0, "FLAC", "PCM_16"),
        Clip("vorbis.ogg", 8000, 2, 20.0, "OGG", "VORBIS"),  # no exact seek: decoded and dropped
    ],
)
@pytest.mark.parametrize("start, duration", [(0.0, None), (0.0, 1.5), (3.3, 2.0), (9.0, 60.0)])
def test_a_stretch_holds_the_samples_of_the_whole_read(tmp_path, clip, start, duration):
    path, _ = write_clip(tmp_path, clip)
    whole, facts = read_audio(path)
    samples, span = read_span(path, start, duration)
    assert span.facts == facts
    assert samples.flags.c_contiguous and samples.dtype == np.float32
    np.testing.assert_array_equal(samples, whole[:, span.start : span.start + span.frames])


@pytest.mark.skipif("MP3" not in soundfile.available_formats(), reason="this libsndfile has no MP3")
@pytest.mark.parametrize("start, duration", [(1.0, 1.0), (1.48, None), (0.0, 2.9)])
def test_an_mp3_stretch_does_not_depend_on_where_it_starts(tmp_path, start, duration):
    # libsndfile's MP3 decoder gives other samples after a seek, and after
    # reads of other sizes: a stretch must be cut from one fixed way of
    # reading, or the same second differs between two pictures.
    path = tmp_path / "tone.mp3"
    t = np.arange(3 * 44100) / 44100
    soundfile.write(path, (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32), 44100, format="MP3")
    whole, _ = read_span(path, 0.0, None)
    samples, span = read_span(path, start, duration)
    np.testing.assert_array_equal(samples, whole[:, span.start : span.start + span.frames])


@pytest.fixture
def tone_file(tmp_path):
    path, _ = write_clip(tmp_path, Clip("tone.wav", 8000, 1, 2.0, "WAV", "PCM_16"))
    return path


def plot(*args, tmp_path):
    return run_quorlen("plot", *args, env={**os.environ, "MPLCONFIGDIR": str(tmp_path / "mpl")})


@pytest.mark.parametrize(
    "options, message",
    [
        (["--start", "-1"], "argument --start: must be 0 or more seconds, not -1"),
        (["--start", "soon"], "argument --start: must be a number of seconds, not 'soon'"),
        (["--start", "nan"], "argument --start: must be 0 or more seconds"),
        (["--duration", "0"], "argument --duration: must be more than 0 seconds (or 'all'), not 0"),
        (["--duration", "-3"], "argument --duration: must be more than 0 seconds"),
        (["--start", "2"], "quorlen: the start, 2 s, is at or beyond the end of the file, which lasts 2 s"),
        (["--start", "99", "--duration", "all"], "beyond the end of the file"),
        (["--duration", "0.00001"], "holds no sample at 8000 Hz"),
    ],
)
def test_span_options_refuse_stretches_outside_the_file(tmp_path, tone_file, options, message):
    out = tmp_path / "tone.png"
    proc = plot(tone_file, "--out", out, *options, tmp_path=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr
    assert not out.exists()


@pytest.mark.parametrize(
    "options, said",
    [
        ([], "plot of 0 to 2 s written to"),
        (["--start", "0.5", "--duration", "1"], "plot of 0.5 to 1.5 s written to"),
        (["--start", "1.5", "--duration", "all", "--depth", "0"], "plot of 1.5 to 2 s written to"),
        (["--duration", "0.001", "--J", "2", "--Q", "1", "--depth", "5"], "plot of 0 to 0.001 s written to"),
    ],
)
def test_plot_writes_a_png_of_the_stretch(tmp_path, tone_file, options, said):
    pytest.importorskip("matplotlib")
    out = tmp_path / "tone.png"
    proc = plot(tone_file, "--out", out, *options, tmp_path=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert said in proc.stderr
    assert out.read_bytes()[:8] == PNG_SIGNATURE


def test_plot_survives_a_long_name_with_dollar_signs(tmp_path):
    pytest.importorskip("matplotlib")
    # matplotlib takes text between dollar signs for mathematics, and an
    # unbalanced one for an error.
    name = "take $1 of the $$ session, " + "very " * 40 + "long.flac"
    path, _ = write_clip(tmp_path, Clip(name, 16000, 2, 0.5, "FLAC", "PCM_16"))
    proc = plot(path, "--out", tmp_path / "long.png", tmp_path=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "long.png").read_bytes()[:8] == PNG_SIGNATURE


def test_read_span_names_what_is_wrong(tmp_path):
    with pytest.raises(AudioFileError, match="unreadable \\(no such file\\)"):
        read_span(tmp_path / "missing.wav")
    with pytest.raises(AudioFileError, match="not audio \\(a directory\\)"):
        read_span(tmp_path)


def test_spectrogram_puts_a_tone_at_its_frequency():
    from quorlen.plot.reduce import _power_columns

    rate = 16000
    t = np.arange(rate) / rate
    for hertz in (440.0, 3000.0, 7000.0):
        power, bin_hz = _power_columns(np.sin(2 * np.pi * hertz * t).astype(np.float32), rate, 200)
        assert power.shape[1] == 200
        assert np.all(np.abs(power.argmax(axis=0) * bin_hz - hertz) <= bin_hz)
    silence, _ = _power_columns(np.zeros(rate, np.float32), rate, 200)
    assert not silence.any()


@pytest.mark.parametrize(
    "rows",
    [
        # Rows the demo does not make: silence (no power anywhere), a signal
        # with non-finite samples, and rows shorter than the picture's columns.
        {"silence": np.zeros(4000), "spikes": np.r_[np.zeros(2000), np.inf, np.ones(1999)]},
        {"short": np.sin(np.arange(300) / 3), "also short": np.cos(np.arange(300) / 3)},
    ],
)
@pytest.mark.parametrize("one_scale", [True, False])
def test_draw_fingerprints_of_awkward_rows(tmp_path, rows, one_scale):
    pytest.importorskip("matplotlib")
    from quorlen.plot.figure import draw_fingerprints

    config = Config(4, 4, 2)
    signals = np.stack(list(rows.values())).astype(np.float32)
    out = tmp_path / "rows.png"
    prints = qc.fingerprint(signals, config.build())
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing for a user of the command to puzzle over
        draw_fingerprints(list(rows), signals, prints, 8000, config, out, one_scale=one_scale, title="awkward $rows")
    assert out.read_bytes()[:8] == PNG_SIGNATURE


@pytest.mark.parametrize(
    "names, signals, prints",
    [
        (["a"], np.zeros((2, 100)), np.zeros((2, 100))),
        (["a", "b"], np.zeros((2, 100)), np.zeros((2, 99))),
        (["a"], np.zeros((1, 0)), np.zeros((1, 0))),
    ],
)
def test_draw_fingerprints_refuses_rows_that_do_not_match(tmp_path, names, signals, prints):
    pytest.importorskip("matplotlib")
    from quorlen.plot.figure import draw_fingerprints

    with pytest.raises(ValueError):
        draw_fingerprints(names, signals, prints, 8000, Config(), tmp_path / "x.png")
    assert not (tmp_path / "x.png").exists()


@pytest.fixture
def drawn(monkeypatch):
    """The figures the drawing saves, kept so that their words can be read after it closes them."""
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    figures = []
    save = Figure.savefig

    def keep(figure, *args, **kwargs):
        figures.append(figure)
        return save(figure, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", keep)
    return figures


def texts(figure):
    from matplotlib.text import Text

    return [text for text in figure.findobj(Text) if text.get_text()]


def draw_rows(tmp_path, rows, config, rate=8000):
    from quorlen.plot import draw_fingerprints

    signals = np.stack(list(rows.values())).astype(np.float32)
    prints = qc.fingerprint(signals, config.build())
    draw_fingerprints(list(rows), signals, prints, rate, config, tmp_path / "rows.png", one_scale=False)


TONE_TIME = np.arange(6000) / 8000


@pytest.mark.parametrize(
    "rows",
    [
        # A click train and a loud tone fill the spectrogram with white where the band's label lies.
        {"clicks": (np.arange(6000) % 400 == 0).astype(float)},
        {"tone at the band": np.sin(2 * np.pi * 977 * TONE_TIME), "noise": np.random.default_rng(3).normal(0, 1, 6000)},
    ],
)
def test_the_band_line_and_label_are_outlined_to_read_on_any_background(tmp_path, drawn, rows):
    from matplotlib import patheffects

    draw_rows(tmp_path, rows, Config(6, 8, 2))
    (figure,) = drawn
    labels = [text for text in texts(figure) if text.get_text().startswith("layer 0 band")]
    assert len(labels) == len(rows)
    lines = [line for axes in figure.axes for line in axes.get_lines() if line.get_linestyle() == "--"]
    assert len(lines) == len(rows)
    for artist in labels + lines:
        strokes = [effect for effect in artist.get_path_effects() if isinstance(effect, patheffects.Stroke)]
        assert strokes, f"{artist} has no outline"


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 7])
def test_layers_are_counted_from_0_in_every_word_of_the_picture(tmp_path, drawn, depth):
    # As centre_frequency and the docs count them: 0 to depth - 1.
    import re

    draw_rows(tmp_path, {"tone": np.sin(2 * np.pi * 500 * TONE_TIME)}, Config(6, 8, depth))
    (figure,) = drawn
    words = " ".join(text.get_text() for text in texts(figure))
    found = re.findall(r"\blayers? (\d+)(?: to (\d+))?", words, re.IGNORECASE)
    numbers = [int(number) for pair in found for number in pair if number]
    assert 0 in numbers
    assert all(0 <= n < depth for n in numbers), numbers
    assert f"layer {depth - 1}" in words


@pytest.mark.parametrize("max_frequency, marked", [(None, True), (2000, True), (900, False)])
def test_the_caption_points_at_the_band_line_only_where_one_is_drawn(tmp_path, drawn, max_frequency, marked):
    from quorlen.plot import draw_fingerprints

    # Layer 0 of Config(6, 8, 2) follows 977 Hz in 1 s at 8000 Hz: above a spectrogram that stops at 900 Hz.
    signal = np.sin(2 * np.pi * 500 * np.arange(8000)[None, :] / 8000).astype(np.float32)
    prints = qc.fingerprint(signal, Config(6, 8, 2).build())
    draw_fingerprints(["tone"], signal, prints, 8000, Config(6, 8, 2), tmp_path / "t.png", max_frequency=max_frequency)
    (figure,) = drawn
    lines = [line for axes in figure.axes for line in axes.get_lines() if line.get_linestyle() == "--"]
    (words,) = [text.get_text() for text in figure.texts if text.get_text() != figure.get_suptitle()]
    assert len(lines) == marked
    assert ("dashed line" in words) == marked, words
    assert "around 977 Hz (layer 0" in words


@pytest.mark.parametrize(
    "signal, cut_off",
    [
        (np.sin(2 * np.pi * 1000 * TONE_TIME), True),  # starts and stops abruptly
        (np.sin(2 * np.pi * 1000 * TONE_TIME) * np.hanning(6000), False),  # fades in and out
        # A whole number of periods filling a power of two: its end runs smoothly into its start.
        (np.sin(2 * np.pi * 1000 * np.arange(8192) / 8000), False),
    ],
)
def test_the_caption_explains_a_spike_only_where_one_is_drawn(tmp_path, drawn, signal, cut_off):
    draw_rows(tmp_path, {"tone": signal}, Config(4, 4, 2))
    (figure,) = drawn
    notes = [text.get_text() for axes in figure.axes for text in axes.texts]
    (words,) = [text.get_text() for text in figure.texts if text.get_text() != figure.get_suptitle()]  # the caption
    assert any(note.startswith("edge spike to") for note in notes) == cut_off
    assert ("spike" in words) == cut_off, words


@pytest.mark.parametrize(
    "clip, panel_titles",
    [
        (Clip("mono take.wav", 8000, 1, 1.0, "WAV", "PCM_16"), []),
        (Clip("stereo take.flac", 8000, 2, 1.0, "FLAC", "PCM_16"), ["channel 1", "channel 2"]),
    ],
)
def test_plot_file_names_the_file_once_in_the_title(tmp_path, drawn, clip, panel_titles):
    from quorlen.plot import plot_file

    path, _ = write_clip(tmp_path, clip)
    plot_file(path, tmp_path / "take.png", Config(4, 4, 2))
    (figure,) = drawn
    assert figure.get_suptitle().startswith(f"{clip.relative}: the whole file, 1 s")
    assert [t for axes in figure.axes if (t := axes.get_title(loc="left"))] == panel_titles
    assert sum(clip.relative in text.get_text() for text in texts(figure)) == 1
