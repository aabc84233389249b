"""Formats and what is taken from them: extensions, lengths, special files, lying headers, read options."""

import json
import os
import pathlib
import socket
import subprocess

import numpy as np
import pytest

import _quorlen_core as core
import quorlen
import quorlen.audio.reading
from audio_corpus import Clip, mp3_writable, quorlen_command, run_quorlen, write_clip, write_lying_flac
from bit_patterns import same_bits
from conftest import run_python
from outputs import read_manifest
from quorlen.runs.discovery import LINK_ALREADY_SCANNED, LINK_NOT_FOLLOWED, NOT_AUDIO_BY_EXTENSION, discover

soundfile = pytest.importorskip("soundfile")

SMALL = quorlen.Config(4, 4, 1)


# (file name, format, subtype, lossless): one of each container a scan must
# take by default, some of them under a second extension or in capitals.
FORMATS = [
    ("a.wav", "WAV", "PCM_16", True),
    ("b.FLAC", "FLAC", "PCM_16", True),
    ("c.ogg", "OGG", "VORBIS", False),
    ("d.oga", "OGG", "VORBIS", False),
    ("e.opus", "OGG", "OPUS", False),
    ("f.aiff", "AIFF", "PCM_16", True),
    ("g.aif", "AIFF", "FLOAT", True),
    ("h.au", "AU", "PCM_16", True),
    ("i.caf", "CAF", "PCM_16", True),
    ("j.w64", "W64", "PCM_16", True),
    ("k.rf64", "RF64", "PCM_16", True),
]


def write_formats(folder):
    """Every entry of FORMATS written into `folder`, plus an MP3 where libsndfile can make one."""
    written = {}
    entries = list(FORMATS)
    if mp3_writable() is None:
        entries.append(("l.mp3", "MP3", "MPEG_LAYER_III", False))
    for name, fmt, subtype, lossless in entries:
        rate = 48000 if subtype == "OPUS" else 16000
        path, samples = write_clip(folder, Clip(name, rate, 2, 0.25, fmt, subtype))
        written[name] = (path, samples, lossless)
    return written


def test_a_folder_scan_takes_every_format_libsndfile_reads(tmp_path):
    files = write_formats(tmp_path / "in")
    for name in ("cover.jpg", "notes.txt", "README"):
        (tmp_path / "in" / name).write_text("not audio")
    found = discover(tmp_path / "in")
    assert sorted(t.output for t in found.tasks) == sorted(name + ".npy" for name in files)
    assert dict(found.ignored) == {NOT_AUDIO_BY_EXTENSION: 3}
    assert not found.problems

    for name, (path, samples, lossless) in files.items():
        rows, facts = quorlen.read_audio(path)
        assert (facts.channels, rows.shape[0]) == (2, 2), name
        if lossless:
            assert same_bits(rows, np.ascontiguousarray(samples.T)), name


@pytest.mark.parametrize(
    "given, taken",
    [
        ("flac,wav", ["a.wav.npy", "b.FLAC.npy"]),
        ("FLAC", ["b.FLAC.npy"]),
        (".Opus,.oga", ["d.oga.npy", "e.opus.npy"]),
    ],
)
def test_ext_narrows_the_scan(tmp_path, given, taken):
    write_formats(tmp_path / "in")
    out = tmp_path / "out"
    proc = run_quorlen("fingerprint", tmp_path / "in", "--out", out, "--ext", given, "--J", "4", "--Q", "4")
    assert proc.returncode == 0, proc.stderr
    assert sorted(r["output"] for r in read_manifest(out)) == taken
    others = len(write_formats(tmp_path / "again")) - len(taken)
    assert proc.stderr.splitlines()[-1] == (
        f"quorlen: {len(taken)} written, 0 already done, 0 failed, {others} ignored: not audio by extension; "
        f"manifest {out / 'manifest.jsonl'}"
    )


def test_without_soundfile_a_scan_still_takes_the_usual_extensions(tmp_path):
    for name in ("a.wav", "b.flac", "c.mp3", "d.oga", "e.aiff", "f.txt"):
        (tmp_path / name).write_bytes(b"")
    proc = run_python(f"""
        import sys
        sys.modules["soundfile"] = None         # import soundfile now fails
        from quorlen.runs.discovery import discover
        found = discover({str(tmp_path)!r})
        print(sorted(t.output for t in found.tasks), dict(found.ignored))
    """)
    assert proc.stdout.strip() == (
        "['a.wav.npy', 'b.flac.npy', 'c.mp3.npy', 'd.oga.npy', 'e.aiff.npy'] {'not audio by extension': 1}"
    )


