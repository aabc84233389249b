"""The batch command at its edges: files cut short, streams that cannot be written, bad arguments.

The real command runs in a subprocess, as a user or a service manager
starts it.
"""

import json
import os
import re
import subprocess

import numpy as np
import pytest

import quorlen
import quorlen.runs.corpus
from audio_corpus import Clip, quorlen_command, run_quorlen, write_clip

soundfile = pytest.importorskip("soundfile")

QUICK = ("--J", "4", "--Q", "2", "--depth", "2")


def manifest_lines(out):
    with open(os.path.join(out, "manifest.jsonl")) as lines:
        return [json.loads(line) for line in lines if line.strip()]


# Every container whose header states its length, with the codecs a copy
# cut short must not pass with: fixed-size frames, and ADPCM's blocks.
STATED_LENGTH_CLIPS = [
    Clip("pcm16.wav", 16000, 2, 1.0, "WAV", "PCM_16"),
    Clip("float.wav", 16000, 2, 1.0, "WAV", "FLOAT"),
    Clip("pcm24.wav", 16000, 2, 1.0, "WAVEX", "PCM_24"),
    Clip("ulaw.wav", 16000, 1, 1.0, "WAV", "ULAW"),
    Clip("ms_adpcm.wav", 16000, 2, 1.0, "WAV", "MS_ADPCM"),
    Clip("ima_adpcm.wav", 16000, 1, 1.0, "WAV", "IMA_ADPCM"),
    Clip("pcm16.rf64", 16000, 2, 1.0, "RF64", "PCM_16"),
    Clip("float.w64", 16000, 2, 1.0, "W64", "FLOAT"),
    Clip("pcm16.aiff", 16000, 2, 1.0, "AIFF", "PCM_16"),
    Clip("float.aifc", 16000, 2, 1.0, "AIFF", "FLOAT"),
    Clip("pcm16.caf", 16000, 2, 1.0, "CAF", "PCM_16"),
    Clip("pcm16.au", 16000, 2, 1.0, "AU", "PCM_16"),
    Clip("double.au", 16000, 1, 1.0, "AU", "DOUBLE"),
    Clip("pcm16.nist", 16000, 2, 1.0, "NIST", "PCM_16"),
]

