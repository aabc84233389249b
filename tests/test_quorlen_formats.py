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
from audio_corpus import Clip, mp3_writable, quorlen_command, run_quorlen, write_clip, write_lying_flac
from conftest import run_python
from quorlen.discovery import LINK_ALREADY_SCANNED, LINK_NOT_FOLLOWED, NOT_AUDIO_BY_EXTENSION, discover

soundfile = pytest.importorskip("soundfile")

SMALL = quorlen.Config(4, 4, 1)


def same_bits(a, b):
    return a.dtype == b.dtype == np.float32 and a.shape == b.shape and a.tobytes() == b.tobytes()


def read_manifest(out):
    with open(os.path.join(out, "manifest.jsonl")) as lines:
        return [json.loads(line) for line in lines]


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
        f"quorlen: {len(taken)} written, 0 already done, 0 failed, {others} skipped: not audio by extension; "
        f"manifest {out / 'manifest.jsonl'}"
    )


def test_without_soundfile_a_scan_still_takes_the_usual_extensions(tmp_path):
    for name in ("a.wav", "b.flac", "c.mp3", "d.oga", "e.aiff", "f.txt"):
        (tmp_path / name).write_bytes(b"")
    proc = run_python(f"""
        import sys
        sys.modules["soundfile"] = None         # import soundfile now fails
        from quorlen.discovery import discover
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
    assert "2 written, 0 already done, 0 failed, 2 skipped: symlinked folder already scanned;" in proc.stderr
    proc = run_quorlen("fingerprint", linked_tree, "--out", out, "--J", "4", "--Q", "4")
    assert "0 written, 1 already done, 0 failed, 3 skipped: symlinked folder not followed;" in proc.stderr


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


def test_an_mp3_length_is_what_the_decoder_gives(mp3):
    path, _ = mp3
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 3 // 4])  # the Xing tag still promises the whole length
    with soundfile.SoundFile(path) as header:
        promised = header.frames
    result = quorlen.fingerprint_file(path, SMALL)
    assert 0 < result.facts.frames < promised
    assert result.fingerprint.shape == (2, result.facts.frames)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"sample_rate": 0}, ValueError, "positive number of Hz"),
        ({"sample_rate": 22050.0}, TypeError, "integer number of Hz"),
        ({"sample_rate": True}, TypeError, "integer number of Hz"),
        ({"mono": 1}, TypeError, "True or False"),
        ({"max_duration": 0}, ValueError, "positive number of seconds"),
        ({"max_duration": float("nan")}, ValueError, "positive number of seconds"),
        ({"max_duration": "10"}, TypeError, "number of seconds"),
    ],
)
def test_read_options_refuse_nonsense(kwargs, error, message):
    with pytest.raises(error, match=message):
        quorlen.ReadOptions(**kwargs)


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
    ],
)
def test_mixing_and_cutting_take_the_files_own_samples(tmp_path, reading, shape):
    path, samples = write_clip(tmp_path, Clip("trio.flac", 16000, 3, 1.0, "FLAC", "PCM_16"))
    rows, facts = quorlen.read_audio(path, reading)
    assert rows.shape == shape and facts == quorlen.AudioFacts(16000, shape[0], shape[1])
    kept = samples[: shape[1]].astype(np.float64)
    expected = (kept.sum(axis=1, keepdims=True) / 3 if reading.mono else kept).astype(np.float32)
    assert same_bits(rows, np.ascontiguousarray(expected.T))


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
            "skipped": {"not audio by extension": 1},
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
    assert summary["summary"]["already_done"] == 3 and summary["summary"]["skipped"] == {"not audio by extension": 1}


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
