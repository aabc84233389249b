"""The quorlen command end to end: outputs, manifest, bad files, exit codes, resuming."""

import hashlib
import os
import pathlib
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import _quorlen_core as core
from audio_corpus import GOOD_CLIPS, Clip, quorlen_command, run_quorlen, unlock, write_bad_files, write_clip
from bit_patterns import same_bits
from outputs import npy_files, read_manifest, wait_for_records

CONFIG = ("--J", "6", "--Q", "8", "--depth", "2")


ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def corpus(tmp_path):
    """A folder of good clips and broken files; yields (folder, samples by output, causes by path)."""
    folder = tmp_path / "music"
    samples = {}
    for clip in GOOD_CLIPS:
        _, data = write_clip(folder, clip)
        samples[clip.relative + ".npy"] = data
    (folder / "songs" / "cover.txt").write_text("not looked at: no audio extension")
    causes = write_bad_files(folder / "bad")
    yield folder, samples, causes
    unlock(tmp_path)


def test_folder_with_good_and_bad_files(corpus, tmp_path):
    folder, samples, causes = corpus
    out = tmp_path / "prints"
    proc = run_quorlen("fingerprint", folder, "--out", out, *CONFIG, "--jobs", "2")
    assert proc.returncode == 1, proc.stderr

    # Every good file written, bit for bit the module's fingerprint of its samples.
    assert sorted(npy_files(out)) == sorted(samples)
    for output, data in samples.items():
        written = np.load(out / output)
        assert same_bits(written, core.fingerprint(data.T, core.WSTConfig(6, 8, 2))), output

    # One error line per bad input, naming the file and the cause.
    errors = [line for line in proc.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == len(causes), proc.stderr
    for path, cause in causes.items():
        assert sum(line.startswith(f"error: {path}: {cause}") for line in errors) == 1, (path, errors)
    assert "Traceback" not in proc.stderr

    records = {r["path"]: r for r in read_manifest(out)}
    for output, data in samples.items():
        record = records[str(folder / output[: -len(".npy")])]
        assert record["status"] == "ok" and record["output"] == output
        assert (record["frames"], record["channels"]) == data.shape
        assert record["config"] == {"J": 6, "Q": 8, "depth": 2}
        assert record["sha256"] == hashlib.sha256(np.load(out / output).tobytes()).hexdigest()
    clip_rates = {c.relative + ".npy": c.rate for c in GOOD_CLIPS}
    assert {r["output"]: r["sample_rate"] for r in records.values() if r["status"] == "ok"} == clip_rates
    # Files that fail inside a folder's walk are in the manifest; a folder
    # that cannot be listed gives no file to record, only its error line.
    failed = {r["path"] for r in records.values() if r["status"] == "error"}
    assert failed == {str(p) for p, cause in causes.items() if not cause.startswith("unreadable folder")}


def test_outputs_and_manifest_do_not_depend_on_the_number_of_workers(tmp_path):
    folder = tmp_path / "music"
    clips = [Clip(f"set{i % 3}/clip{i}.wav", 8000 + 4000 * (i % 4), 1 + i % 2, 0.4, "WAV", "FLOAT") for i in range(10)]
    for i, clip in enumerate(clips):
        write_clip(folder, clip, seed=i)
    manifests = []
    for jobs in ("1", "2", "-1"):
        out = tmp_path / f"jobs{jobs}"
        proc = run_quorlen("fingerprint", folder, "--out", out, *CONFIG, "--jobs", jobs, "--quiet")
        assert proc.returncode == 0, proc.stderr
        assert sorted(npy_files(out)) == sorted(c.relative + ".npy" for c in clips)
        manifests.append(sorted(read_manifest(out), key=lambda r: r["output"]))
    for output in npy_files(tmp_path / "jobs1"):
        made = {(tmp_path / f"jobs{jobs}" / output).read_bytes() for jobs in ("1", "2", "-1")}
        assert len(made) == 1, output
    assert manifests[0] == manifests[1] == manifests[2]


def test_a_killed_run_is_completed_without_redoing_finished_files(tmp_path):
    folder = tmp_path / "music"
    count = 40
    for i in range(count):
        write_clip(folder, Clip(f"clip{i:02d}.flac", 16000, 2, 2.0, "FLAC", "PCM_16"), seed=i)
    out = tmp_path / "prints"
    command = quorlen_command() + ["fingerprint", str(folder), "--out", str(out), "--jobs", "1", "--quiet"]
    run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    manifest = out / "manifest.jsonl"
    wait_for_records(run, manifest, 5, "it could be killed")
    run.send_signal(signal.SIGKILL)
    run.wait()
    assert run.returncode == -signal.SIGKILL

    finished = {r["output"]: os.stat(out / r["output"]).st_ino for r in read_manifest(out)}
    assert 5 <= len(finished) < count
    # Whatever the kill interrupted, every output present is a whole array.
    for output in npy_files(out):
        assert np.load(out / output).shape == (2, 32000)

    proc = run_quorlen("fingerprint", folder, "--out", out, "--jobs", "2")
    assert proc.returncode == 0, proc.stderr
    assert f"{count - len(finished)} written, {len(finished)} already done, 0 failed" in proc.stderr
    assert sorted(npy_files(out)) == sorted(f"clip{i:02d}.flac.npy" for i in range(count))
    assert not [name for name in os.listdir(out) if name.startswith(".quorlen-tmp-")]
    for output, inode in finished.items():
        assert os.stat(out / output).st_ino == inode, f"{output} was written again"
    assert {r["output"] for r in read_manifest(out)} == set(npy_files(out))


def test_files_named_directly_keep_their_names(tmp_path):
    a, _ = write_clip(tmp_path / "here", Clip("a.wav", 8000, 1, 0.3, "WAV", "PCM_16"))
    b, _ = write_clip(tmp_path / "there" / "deep", Clip("b.ogg", 11025, 2, 0.3, "OGG", "VORBIS"))
    out = tmp_path / "prints"
    proc = run_quorlen("fingerprint", a, b, tmp_path / "missing.wav", "--out", out, "--quiet")
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"error: {tmp_path / 'missing.wav'}: unreadable (no such file)"
    assert sorted(npy_files(out)) == ["a.wav.npy", "b.ogg.npy"]
    assert np.load(out / "b.ogg.npy").shape == (2, 3307)


def test_changed_file_or_configuration_is_done_again(tmp_path):
    clip = Clip("a.wav", 8000, 1, 0.3, "WAV", "PCM_16")
    write_clip(tmp_path / "in", clip)
    out = tmp_path / "prints"
    assert run_quorlen("fingerprint", tmp_path / "in", "--out", out, "-q").returncode == 0
    first = (out / "a.wav.npy").read_bytes()
    other = run_quorlen("fingerprint", tmp_path / "in", "--out", out, "-q", *CONFIG)
    assert other.returncode == 0 and (out / "a.wav.npy").read_bytes() != first
    write_clip(tmp_path / "in", clip, seed=7)
    again = run_quorlen("fingerprint", tmp_path / "in", "--out", out, *CONFIG)
    assert "1 written, 0 already done" in again.stderr
    assert len(read_manifest(out)) == 3


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required"),
        (["fingerprint", "x.wav"], "the following arguments are required: --out"),
        (["fingerprint", "x.wav", "--out", "o", "--jobs", "0"], "--jobs: must be at least 1"),
        (
            ["fingerprint", "x.wav", "--out", "o", "--jobs", "-2"],
            "--jobs: must be at least 1, or -1 for every usable core",
        ),
        (["fingerprint", "x.wav", "--out", "o", "--jobs", "1.5"], "argument --jobs: must be a whole number"),
        (["fingerprint", "x.wav", "--out", "o", "--jobs", "many"], "argument --jobs: must be a whole number"),
        (["fingerprint", "x.wav", "--out", "o", "--J", "eight"], "argument --J/-J: invalid int value"),
        (["fingerprint", "x.wav", "--out", "o", "--Q", "0"], "J >= 1 and Q >= 1"),
        (
            ["fingerprint", "x.wav", "--out", "o", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:1"],
            "exclude each other",
        ),
        (["fingerprint", "x.wav", "--out", "out_is_a_file"], "exists and is not a folder"),
        (["fingerprint", "x.wav", "--out", "o", "--scheduler", ""], "the Dask scheduler address is empty"),
        (["fingerprint", "x.wav", "--out", "o", "--scheduler", " "], "the Dask scheduler address is empty"),
        (
            ["fingerprint", "x.wav", "--out", "o", "--scheduler", "nonsense://x"],
            "'nonsense://x' is not a Dask scheduler address",
        ),
        (
            ["fingerprint", "x.wav", "--out", "o", "--scheduler", "tcp://127.0.0.1"],
            "'tcp://127.0.0.1' is not a Dask scheduler address",
        ),
        (
            ["fingerprint", "x.wav", "--out", "o", "--scheduler", "tcp://127.0.0.1:1", "--connect-timeout", "0.3"],
            "cannot reach the Dask scheduler at tcp://127.0.0.1:1 within 0.3 s",
        ),
        (["fingerprint", "x.wav", "--out", "o", "--connect-timeout", "0"], "argument --connect-timeout: must be more"),
        (["fingerprint", "x.wav", "--out", "o", "--worker-timeout", "nan"], "argument --worker-timeout: must be more"),
        (
            ["fingerprint", "x.wav", "--out", "o", "--worker-timeout", "soon"],
            "argument --worker-timeout: must be a number of seconds",
        ),
        (["plot", "x.wav"], "the following arguments are required: --out"),
        (["fingerprint", "x.wav", "--out", "o", "--ext", ""], "argument --ext: not a file name extension: ''"),
        (["fingerprint", "x.wav", "--out", "o", "--ext", "flac,,wav"], "argument --ext: not a file name extension"),
        (["fingerprint", "x.wav", "--out", "o", "--sample-rate", "0"], "argument --sample-rate: must be a positive"),
        (["fingerprint", "x.wav", "--out", "o", "--sample-rate", "22.05k"], "argument --sample-rate: must be a whole"),
        (["fingerprint", "x.wav", "--out", "o", "--max-duration", "-3"], "argument --max-duration: must be a positive"),
        (
            ["fingerprint", "x.wav", "--out", "o", "--max-duration", "inf"],
            "argument --max-duration: must be a positive",
        ),
        (["plot", "x.wav", "--out", "o/p.xyz"], "--out o/p.xyz: the picture is written as PNG"),
        (["plot", "x.wav", "--out", "o"], "--out o: the picture is written as PNG"),
        (["plot", "x.wav", "--out", "pictures"], "--out pictures: is a folder"),
        (["transcode", "x.wav"], "invalid choice"),
    ],
)
def test_bad_usage_exits_with_2(tmp_path, args, message):
    (tmp_path / "out_is_a_file").write_text("")
    (tmp_path / "pictures").mkdir()
    proc = run_quorlen(*args, cwd=tmp_path)
    assert proc.returncode == 2
    assert message in proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr
    assert not (tmp_path / "o").exists()
    assert not os.listdir(tmp_path / "pictures")