# Where a copy stopped: a byte short (inside the last frame), half way, and
# soon after the header (CAF's is 4 KiB).
CUTS = {"one_byte_short": lambda size: size - 1, "half": lambda size: size // 2, "a_tenth": lambda size: size // 10}


@pytest.mark.parametrize("clip", STATED_LENGTH_CLIPS, ids=lambda clip: clip.relative)
def test_a_file_cut_short_is_corrupt_and_makes_no_output(tmp_path, clip):
    folder = tmp_path / "in"
    whole, _ = write_clip(folder, clip)
    promised = soundfile.info(str(whole)).frames
    data = whole.read_bytes()
    stem, extension = os.path.splitext(clip.relative)
    cut_paths = {}
    for name, cut in CUTS.items():
        path = folder / f"{stem}_{name}{extension}"
        path.write_bytes(data[: cut(len(data))])
        cut_paths[path] = len(data) - cut(len(data))
    out = tmp_path / "out"
    proc = run_quorlen("fingerprint", folder, "--out", out, *QUICK, "--jobs", "1", "--quiet")
    assert proc.returncode == 1, proc.stderr
    errors = {line for line in proc.stderr.splitlines() if line.startswith("error: ")}
    assert len(errors) == len(CUTS), proc.stderr
    for path in cut_paths:
        found = [line for line in errors if line.startswith(f"error: {path}: ")]
        assert len(found) == 1, (path, proc.stderr)
        held = re.fullmatch(
            rf"error: {re.escape(str(path))}: corrupt \(header promises {promised} frames, data holds (\d+)\)", found[0]
        )
        assert held is not None, found[0]
        assert int(held.group(1)) < promised
        assert not (out / (path.name + ".npy")).exists()
    assert (out / (clip.relative + ".npy")).is_file()
    records = {os.path.basename(r["path"]): r["status"] for r in manifest_lines(out)}
    assert records == {clip.relative: "ok", **{path.name: "error" for path in cut_paths}}


def _streamed(path, clip, size_fields):
    """`clip` written at `path` and cut short, with the size fields a writer that never came back leaves."""
    _, samples = write_clip(path.parent, clip)
    data = bytearray(path.read_bytes())
    for at, raw in size_fields(data):
        data[at : at + len(raw)] = raw
    path.write_bytes(bytes(data[: len(data) * 3 // 4]))
    return samples


def _wav_sizes(data):
    return [(4, b"\xff" * 4), (data.index(b"data") + 4, b"\xff" * 4)]


def _au_size(data):
    return [(8, b"\xff" * 4)]


# A size left unset states no length: the file is taken as far as its data goes.
@pytest.mark.parametrize(
    "clip, size_fields",
    [
        pytest.param(Clip("streamed.wav", 8000, 1, 0.5, "WAV", "PCM_16"), _wav_sizes, id="WAV"),
        pytest.param(Clip("streamed.au", 8000, 1, 0.5, "AU", "PCM_16"), _au_size, id="AU"),
    ],
)
def test_a_header_that_states_no_length_is_read_as_far_as_the_data_goes(tmp_path, clip, size_fields):
    path = tmp_path / clip.relative
    samples = _streamed(path, clip, size_fields)
    rows, facts = quorlen.read_audio(path)
    assert 0 < facts.frames < samples.shape[0]
    assert rows.tobytes() == np.ascontiguousarray(samples[: facts.frames].T).tobytes()


@pytest.fixture
def small_corpus(tmp_path):
    folder = tmp_path / "in"
    for i in range(3):
        write_clip(folder, Clip(f"c{i}.wav", 8000, 1, 0.1, "WAV", "PCM_16"), seed=i)
    return folder


def _streams(stdout, stderr):
    """Popen's stdout and stderr for a stream that is "closed", "full", a pipe whose reader is gone, or a pipe."""
    made = []

    def one(kind):
        if kind == "full":
            made.append(os.open("/dev/full", os.O_WRONLY))
            return made[-1]
        if kind == "reader gone":
            read_end, write_end = os.pipe()
            os.close(read_end)
            made.append(write_end)
            return write_end
        return subprocess.PIPE

    return one(stdout), one(stderr), made


# The stream, whether a file fails, and what the run must end with: a
# message that cannot be written is dropped and the exit code follows the
# files; --json whose lines cannot be written says standard output.
@pytest.mark.parametrize(
    "stdout, stderr, json_lines, bad_file, exit_code, said",
    [
        pytest.param("pipe", "closed", False, False, 0, None, id="stderr closed"),
        pytest.param("pipe", "closed", False, True, 1, None, id="stderr closed, a file fails"),
        pytest.param("pipe", "full", False, False, 0, None, id="stderr full"),
        pytest.param("pipe", "full", False, True, 1, None, id="stderr full, a file fails"),
        pytest.param("pipe", "reader gone", False, False, 0, None, id="stderr's reader gone"),
        pytest.param(
            "full", "pipe", True, False, 2, "quorlen: standard output: no space left on device", id="stdout full"
        ),
        pytest.param(
            "reader gone", "pipe", True, False, 2, "quorlen: standard output: broken pipe", id="stdout's reader gone"
        ),
        pytest.param(
            "closed",
            "pipe",
            True,
            False,
            2,
            "quorlen fingerprint: --json: standard output is closed; the lines would go nowhere "
            "(see quorlen fingerprint --help)",
            id="stdout closed",
        ),
    ],
)
def test_output_streams_that_cannot_be_written(
    small_corpus, tmp_path, stdout, stderr, json_lines, bad_file, exit_code, said
):
    if bad_file:
        (small_corpus / "bad.wav").write_text("junk")
    out = tmp_path / "out"
    command = quorlen_command() + ["fingerprint", str(small_corpus), "--out", str(out), *QUICK, "--jobs", "2"]
    command += ["--json"] if json_lines else []
    out_stream, err_stream, made = _streams(stdout, stderr)
    closed = [fd for fd, kind in ((1, stdout), (2, stderr)) if kind == "closed"]
    try:
        proc = subprocess.run(
            command,
            stdout=out_stream,
            stderr=err_stream,
            preexec_fn=lambda: [os.close(fd) for fd in closed],
            text=True,
            timeout=300,
        )
    finally:
        for fd in made:
            os.close(fd)
    assert proc.returncode == exit_code, proc.stderr
    if said is not None:
        assert proc.stderr.strip() == said
    if exit_code != 2:
        written = sorted(name for name in os.listdir(out) if name.endswith(".npy"))
        assert written == ["c0.wav.npy", "c1.wav.npy", "c2.wav.npy"]
        assert len(manifest_lines(out)) == 3 + bad_file


def _error_of(call):
    try:
        call()
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("no error")


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"config": "8,12,2"}, id="config as text"),
        pytest.param({"config": (8, 12, 2)}, id="config as a tuple"),
        pytest.param({"config": None}, id="config None"),
        pytest.param({"config": {"J": 8, "Q": 12, "depth": 2}}, id="config as a dict"),
        pytest.param({"jobs": True}, id="jobs True"),
        pytest.param({"jobs": 2.5}, id="jobs 2.5"),
        pytest.param({"jobs": "2"}, id="jobs as text"),
        pytest.param({"jobs": b"2"}, id="jobs as bytes"),
        pytest.param({"jobs": 0}, id="jobs 0"),
        pytest.param({"jobs": -3}, id="jobs -3"),
    ],
)
def test_run_corpus_refuses_bad_arguments_before_it_touches_the_output_folder(small_corpus, tmp_path, kwargs):
    out = tmp_path / "out"
    given = {"config": quorlen.Config(4, 2, 2), **kwargs}
    with pytest.raises((TypeError, ValueError)) as raised:
        quorlen.run_corpus([small_corpus], out, **given)
    assert not out.exists()
    if "jobs" in kwargs:
        rows = np.zeros((2, 64), np.float32)
        expected = _error_of(lambda: quorlen.fingerprint(rows, quorlen.Config(4, 2, 2), jobs=kwargs["jobs"]))
        assert (type(raised.value), str(raised.value)) == expected
    else:
        assert raised.type is TypeError
        assert "expected quorlen.Config or _quorlen_core.WSTConfig" in str(raised.value)