@pytest.fixture
def linked_tree(tmp_path):
    """top/real/a.wav, top/alias -> real, top/real/back -> top (a loop), top/outside -> other/ (b.wav)."""
    top = tmp_path / "top"
    write_clip(top / "real", Clip("a.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    write_clip(tmp_path / "other", Clip("b.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    (top / "alias").symlink_to(top / "real", target_is_directory=True)
    (top / "real" / "back").symlink_to(top, target_is_directory=True)
    (top / "outside").symlink_to(tmp_path / "other", target_is_directory=True)
    return top


@pytest.mark.parametrize(
    "follow, outputs, ignored",
    [
        (False, ["real/a.wav.npy"], {LINK_NOT_FOLLOWED: 3}),
        # The loop and the second way into real/ are entered once, by the real path.
        (True, ["outside/b.wav.npy", "real/a.wav.npy"], {LINK_ALREADY_SCANNED: 2}),
    ],
)
def test_symlinked_folders_are_followed_only_when_asked_and_loops_end(linked_tree, follow, outputs, ignored):
    found = discover([str(linked_tree)], follow_links=follow)
    assert sorted(t.output for t in found.tasks) == outputs
    assert dict(found.ignored) == ignored


def test_follow_links_on_the_command_line(linked_tree, tmp_path):
    out = tmp_path / "out"
    proc = run_quorlen("fingerprint", linked_tree, "--out", out, "--follow-links", "--J", "4", "--Q", "4")
    assert proc.returncode == 0, proc.stderr
    assert "2 written, 0 already done, 0 failed, 2 ignored: symlinked folder already scanned;" in proc.stderr
    proc = run_quorlen("fingerprint", linked_tree, "--out", out, "--J", "4", "--Q", "4")
    assert "0 written, 1 already done, 0 failed, 3 ignored: symlinked folder not followed;" in proc.stderr


@pytest.mark.parametrize("as_given", [str, pathlib.Path], ids=["str", "Path"])
def test_a_single_path_is_one_input(tmp_path, monkeypatch, as_given):
    write_clip(tmp_path / "music", Clip("a.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    write_clip(tmp_path / "music" / "deep", Clip("b.flac", 8000, 1, 0.1, "FLAC", "PCM_16"))
    # Taken character by character, "music" would be the folders m, u, s, i, c.
    for letter in "music":
        write_clip(tmp_path / letter, Clip("stray.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    monkeypatch.chdir(tmp_path)
    summary = quorlen.run_corpus(as_given("music"), tmp_path / "out", SMALL, jobs=1)
    assert summary.ok and summary.written == 2
    assert sorted(r["output"] for r in read_manifest(tmp_path / "out")) == ["a.wav.npy", "deep/b.flac.npy"]


def _make_fifo(path):
    os.mkfifo(path)
    return None


def _make_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    return listener


@pytest.mark.parametrize("make, kind", [(_make_fifo, "a FIFO"), (_make_socket, "a socket")], ids=["fifo", "socket"])
def test_a_file_that_is_not_regular_fails_alone_and_never_blocks(tmp_path, make, kind):
    folder = tmp_path / "d"
    write_clip(folder, Clip("a.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    special = folder / "x.wav"
    keep = make(special)
    try:
        out = tmp_path / "o"
        # The timeouts only turn a hang into a failure: a blocked open never returns.
        proc = subprocess.run(
            quorlen_command() + ["fingerprint", str(folder), "--out", str(out), "--jobs", "2", "--J", "4", "--Q", "4"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert proc.returncode == 1, proc.stderr
        assert f"error: {special}: not a regular file ({kind})" in proc.stderr.splitlines()
        assert (out / "a.wav.npy").exists()

        proc = subprocess.run(
            quorlen_command() + ["plot", str(special), "--out", str(tmp_path / "x.png")],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (proc.returncode, proc.stderr.strip()) == (1, f"error: {special}: not a regular file ({kind})")
    finally:
        if keep is not None:
            keep.close()


def test_a_device_named_directly_is_refused_unread():
    with pytest.raises(quorlen.AudioFileError) as raised:
        quorlen.read_audio("/dev/zero")  # would never end if it were read
    assert str(raised.value) == "/dev/zero: not a regular file (a character device)"


@pytest.mark.no_sanitizer(reason="limits the address space, which the sanitizer's shadow memory needs")
def test_a_lying_header_does_not_size_the_buffer(tmp_path):
    liar = tmp_path / "liar.flac"
    frames = write_lying_flac(liar)
    # 2**30 frames of 8 channels would take 32 GiB; the process may map 3 GiB.
    proc = run_python(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import quorlen
        try:
            quorlen.read_audio({str(liar)!r})
        except quorlen.AudioFileError as error:
            print(error)
    """)
    assert proc.stdout.strip() == f"{liar}: corrupt (header promises {2**30} frames, data holds {frames})"


def test_a_wav_whose_data_chunk_claims_4_gib_gives_the_frames_that_are_there(tmp_path):
    path, samples = write_clip(tmp_path, Clip("streamed.wav", 8000, 8, 1.0, "WAV", "PCM_16"))
    data = bytearray(path.read_bytes())
    at = data.index(b"data") + 4
    data[at : at + 4] = (0xFFFFFFF0).to_bytes(4, "little")  # what a writer that never finished leaves
    path.write_bytes(bytes(data))
    rows, facts = quorlen.read_audio(path)
    assert facts == quorlen.AudioFacts(8000, 8, 8000)
    assert same_bits(rows, np.ascontiguousarray(samples.T))


def test_truncated_files_of_exact_formats_are_corrupt(tmp_path):
    path, _ = write_clip(tmp_path, Clip("cut.flac", 16000, 2, 1.0, "FLAC", "PCM_16"))
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 3 // 4])
    with pytest.raises(quorlen.AudioFileError) as raised:
        quorlen.read_audio(path)
    assert str(raised.value).startswith(f"{path}: corrupt (")
    assert "header promises 16000 frames" in str(raised.value)


@pytest.fixture
def mp3(tmp_path):
    """An MP3 of 3 s at 22.05 kHz (an MPEG-2 rate), several read blocks long, and its samples as written."""
    why_not = mp3_writable()
    if why_not is not None:
        pytest.skip(f"no MP3 to test with: {why_not}")
    path, samples = write_clip(tmp_path, Clip("speech.mp3", 22050, 2, 3.0, "MP3", "MPEG_LAYER_III"))
    return path, samples


def test_an_mp3_decodes_the_same_way_every_time(mp3):
    path, written = mp3
    rows, facts = quorlen.read_audio(path)
    assert rows.shape == (2, facts.frames) and abs(facts.frames - written.shape[0]) < 4096
    # One call from the start to the end, with no seek in between: what a
    # reader that seeks between its blocks does not give at this rate.
    with soundfile.SoundFile(path) as whole:
        expected = whole.read(dtype="float32", always_2d=True)
    assert same_bits(rows, np.ascontiguousarray(expected.T))
    assert same_bits(quorlen.read_audio(path)[0], rows)


@pytest.mark.parametrize("offset, duration", [(1.0, 0.5), (0.3, None)])
def test_an_mp3_stretch_is_what_decoding_from_the_start_gives(mp3, offset, duration):
    path, _ = mp3
    whole, facts = quorlen.read_audio(path)
    start = int(offset * facts.sample_rate)
    stop = None if duration is None else start + int(duration * facts.sample_rate)
    rows, _ = quorlen.read_audio(path, offset=offset, duration=duration)
    assert same_bits(rows, np.ascontiguousarray(whole[:, start:stop]))


def test_an_mp3_length_is_what_the_decoder_gives(mp3, capfd):
    path, _ = mp3
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 3 // 4])  # the Xing tag still promises the whole length
    with soundfile.SoundFile(path) as header:
        promised = header.frames
    result = quorlen.fingerprint_file(path, SMALL)
    assert 0 < result.facts.frames < promised
    assert result.fingerprint.shape == (2, result.facts.frames)
    # libsndfile's MP3 decoder says on file descriptor 2 that the stream is
    # shorter than its tag: true of this file, made so on purpose. It is
    # taken here, or a run that leaves descriptor 2 alone would show it.
    capfd.readouterr()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"sample_rate": 0}, ValueError, "positive number of Hz"),
        ({"sample_rate": 22050.5}, ValueError, "whole number of Hz"),
        ({"sample_rate": float("inf")}, ValueError, "whole number of Hz"),
        ({"sample_rate": 0.0}, ValueError, "positive number of Hz"),
        ({"sample_rate": True}, TypeError, "whole number of Hz"),
        ({"sample_rate": "22050"}, TypeError, "whole number of Hz"),
        ({"offset": -0.5}, ValueError, "number of seconds from 0 on"),
        ({"offset": float("inf")}, ValueError, "number of seconds from 0 on"),
        ({"offset": None}, TypeError, "number of seconds"),
        ({"mono": 1}, TypeError, "True or False"),
        ({"max_duration": 0}, ValueError, "positive number of seconds"),
        ({"max_duration": float("nan")}, ValueError, "positive number of seconds"),
        ({"max_duration": "10"}, TypeError, "number of seconds"),
    ],
)
def test_read_options_refuse_nonsense(kwargs, error, message):
    with pytest.raises(error, match=message):
        quorlen.ReadOptions(**kwargs)


@pytest.mark.parametrize("rate", [22050.0, np.float64(22050), np.float32(22050), np.int16(22050)])
def test_a_whole_rate_of_any_number_type_is_taken_as_an_int(rate):
    # librosa gives rates as floats: what it returns can be passed on.
    reading = quorlen.ReadOptions(sample_rate=rate)
    assert reading.sample_rate == 22050 and type(reading.sample_rate) is int
    assert reading == quorlen.ReadOptions(sample_rate=22050)


def _tone(rate, seconds=1.0):
    t = np.arange(int(rate * seconds)) / rate
    return (0.5 * np.sin(2 * np.pi * (200 + 400 * t) * t) * (1 + 0.5 * np.sin(2 * np.pi * 3 * t))).astype(np.float32)


def test_resampling_makes_rates_comparable_and_leaves_a_file_at_the_rate_alone(tmp_path):
    pytest.importorskip("soxr")
    config = quorlen.Config(6, 8, 2)
    reading = quorlen.ReadOptions(sample_rate=22050)
    for rate in (22050, 44100):
        soundfile.write(tmp_path / f"{rate}.wav", _tone(rate), rate, subtype="FLOAT")
    native = quorlen.fingerprint_file(tmp_path / "22050.wav", config)
    same = quorlen.fingerprint_file(tmp_path / "22050.wav", config, reading)
    assert same_bits(same.fingerprint, native.fingerprint) and same.facts == native.facts
    halved = quorlen.fingerprint_file(tmp_path / "44100.wav", config, reading)
    assert halved.facts == quorlen.AudioFacts(22050, 1, 22050)
    assert np.corrcoef(halved.fingerprint[0], native.fingerprint[0])[0, 1] > 0.999


@pytest.mark.parametrize("rate, target, channels", [(44100, 16000, 2), (48000, 22050, 1), (8000, 44100, 2)])
def test_resampling_in_blocks_gives_what_soxr_gives_for_the_whole_signal(tmp_path, rate, target, channels):
    soxr = pytest.importorskip("soxr")
    samples = (0.2 * np.random.default_rng(rate).standard_normal((3 * rate, channels))).astype(np.float32)
    soundfile.write(tmp_path / "noise.wav", samples, rate, subtype="FLOAT")
    rows, facts = quorlen.read_audio(tmp_path / "noise.wav", quorlen.ReadOptions(sample_rate=target))
    whole = soxr.resample(samples, rate, target, quality="HQ")
    assert facts == quorlen.AudioFacts(target, channels, whole.shape[0])
    assert same_bits(rows, np.ascontiguousarray(whole.T))


@pytest.mark.parametrize(
    "reading, shape",
    [
        (quorlen.ReadOptions(mono=True), (1, 16000)),
        (quorlen.ReadOptions(max_duration=0.25), (3, 4000)),
        (quorlen.ReadOptions(mono=True, max_duration=0.5), (1, 8000)),
        (quorlen.ReadOptions(max_duration=1e-9), (3, 1)),
        (quorlen.ReadOptions(max_duration=60), (3, 16000)),
        (quorlen.ReadOptions(offset=0.25), (3, 12000)),
        (quorlen.ReadOptions(offset=0.5, max_duration=0.25), (3, 4000)),
        (quorlen.ReadOptions(offset=1 - 1 / 16000), (3, 1)),
        (quorlen.ReadOptions(mono=True, offset=0.75, max_duration=60), (1, 4000)),
    ],
)
def test_mixing_and_cutting_take_the_files_own_samples(tmp_path, reading, shape):
    path, samples = write_clip(tmp_path, Clip("trio.flac", 16000, 3, 1.0, "FLAC", "PCM_16"))
    rows, facts = quorlen.read_audio(path, reading)
    assert rows.shape == shape and facts == quorlen.AudioFacts(16000, shape[0], shape[1])
    start = reading.frame_start(16000)
    kept = samples[start : start + shape[1]].astype(np.float64)
    expected = (kept.sum(axis=1, keepdims=True) / 3 if reading.mono else kept).astype(np.float32)
    assert same_bits(rows, np.ascontiguousarray(expected.T))


BLOCK = quorlen.audio.reading.DECODE_BLOCK_FRAMES


@pytest.mark.parametrize(
    "start, frames",
    [
        (BLOCK - 1, 1),  # the first block's last frame
        (BLOCK - 1, 2),  # across blocks
        (BLOCK, BLOCK),  # exactly the second block
        (BLOCK + 1, 2 * BLOCK),  # on to the end, which falls short
        (3, None),
    ],
)
def test_a_stretch_across_the_decoders_blocks_is_the_files_own_samples(tmp_path, start, frames):
    rate = 8000
    samples = (0.3 * np.random.default_rng(start).standard_normal((3 * BLOCK + 5, 2))).astype(np.float32)
    soundfile.write(tmp_path / "long.wav", samples, rate, subtype="FLOAT")
    # Seconds whose frame is `start` exactly: a float a little above it.
    offset, duration = (start + 0.5) / rate, None if frames is None else (frames + 0.5) / rate
    rows, facts = quorlen.read_audio(tmp_path / "long.wav", offset=offset, duration=duration)
    expected = samples[start : None if frames is None else start + frames]
    assert facts == quorlen.AudioFacts(rate, 2, expected.shape[0])
    assert same_bits(rows, np.ascontiguousarray(expected.T))


@pytest.mark.parametrize(
    "keywords, reading, needs",
    [
        ({"mono": True}, quorlen.ReadOptions(mono=True), None),
        ({"offset": 0.5, "duration": 0.25}, quorlen.ReadOptions(offset=0.5, max_duration=0.25), None),
        ({"offset": 0}, quorlen.ReadOptions(), None),
        ({"sr": 8000.0, "mono": True}, quorlen.ReadOptions(sample_rate=8000, mono=True), "soxr"),
        ({"sr": 22050, "offset": 0.1, "duration": 0.5}, quorlen.ReadOptions(22050, False, 0.5, 0.1), "soxr"),
    ],
)
def test_librosas_keywords_read_as_read_options_do(tmp_path, keywords, reading, needs):
    if needs:
        pytest.importorskip(needs)
    path, _ = write_clip(tmp_path, Clip("duet.flac", 16000, 2, 1.0, "FLAC", "PCM_16"))
    rows, facts = quorlen.read_audio(path, **keywords)
    expected_rows, expected_facts = quorlen.read_audio(path, reading)
    assert facts == expected_facts and same_bits(rows, expected_rows)
    result = quorlen.fingerprint_file(path, SMALL, **keywords)
    assert same_bits(result.fingerprint, quorlen.fingerprint_file(path, SMALL, reading).fingerprint)


def test_a_keyword_fills_in_what_read_options_leave_as_they_were(tmp_path):
    path, _ = write_clip(tmp_path, Clip("duet.flac", 16000, 2, 1.0, "FLAC", "PCM_16"))
    facts = quorlen.read_audio(path, quorlen.ReadOptions(max_duration=0.75), mono=True, offset=0.5)[1]
    assert facts == quorlen.AudioFacts(16000, 1, 8000)


@pytest.mark.parametrize(
    "keywords, reading, error, message",
    [
        ({"sr": 8000}, quorlen.ReadOptions(sample_rate=16000), TypeError, "sr= and reading.sample_rate both"),
        ({"mono": False}, quorlen.ReadOptions(mono=True), TypeError, "mono= and reading.mono both"),
        ({"duration": 1}, quorlen.ReadOptions(max_duration=1), TypeError, "duration= and reading.max_duration"),
        ({"offset": 0.1}, quorlen.ReadOptions(offset=0.2), TypeError, "offset= and reading.offset both"),
        ({"sr": 22050.5}, quorlen.ReadOptions(), ValueError, "^sr must be a whole number of Hz, not 22050.5$"),
        ({"sr": "16k"}, quorlen.ReadOptions(), TypeError, "^sr must be a whole number of Hz"),
        ({"mono": 1}, quorlen.ReadOptions(), TypeError, "^mono must be True or False"),
        ({"offset": -1}, quorlen.ReadOptions(), ValueError, "^offset must be a number of seconds from 0 on"),
        ({"duration": 0}, quorlen.ReadOptions(), ValueError, "^duration must be a positive number of seconds"),
    ],
)
def test_keywords_are_checked_under_their_own_names(tmp_path, keywords, reading, error, message):
    path, _ = write_clip(tmp_path, Clip("a.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    for call in (quorlen.read_audio, lambda *args, **kw: quorlen.fingerprint_file(args[0], SMALL, *args[1:], **kw)):
        with pytest.raises(error, match=message):
            call(path, reading, **keywords)


@pytest.mark.parametrize("offset", [0.5, 0.75])
def test_an_offset_at_or_past_the_end_is_an_empty_file(tmp_path, offset):
    path, _ = write_clip(tmp_path, Clip("short.wav", 8000, 1, 0.5, "WAV", "PCM_16"))
    with pytest.raises(quorlen.AudioFileError) as raised:
        quorlen.read_audio(path, offset=offset)
    assert str(raised.value) == (
        f"{path}: empty (nothing from the offset {offset:g} s on: 4000 frames at 8000 Hz last 0.5 s)"
    )
    assert raised.value.cause.startswith("empty")


def test_a_stretch_is_read_no_further_than_its_end(tmp_path):
    path, samples = write_clip(tmp_path, Clip("cut.flac", 16000, 1, 4.0, "FLAC", "PCM_16"))
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])  # the header promises 4 s, the data holds about 2
    rows, facts = quorlen.read_audio(path, offset=0.5, duration=0.5)
    assert facts.frames == 8000 and same_bits(rows, samples[8000:16000].T.copy())
    with pytest.raises(quorlen.AudioFileError, match="corrupt"):
        quorlen.read_audio(path, offset=0.5)


@pytest.mark.parametrize(
    "clip, seeks",
    [
        (Clip("long.wav", 8000, 1, 12.0, "WAV", "PCM_16"), True),
        (Clip("long.flac", 8000, 2, 12.0, "FLAC", "PCM_24"), True),
        (Clip("long.ogg", 8000, 1, 12.0, "OGG", "VORBIS"), False),
    ],
    ids=lambda value: getattr(value, "relative", str(value)),
)
def test_an_offset_is_seeked_to_only_where_seeks_are_exact(tmp_path, monkeypatch, clip, seeks):
    path, _ = write_clip(tmp_path, clip)
    whole = quorlen.read_audio(path)[0]
    decoded = []
    read = soundfile.SoundFile.read

    def counted(self, *args, **kwargs):
        got = read(self, *args, **kwargs)
        decoded.append(len(got))
        return got

    monkeypatch.setattr(soundfile.SoundFile, "read", counted)
    rows, facts = quorlen.read_audio(path, offset=8.0, duration=0.5)
    assert facts.frames == 4000 and same_bits(rows, np.ascontiguousarray(whole[:, 64000:68000]))
    # Decoding ends with the block that holds the stretch's end; where the
    # seek is exact it starts with the one that holds its start.
    assert sum(decoded) == (
        quorlen.audio.reading.DECODE_BLOCK_FRAMES
        if seeks
        else 68000 + (-68000) % quorlen.audio.reading.DECODE_BLOCK_FRAMES
    )


def test_an_offset_is_recorded_and_part_of_the_skip_check(tmp_path):
    write_clip(tmp_path / "in", Clip("a.wav", 8000, 1, 1.0, "WAV", "PCM_16"))
    runs = [(quorlen.ReadOptions(), 1), (quorlen.ReadOptions(offset=0.5), 1), (quorlen.ReadOptions(offset=0.5), 0)]
    for reading, written in runs:
        summary = quorlen.run_corpus(tmp_path / "in", tmp_path / "out", SMALL, reading=reading, jobs=1)
        assert summary.written == written and summary.ok
    records = read_manifest(tmp_path / "out")
    assert [r["read"] for r in records] == [
        {"sample_rate": None, "mono": False, "max_duration": None},
        {"sample_rate": None, "mono": False, "max_duration": None, "offset": 0.5},
    ]
    assert [r["frames"] for r in records] == [8000, 4000]


def test_read_options_are_recorded_and_part_of_the_skip_check(tmp_path):
    pytest.importorskip("soxr")
    write_clip(tmp_path / "in", Clip("duet.wav", 16000, 2, 0.5, "WAV", "PCM_16"))
    out = tmp_path / "out"
    runs = [
        ((), "1 written, 0 already done"),
        (("--sample-rate", "8000", "--mono"), "1 written, 0 already done"),
        (("--mono", "--sample-rate", "8000"), "0 written, 1 already done"),
        (("--sample-rate", "8000"), "1 written, 0 already done"),
        (("--sample-rate", "8000", "--max-duration", "0.25"), "1 written, 0 already done"),
        ((), "1 written, 0 already done"),
        ((), "0 written, 1 already done"),
    ]
    for options, said in runs:
        proc = run_quorlen("fingerprint", tmp_path / "in", "--out", out, "--J", "4", "--Q", "4", *options)
        assert proc.returncode == 0 and said in proc.stderr, (options, proc.stderr)
    lines = read_manifest(out)
    assert [(r["read"], r["sample_rate"], r["channels"], r["frames"]) for r in lines] == [
        ({"sample_rate": None, "mono": False, "max_duration": None}, 16000, 2, 8000),
        ({"sample_rate": 8000, "mono": True, "max_duration": None}, 8000, 1, 4000),
        ({"sample_rate": 8000, "mono": False, "max_duration": None}, 8000, 2, 4000),
        ({"sample_rate": 8000, "mono": False, "max_duration": 0.25}, 8000, 2, 2000),
        ({"sample_rate": None, "mono": False, "max_duration": None}, 16000, 2, 8000),
    ]
    assert np.load(out / "duet.wav.npy").shape == (2, 8000)


def test_a_manifest_line_without_read_options_counts_as_read_as_stored(tmp_path):
    write_clip(tmp_path / "in", Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    out = tmp_path / "out"
    assert run_quorlen("fingerprint", tmp_path / "in", "--out", out, "-q").returncode == 0
    (record,) = read_manifest(out)
    del record["read"]
    (out / "manifest.jsonl").write_text(json.dumps(record) + "\n")
    for options, said in [((), "0 written, 1 already done"), (("--mono",), "1 written, 0 already done")]:
        proc = run_quorlen("fingerprint", tmp_path / "in", "--out", out, *options)
        assert said in proc.stderr, proc.stderr


def test_sample_rate_without_soxr_is_a_one_line_hint(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.mkdir()
    (blocker / "soxr.py").write_text("raise ImportError('soxr is not installed here')\n")
    write_clip(tmp_path / "in", Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    proc = run_quorlen(
        "fingerprint",
        tmp_path / "in",
        "--out",
        tmp_path / "out",
        "--sample-rate",
        "4000",
        env={**os.environ, "PYTHONPATH": str(blocker)},
    )
    assert (proc.returncode, proc.stderr.strip()) == (
        2,
        "quorlen: resampling (--sample-rate) needs soxr: pip install 'quorlen-core[audio]'",
    )


def test_json_lines_are_the_manifest_lines_then_the_summary(tmp_path):
    folder = tmp_path / "in"
    for i in range(3):
        write_clip(folder, Clip(f"c{i}.wav", 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    (folder / "bad.wav").write_text("not a sound")
    (folder / "notes.txt").write_text("not audio")
    out = tmp_path / "out"
    proc = run_quorlen("fingerprint", folder, "--out", out, "--json", "--jobs", "2", "--J", "4", "--Q", "4")
    assert proc.returncode == 1, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    *records, summary = lines
    assert sorted(records, key=lambda r: r["output"]) == sorted(read_manifest(out), key=lambda r: r["output"])
    assert summary == {
        "summary": {
            "written": 3,
            "already_done": 0,
            "failed": 1,
            "ignored": {"not audio by extension": 1},
            "errors": [f"{folder / 'bad.wav'}: not audio (format not recognised)"],
            "stale": [],
            "manifest": str(out / "manifest.jsonl"),
        }
    }

    again = run_quorlen(
        "fingerprint", folder, "--out", out, "--json", "--quiet", "--ext", "wav", "--J", "4", "--Q", "4"
    )
    *records, summary = [json.loads(line) for line in again.stdout.splitlines()]
    assert [r["output"] for r in records] == ["bad.wav.npy"]
    assert summary["summary"]["already_done"] == 3 and summary["summary"]["ignored"] == {"not audio by extension": 1}


def test_python_json_and_the_summary_line_use_the_same_words(tmp_path):
    folder = tmp_path / "in"
    for i in range(2):
        write_clip(folder, Clip(f"c{i}.wav", 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    (folder / "bad.wav").write_text("not a sound")
    (folder / "notes.txt").write_text("not audio")
    out = tmp_path / "out"
    quorlen.run_corpus(folder, out, SMALL, jobs=1)
    proc = run_quorlen("fingerprint", folder, "--out", out, "--json", "--J", "4", "--Q", "4", "--depth", "1")
    json_words = json.loads(proc.stdout.splitlines()[-1])["summary"]
    summary = quorlen.run_corpus(folder, out, SMALL, jobs=1)
    # Each key of the JSON summary is the attribute of the same name.
    assert {key: getattr(summary, key) for key in json_words} == json_words
    assert (summary.written, summary.already_done, summary.failed, summary.ignored) == (
        0,
        2,
        1,
        {"not audio by extension": 1},
    )
    line = proc.stderr.strip().splitlines()[-1]
    assert line.startswith("quorlen: 0 written, 2 already done, 1 failed, 1 ignored: not audio by extension;"), line


def test_the_old_name_of_already_done_still_works_and_warns():
    summary = quorlen.RunSummary("manifest.jsonl", written=1, already_done=3)
    with pytest.warns(DeprecationWarning, match="RunSummary.already_done") as warned:
        assert summary.skipped == 3
    assert warned[0].filename == __file__  # the caller's line, where the name needs changing
    with pytest.warns(DeprecationWarning, match="RunSummary.already_done"):
        summary.skipped = 5
    assert summary.already_done == 5 and "skipped" not in repr(summary)


def test_version_names_the_package_and_the_build():
    import importlib.metadata

    proc = run_quorlen("--version")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"quorlen {importlib.metadata.version('quorlen-core')}" == f"quorlen {quorlen.__version__}"
    facts = dict(line.split(": ", 1) for line in lines[1:])
    assert set(facts) == {
        "module",
        "kernel sets compiled",
        "kernel sets this CPU runs",
        "kernel set dispatched on this CPU",
        "C library",
    }
    assert os.path.samefile(facts["module"], core.__file__)
    compiled = facts["kernel sets compiled"].split(", ")
    runnable = facts["kernel sets this CPU runs"].split(", ")
    assert compiled[0] == runnable[0] == "scalar" and set(runnable) <= set(compiled)
    assert facts["kernel set dispatched on this CPU"] in runnable
    libc, version = os.confstr("CS_GNU_LIBC_VERSION").split()
    assert facts["C library"].startswith(f"{libc} {version} (built against ")
    assert f"quorlen {quorlen.__version__}." in run_quorlen("--help").stdout


def test_the_version_comes_without_touching_the_extension_module():
    # Build facts live in a module of their own: the extension's surface stays as it is.
    import quorlen._build_facts as facts

    assert not [name for name in dir(core) if "version" in name.lower() or "build" in name.lower()]
    assert facts.facts()["dispatched"] in facts.facts()["runnable"]


def test_the_build_facts_module_holds_none_of_the_kernels():
    # A few words to report: the kernels' code belongs to _quorlen_core alone (linked in, they doubled the wheel's
    # native code).
    import quorlen._build_facts as facts

    assert os.path.getsize(facts.__file__) * 10 < os.path.getsize(core.__file__)