def test_running_on_dask_without_distributed_says_which_extra_to_install(tmp_path):
    # As if distributed were not installed: importing it fails.
    code = (
        "import sys; sys.modules['distributed'] = None\n"
        "from quorlen.cli.command import main\n"
        "sys.exit(main(['fingerprint', 'x.wav', '--out', 'o', '--scheduler', 'tcp://127.0.0.1:8786']))"
    )
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (
        2,
        "quorlen: running on a Dask cluster needs distributed: pip install 'quorlen-core[dask]'\n",
    )
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize(
    "args, line",
    [
        (["fingerprint", "missing.wav", "--out", "o", "-q"], "error: missing.wav: unreadable (no such file)"),
        (["fingerprint", "missing/", "--out", "o", "-q"], "error: missing/: unreadable (no such file)"),
        (["plot", "missing.wav", "--out", "p.png"], "error: missing.wav: unreadable (no such file)"),
        (["plot", "a.wav", "--out", "missing/p.png"], "error: missing/p.png: cannot write (no such file)"),
    ],
)
def test_a_missing_path_reads_the_same_everywhere(tmp_path, args, line):
    pytest.importorskip("matplotlib")
    write_clip(tmp_path, Clip("a.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    proc = run_quorlen(*args, cwd=tmp_path, env={**os.environ, "MPLCONFIGDIR": str(tmp_path / "mpl")})
    assert (proc.returncode, proc.stderr) == (1, line + "\n")


def test_control_characters_in_file_names_are_escaped(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ["line\nbreak.wav", "escape\x1b[2J.wav", "tab\there.wav"]:
        (folder / name).write_text("not audio")
    (folder / os.fsdecode(b"latin1-\xe9.wav")).write_text("not audio")
    proc = run_quorlen("fingerprint", folder, "--out", tmp_path / "o", "-q")
    assert proc.returncode == 1
    assert sorted(proc.stderr.splitlines()) == sorted(
        f"error: {folder}/{shown}: not audio (format not recognised)"
        for shown in ["line\\nbreak.wav", "escape\\x1b[2J.wav", "tab\\there.wav", "latin1-\\xe9.wav"]
    )


def test_plain_progress_lines_when_not_a_terminal(tmp_path):
    for i in range(3):
        write_clip(tmp_path / "in", Clip(f"c{i}.wav", 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    proc = run_quorlen("fingerprint", tmp_path / "in", "--out", tmp_path / "o", "--jobs", "1")
    assert proc.returncode == 0
    assert "\r" not in proc.stderr  # no redrawn bar in a log
    assert proc.stderr.splitlines()[-1] == (
        f"quorlen: 3 written, 0 already done, 0 failed; manifest {tmp_path / 'o' / 'manifest.jsonl'}"
    )


def test_plot_draws_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    path, _ = write_clip(tmp_path, Clip("duet.flac", 16000, 2, 0.5, "FLAC", "PCM_16"))
    proc = run_quorlen(
        "plot",
        path,
        "--out",
        tmp_path / "duet.png",
        "--J",
        "4",
        "--Q",
        "4",
        env={**os.environ, "MPLCONFIGDIR": str(tmp_path / "mpl")},
    )
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "duet.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    (tmp_path / "bad.wav").write_text("text")
    proc = run_quorlen("plot", tmp_path / "bad.wav", "--out", tmp_path / "bad.png")
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"error: {tmp_path / 'bad.wav'}: not audio (format not recognised)"
    assert not (tmp_path / "bad.png").exists()


def readme_first_commands():
    """The README's first command-line block, and the lines it says a user sees."""
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## The command line", 1)[1]
    commands, shown = re.search(r"```sh\n(.*?)```.*?```text\n(.*?)```", section, flags=re.S).groups()
    return [line.split("  #", 1)[0].split() for line in commands.splitlines()], shown.splitlines()


def test_the_readmes_first_commands_make_what_the_next_ones_use(tmp_path):
    # On a fresh checkout: nothing but the example script, from a folder
    # with no music/ in it, and what each command prints is what it shows.
    commands, shown = readme_first_commands()
    assert commands[0][:2] == ["python3", "examples/make_example_audio.py"]
    said = []
    for words in commands:
        if words[0] == "python3":
            argv = [sys.executable, str(ROOT / words[1]), *words[2:]]
        else:
            assert words[0] == "quorlen", words
            argv = quorlen_command() + words[1:]
        proc = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, (words, proc.stderr)
        said += proc.stdout.splitlines() + proc.stderr.splitlines()
    assert said == shown
    assert np.load(tmp_path / "prints" / "example.flac.npy").shape == (2, 66150)
    assert (tmp_path / "example.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_jobs_help_gives_the_rule_in_the_docs_and_the_count_at_the_terminal():
    # The documentation is generated from build_parser() on the machine that
    # builds it; a count there would be that machine's, not the reader's.
    import quorlen.cli.command as cli
    from quorlen import usable_cores

    def jobs_help(text):
        return " ".join(text.split("\n  --jobs N", 1)[1].split("\n  --quiet", 1)[0].split())

    subcommand = cli.build_parser()._subparsers._group_actions[0].choices["fingerprint"]
    documented = jobs_help(subcommand.format_help())
    assert "capped by its container's CPU quota;" in documented
    assert "here" not in documented
    proc = run_quorlen("fingerprint", "--help")
    assert proc.returncode == 0, proc.stderr
    assert f"CPU quota, {usable_cores()} here;" in jobs_help(proc.stdout)