@pytest.mark.parametrize("where", ["inputs", "one input", "out_dir"])
def test_run_corpus_refuses_paths_given_as_bytes(small_corpus, tmp_path, where):
    out = tmp_path / "out"
    inputs, out_dir = [small_corpus], out
    if where == "inputs":
        inputs = [os.fsencode(small_corpus)]
    elif where == "one input":
        inputs = os.fsencode(small_corpus)
    else:
        out_dir = os.fsencode(out)
    named = "out_dir" if where == "out_dir" else "inputs"
    with pytest.raises(TypeError, match=f"{named} must be str or os.PathLike paths, not bytes"):
        quorlen.run_corpus(inputs, out_dir, quorlen.Config(4, 2, 2))
    assert not out.exists()


@pytest.mark.parametrize("jobs", [1, 2])
def test_run_corpus_takes_the_modules_own_configuration(small_corpus, tmp_path, jobs):
    import _quorlen_core as core

    by_module = quorlen.run_corpus([small_corpus], tmp_path / "module", core.WSTConfig(4, 2, 2), jobs=jobs)
    by_config = quorlen.run_corpus([small_corpus], tmp_path / "config", quorlen.Config(4, 2, 2), jobs=jobs)
    assert (by_module.written, by_module.errors) == (by_config.written, by_config.errors) == (3, [])
    for name in ("c0.wav.npy", "c1.wav.npy", "c2.wav.npy"):
        assert (tmp_path / "module" / name).read_bytes() == (tmp_path / "config" / name).read_bytes()
    assert [r["config"] for r in manifest_lines(tmp_path / "module")] == [{"J": 4, "Q": 2, "depth": 2}] * 3


def test_without_soundfile_the_run_stops_up_front_with_one_line(small_corpus, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.mkdir()
    (blocker / "soundfile.py").write_text("raise ImportError('soundfile is not installed here')\n")
    out = tmp_path / "out"
    proc = run_quorlen(
        "fingerprint", small_corpus, "--out", out, *QUICK, env={**os.environ, "PYTHONPATH": str(blocker)}
    )
    assert (proc.returncode, proc.stderr) == (
        2,
        "quorlen: reading audio files needs soundfile: pip install 'quorlen-core[audio]'\n",
    )
    assert not out.exists()


def _run_summary(proc):
    return json.loads(proc.stdout.splitlines()[-1])["summary"]


def test_the_output_of_an_earlier_version_of_a_file_that_now_fails_is_named_and_removed_only_when_asked(
    small_corpus, tmp_path
):
    out = tmp_path / "out"
    run = ("fingerprint", small_corpus, "--out", out, *QUICK, "--jobs", "1", "--json")
    assert run_quorlen(*run).returncode == 0
    (small_corpus / "c1.wav").write_text("junk\n")  # a copy that went wrong
    kept = out / "c1.wav.npy"
    error = f"{small_corpus / 'c1.wav'}: not audio (format not recognised)"
    # Told twice: the second time the manifest's latest line for it is the failure.
    for _ in range(2):
        proc = run_quorlen(*run)
        assert proc.returncode == 1, proc.stderr
        line = f"{error}; an output of an earlier version remains: {kept} (--remove-stale removes it)"
        assert f"error: {line}\n" in proc.stderr
        assert "1 stale (outputs of earlier versions of failed files)" in proc.stderr
        assert (_run_summary(proc)["errors"], _run_summary(proc)["stale"]) == ([line], [str(kept)])
        assert kept.is_file()
    proc = run_quorlen(*run, "--remove-stale")
    assert proc.returncode == 1, proc.stderr
    assert f"error: {error}; the output of an earlier version, {kept}, was removed\n" in proc.stderr
    assert _run_summary(proc)["stale"] == [] and not kept.exists()
    assert sorted(name for name in os.listdir(out) if name.endswith(".npy")) == ["c0.wav.npy", "c2.wav.npy"]
    proc = run_quorlen(*run, "--remove-stale")
    assert (_run_summary(proc)["errors"], _run_summary(proc)["stale"]) == ([error], [])


def test_a_file_the_runs_did_not_make_is_never_stale(small_corpus, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "bad.wav.npy").write_bytes(b"the user's own")
    (small_corpus / "bad.wav").write_text("junk\n")
    proc = run_quorlen("fingerprint", small_corpus, "--out", out, *QUICK, "--remove-stale", "--json")
    assert proc.returncode == 1
    assert _run_summary(proc)["stale"] == []
    assert "earlier version" not in proc.stderr
    assert (out / "bad.wav.npy").read_bytes() == b"the user's own"


# Input names whose outputs (name + ".npy") fit in 255 bytes, and one whose
# output cannot: the temporary's name is cut to fit in bytes, not characters.
@pytest.mark.parametrize(
    "stem, output_bytes",
    [
        pytest.param("日" * 75, 233, id="233-byte output of 3-byte characters"),
        pytest.param("日" * 80, 248, id="248-byte output of 3-byte characters"),
        pytest.param("é" * 120, 248, id="248-byte output of 2-byte characters"),
        pytest.param("a" * 234, 242, id="242-byte ASCII output"),
        pytest.param("🎵" * 62, 256, id="256-byte output of 4-byte characters"),
        pytest.param("a" * 247, 255, id="255-byte ASCII output"),
        pytest.param("a" * 248, 256, id="256-byte ASCII output"),
    ],
)
def test_long_names_are_written_when_their_output_name_fits(tmp_path, stem, output_bytes):
    folder = tmp_path / "in"
    path, _ = write_clip(folder, Clip(stem + ".wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    assert len(os.fsencode(path.name + ".npy")) == output_bytes
    out = tmp_path / "out"
    proc = run_quorlen("fingerprint", folder, "--out", out, *QUICK, "--quiet")
    made = [name for name in os.listdir(out) if name != ".quorlen.lock"]
    if output_bytes <= 255:
        assert (proc.returncode, proc.stderr) == (0, "")
        assert sorted(made) == sorted([path.name + ".npy", "manifest.jsonl"])
    else:
        assert proc.returncode == 1
        assert proc.stderr == (
            f"error: {path}: cannot write {out / (path.name + '.npy')} "
            f"(the output name is {output_bytes} bytes, more than this file system takes)\n"
        )
        assert made == ["manifest.jsonl"]  # and no temporary left behind


@pytest.mark.parametrize(
    "args, message",
    [
        (["fingerprint", "x.wav", "--out", ""], "quorlen fingerprint: --out: an empty path names no folder"),
        (["plot", "x.wav", "--out", ""], "quorlen plot: --out: an empty path names no picture"),
        (
            ["fingerprint", "x.wav", "--out", "o", "--sample-rate", "1099511627776"],
            (
                "quorlen fingerprint: argument --sample-rate: must be a positive number of Hz, at most 2147483647, "
                "not 1099511627776"
            ),
        ),
    ],
)
def test_usage_errors_name_the_option_and_its_range(tmp_path, args, message):
    proc = run_quorlen(*args, cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (2, f"{message} (see {message.split(':')[0]} --help)\n")
    assert os.listdir(tmp_path) == []


def _bad_corpus(folder):
    """Good and bad files spread through the inputs, so that the failures finish in any order."""
    for i in range(8):
        path = folder / f"set{i % 2}" / f"f{i}.wav"
        if i % 3 == 0:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("junk")
        else:
            write_clip(folder, Clip(f"set{i % 2}/f{i}.wav", 8000, 1, 0.2 + 0.1 * (i % 4), "WAV", "FLOAT"), seed=i)
    return ["in/set1", "in/set0/f0.wav", "in/set0", "in/missing.wav"]


def test_errors_name_paths_as_given_in_the_order_of_the_inputs(tmp_path):
    inputs = _bad_corpus(tmp_path / "in")
    expected = [
        "in/missing.wav: unreadable (no such file)",
        "in/set1/f3.wav: not audio (format not recognised)",
        "in/set0/f0.wav: not audio (format not recognised)",
        "in/set0/f6.wav: not audio (format not recognised)",
    ]
    for jobs in ("1", "4"):
        proc = run_quorlen(
            "fingerprint", *inputs, "--out", f"out{jobs}", *QUICK, "--jobs", jobs, "--json", cwd=tmp_path
        )
        assert proc.returncode == 1, proc.stderr
        assert _run_summary(proc)["errors"] == expected


@pytest.fixture(scope="module")
def two_workers(tmp_path_factory):
    """The address of a scheduler with two workers, each in a folder of its own."""
    from dask_processes import Processes, start_scheduler_and_workers

    base = tmp_path_factory.mktemp("cluster")
    processes = Processes()
    try:
        address, _, _ = start_scheduler_and_workers(processes, base, 2)
        yield address
    finally:
        processes.close()


def test_on_dask_the_errors_are_the_same_lines_as_here(tmp_path, two_workers):
    pytest.importorskip("distributed")
    inputs = _bad_corpus(tmp_path / "in")
    here = run_quorlen("fingerprint", *inputs, "--out", "here", *QUICK, "--json", cwd=tmp_path)
    there = run_quorlen(
        "fingerprint", *inputs, "--out", "there", *QUICK, "--json", "--scheduler", two_workers, cwd=tmp_path
    )
    assert (here.returncode, there.returncode) == (1, 1), there.stderr
    assert _run_summary(there)["errors"] == _run_summary(here)["errors"]
    paths = sorted(line["path"] for line in manifest_lines(tmp_path / "there"))
    assert paths == sorted(line["path"] for line in manifest_lines(tmp_path / "here"))


def test_errors_keep_the_order_of_the_inputs_when_files_finish_in_another(tmp_path, monkeypatch):
    import quorlen.runs.corpus

    def last_first(todo, out, config, workers, work, say):
        return (work(task, out, config) for task in reversed(todo))

    monkeypatch.setattr(quorlen.runs.corpus, "run_in_processes", last_first)
    monkeypatch.chdir(tmp_path)
    inputs = _bad_corpus(tmp_path / "in")
    summary = quorlen.run_corpus(inputs, "out", quorlen.Config(4, 2, 2), jobs=2)
    assert summary.errors == [
        "in/missing.wav: unreadable (no such file)",
        "in/set1/f3.wav: not audio (format not recognised)",
        "in/set0/f0.wav: not audio (format not recognised)",
        "in/set0/f6.wav: not audio (format not recognised)",
    ]


def test_a_removed_lock_file_lets_no_second_run_in_and_the_first_says_so(tmp_path):
    import signal
    import time

    folder = tmp_path / "in"
    # Seconds of work at this depth: the run is well inside it when it is stopped.
    write_clip(folder, Clip("long.wav", 8000, 1, 0.25, "WAV", "FLOAT"))
    out = tmp_path / "out"
    slow = ("--J", "2", "--Q", "1", "--depth", "200000", "--jobs", "1", "--quiet")
    first = subprocess.Popen(
        quorlen_command() + ["fingerprint", str(folder), "--out", str(out), *slow],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    lock = out / ".quorlen.lock"
    try:
        deadline = time.monotonic() + 120  # a hang guard; the event waited for is the holder's id in the lock
        while not (lock.exists() and lock.read_text().strip() == str(first.pid)):
            assert first.poll() is None and time.monotonic() < deadline, "the first run ended before it held the lock"
            time.sleep(0.01)
        first.send_signal(signal.SIGSTOP)  # it keeps its locks, and cannot finish meanwhile
        lock.unlink()
        second = run_quorlen("fingerprint", folder, "--out", out, *QUICK)
        first.send_signal(signal.SIGCONT)
        _, first_err = first.communicate(timeout=300)
    finally:
        first.kill()
        first.wait()
    assert (second.returncode, second.stderr) == (2, f"quorlen: {out}/ is in use by another run (pid unknown)\n")
    assert first.returncode == 0, first_err
    assert first_err == (
        f"warning: the lock file {lock} was removed or replaced during the run; "
        "the lock on the folder itself kept other runs out\n"
    )
    assert [line["status"] for line in manifest_lines(out)] == ["ok"]


@pytest.mark.parametrize("clip", [STATED_LENGTH_CLIPS[0], STATED_LENGTH_CLIPS[10]], ids=lambda clip: clip.relative)
def test_a_file_cut_short_on_a_store_is_corrupt_too(tmp_path, clip):
    fsspec = pytest.importorskip("fsspec")
    whole, _ = write_clip(tmp_path, clip)
    promised = soundfile.info(str(whole)).frames
    url = f"memory://cut-short/{clip.relative}"
    with fsspec.open(url, "wb") as stored:
        stored.write(whole.read_bytes()[: whole.stat().st_size // 2])
    local = tmp_path / ("local_" + clip.relative)
    local.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    causes = []
    for path in (url, local):
        with pytest.raises(quorlen.AudioFileError) as raised:
            quorlen.read_audio(path)
        causes.append(raised.value.cause)
    assert causes[0] == causes[1]
    assert re.fullmatch(rf"corrupt \(header promises {promised} frames, data holds \d+\)", causes[0])
