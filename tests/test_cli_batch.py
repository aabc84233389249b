"""The quorlen command as a batch job: signals, orphans, the folder lock, resuming, clean-up, file modes.

The real command runs in a subprocess. A large --depth makes a file slow
to fingerprint without making it big: the short clips take a tenth of a
second each, the long one a couple of seconds, so a signal sent once the
short ones are done lands while a worker is inside the long one.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import _quorlen_core as core
from audio_corpus import Clip, quorlen_command, restore_sigint, run_quorlen, write_clip
from process_tree import descendants, still_running

SLOW = ("--J", "2", "--Q", "1", "--depth", "200000")
SHORT_CLIPS = [Clip(f"short{i}.wav", 8000, 1, 0.002, "WAV", "FLOAT") for i in range(6)]
# Sorted last: the others finish first. About 1 s of work on a fast core,
# twenty times what the short ones take together.
LONG_CLIP = Clip("zz_long.wav", 8000, 1, 0.5, "WAV", "FLOAT")
QUICK = ("--J", "4", "--Q", "2", "--depth", "2")


def temporaries(folder):
    return [
        os.path.join(here, name)
        for here, _, names in os.walk(folder)
        for name in names
        if name.startswith(".quorlen-tmp-")
    ]


def manifest_lines(out):
    try:
        with open(os.path.join(out, "manifest.jsonl")) as lines:
            return [json.loads(line) for line in lines if line.strip()]
    except FileNotFoundError:
        return []


# A guard against a run that hangs, not a speed test: under the sanitizers on a
# loaded machine the six short clips alone have taken more than 30 s.
def wait_until(condition, what, timeout=120.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


@pytest.fixture(scope="module")
def slow_corpus(tmp_path_factory):
    """Six short clips and one long one, with the fingerprint each must get (by output name)."""
    folder = tmp_path_factory.mktemp("slow") / "in"
    expected = {}
    for seed, clip in enumerate(SHORT_CLIPS + [LONG_CLIP]):
        _, samples = write_clip(folder, clip, seed=seed)
        expected[clip.relative + ".npy"] = core.fingerprint(samples.T, core.WSTConfig(2, 1, 200000)).tobytes()
    return folder, expected


def slow_run(folder, out, jobs, own_group=False):
    command = quorlen_command() + ["fingerprint", str(folder), "--out", str(out), *SLOW, "--jobs", str(jobs), "--quiet"]
    return subprocess.Popen(
        command,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=restore_sigint,
        start_new_session=own_group,
    )


# "group": sent to the run's whole process group, as a terminal sends Ctrl-C
# and its hang-up; otherwise to the run's own process only, as kill(1) does.
@pytest.mark.parametrize(
    "signum, jobs, group, exit_code",
    [
        pytest.param(signal.SIGINT, 1, False, 130, id="Ctrl-C, no worker processes"),
        pytest.param(signal.SIGINT, 4, False, 130, id="SIGINT, 4 workers"),
        pytest.param(signal.SIGINT, 4, True, 130, id="Ctrl-C on a terminal, 4 workers"),
        pytest.param(signal.SIGTERM, 2, False, 143, id="SIGTERM"),
        pytest.param(signal.SIGHUP, 2, False, 129, id="SIGHUP"),
        pytest.param(signal.SIGHUP, 2, True, 129, id="the terminal hangs up"),
        pytest.param(signal.SIGKILL, 2, False, -signal.SIGKILL, id="SIGKILL of the parent alone"),
    ],
)
def test_a_signal_ends_the_run_and_the_next_run_completes_it(slow_corpus, tmp_path, signum, jobs, group, exit_code):
    folder, expected = slow_corpus
    out = tmp_path / "prints"
    run = slow_run(folder, out, jobs, own_group=group)
    try:
        # The long clip is the last file handed out: once the short ones are
        # done it is in a worker, and takes far longer than what follows.
        wait_until(lambda: len(manifest_lines(out)) == len(SHORT_CLIPS), "the short clips")
        family = descendants(run.pid)
        assert len(family) >= (0 if jobs == 1 else jobs)
        if group:
            os.killpg(run.pid, signum)
        else:
            run.send_signal(signum)
        # communicate() returns only once no process holds the run's standard
        # error open: an orphaned worker would keep it waiting for minutes.
        _, err = run.communicate(timeout=10)
    finally:
        run.kill()
        run.wait()
    assert run.returncode == exit_code, err
    if signum != signal.SIGKILL:
        # One line, and nothing from the helper processes dying before the run.
        assert err.endswith("finished files are kept, run the same command again to complete\n")
        assert err.count("\n") == 1, err
    wait_until(lambda: not still_running(family), "the workers to end", timeout=5)

    finished = {r["output"] for r in manifest_lines(out) if r["status"] == "ok"}
    assert finished == {c.relative + ".npy" for c in SHORT_CLIPS}
    # The file in flight was abandoned, not waited for and then thrown away.
    assert not (out / (LONG_CLIP.relative + ".npy")).exists()
    if signum != signal.SIGKILL:
        assert not temporaries(out)
    inodes = {name: os.stat(out / name).st_ino for name in finished}

    resumed = run_quorlen("fingerprint", folder, "--out", out, *SLOW, "--jobs", "2")
    assert resumed.returncode == 0, resumed.stderr
    assert f"1 written, {len(SHORT_CLIPS)} already done, 0 failed" in resumed.stderr
    assert not temporaries(out)
    for name, fingerprint in expected.items():
        assert np.load(out / name).tobytes() == fingerprint, name
    assert {name: os.stat(out / name).st_ino for name in finished} == inodes


def forkserver_of(pid):
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                if b"multiprocessing.forkserver" in cmdline.read():
                    return child
        except OSError:
            pass
    return None


def test_a_ctrl_c_while_the_workers_helper_starts_ends_the_run_in_one_line(slow_corpus, tmp_path):
    # The forkserver imports NumPy, soundfile and the module before it turns
    # a deaf ear to Ctrl-C; a Ctrl-C to the whole group in that time must
    # not kill it with a traceback of its own beside the run's line.
    folder, _ = slow_corpus
    run = slow_run(folder, tmp_path / "prints", 2, own_group=True)
    try:
        wait_until(lambda: forkserver_of(run.pid) is not None, "the forkserver")
        os.killpg(run.pid, signal.SIGINT)
        _, err = run.communicate(timeout=10)
    finally:
        run.kill()
        run.wait()
    assert run.returncode == 130, err
    assert err.endswith("finished files are kept, run the same command again to complete\n"), err
    assert err.count("\n") == 1, err


def maps_library(pid, name):
    try:
        with open(f"/proc/{pid}/maps") as maps:
            return name in maps.read()
    except OSError:
        return False


def test_a_ctrl_c_while_the_command_loads_ends_in_one_line(tmp_path):
    # The command's modules (NumPy, soundfile, the module) load before any
    # run starts: a Ctrl-C then must end in the command's own line, not in
    # a traceback. NumPy's core library appearing in the process's maps
    # means that loading is under way.
    folder = tmp_path / "in"
    write_clip(folder, SHORT_CLIPS[0])
    out = tmp_path / "prints"
    run = subprocess.Popen(
        quorlen_command() + ["fingerprint", str(folder), "--out", str(out), "--quiet"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=restore_sigint,
    )
    try:
        deadline = time.monotonic() + 60
        while not maps_library(run.pid, "_multiarray_umath"):
            assert run.poll() is None and time.monotonic() < deadline, "NumPy never loaded"
            time.sleep(0.001)
        run.send_signal(signal.SIGINT)
        _, err = run.communicate(timeout=10)
    finally:
        run.kill()
        run.wait()
    assert run.returncode == 130, err
    assert err == "quorlen: interrupted before the run started; nothing was written\n"
    assert not out.exists()


SECOND_SIGNAL_CHILD = """
import os, signal, sys, time
from quorlen.cli.stopping import Stopped, stop_on_signals

signal.signal(signal.SIGINT, signal.default_int_handler)
with stop_on_signals():
    try:
        os.kill(os.getpid(), signal.{first})
        time.sleep(30)
    except Stopped:
        print("cleaning up", flush=True)
        os.kill(os.getpid(), signal.{second})
        time.sleep(30)      # a clean-up that would take long
        print("the second signal was ignored", flush=True)
"""


@pytest.mark.parametrize(
    "first, second, exit_code", [("SIGINT", "SIGINT", 130), ("SIGTERM", "SIGINT", 130), ("SIGINT", "SIGHUP", 129)]
)
def test_a_second_signal_during_clean_up_ends_at_once(first, second, exit_code):
    child = subprocess.run(
        [sys.executable, "-c", SECOND_SIGNAL_CHILD.format(first=first, second=second)],
        capture_output=True,
        text=True,
        timeout=20,
    )
    assert child.stdout == "cleaning up\n"
    assert child.returncode == exit_code
    assert child.stderr == "quorlen: stopped again; exiting at once\n"


SWALLOWED_SIGNAL_CHILD = """
import gc, signal, sys, time
from quorlen.cli.stopping import Stopped, stop_on_signals

class SignalledWhileFinalized:
    def __del__(self):
        # The handler runs here, inside a finalizer, as it did in a
        # client's Future.__del__: Python cannot raise its exception.
        signal.raise_signal(signal.{signame})

signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    with stop_on_signals():
        {trigger}
        {after}
except Stopped as stop:
    print("stopped by", stop.signum == signal.{signame}, flush=True)
else:
    print("the signal was lost", flush=True)
"""


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize(
    "trigger, after",
    [
        # The block goes on long enough for the stop to be delivered again ...
        ("SignalledWhileFinalized()", "time.sleep(30)"),
        ("x = [SignalledWhileFinalized()]; x.append(x); del x; gc.collect()", "time.sleep(30)"),
        # ... or ends at once, before it could be.
        ("SignalledWhileFinalized()", "pass"),
    ],
    ids=["then-waits", "in-the-collector", "then-ends"],
)
def test_a_stop_raised_inside_a_finalizer_still_stops_the_run(signame, trigger, after):
    child = subprocess.run(
        [sys.executable, "-c", SWALLOWED_SIGNAL_CHILD.format(signame=signame, trigger=trigger, after=after)],
        capture_output=True,
        text=True,
        timeout=20,
    )
    assert (child.stdout, child.stderr, child.returncode) == ("stopped by True\n", "", 0)


def test_a_second_run_on_the_same_folder_is_refused_at_once(slow_corpus, tmp_path):
    folder, expected = slow_corpus
    out = tmp_path / "prints"
    first = slow_run(folder, out, 1)
    try:
        wait_until(lambda: manifest_lines(out), "the first run to start")
        second = run_quorlen("fingerprint", folder, "--out", f"{out}/", *SLOW, "--jobs", "2")
        assert first.poll() is None, "the second run waited for the first"
        assert second.returncode == 2
        assert second.stderr == f"quorlen: {out}/ is in use by another run (pid {first.pid})\n"
    finally:
        first.kill()
        first.wait()
    # The lock died with its holder: nothing stale is left to refuse the next run.
    third = run_quorlen("fingerprint", folder, "--out", out, *SLOW, "--jobs", "2", "--quiet")
    assert third.returncode == 0, third.stderr
    for name, fingerprint in expected.items():
        assert np.load(out / name).tobytes() == fingerprint, name


def test_an_output_made_from_another_source_is_not_taken_for_done(tmp_path):
    clip = Clip("x.wav", 8000, 1, 0.2, "WAV", "PCM_16")
    a, _ = write_clip(tmp_path / "A", clip, seed=1)
    b, b_samples = write_clip(tmp_path / "B", clip, seed=2)
    os.utime(b, ns=(os.stat(a).st_atime_ns, os.stat(a).st_mtime_ns))
    assert os.stat(a).st_size == os.stat(b).st_size and a.read_bytes() != b.read_bytes()
    out = tmp_path / "P"
    assert run_quorlen("fingerprint", tmp_path / "A", "--out", out, *QUICK).returncode == 0

    second = run_quorlen("fingerprint", tmp_path / "B", "--out", out, *QUICK)
    assert second.returncode == 0, second.stderr
    assert "1 written, 0 already done, 0 failed" in second.stderr
    assert f"warning: {out / 'x.wav.npy'} was made from {a}; it is overwritten with that of {b}\n" in second.stderr
    assert np.load(out / "x.wav.npy").tobytes() == core.fingerprint(b_samples.T, core.WSTConfig(4, 2, 2)).tobytes()
    last = manifest_lines(out)[-1]
    assert (last["source"], last["replaced"]) == (str(b), str(a))

    # Done now: the same source again is skipped, and nothing is reported replaced.
    third = run_quorlen("fingerprint", tmp_path / "B", "--out", out, *QUICK)
    assert "0 written, 1 already done" in third.stderr and "warning" not in third.stderr


@pytest.mark.parametrize(
    "garbage",
    [b"\xff\n", b'{"output": "a.wav.npy", "path": "\xe9"}\n', b'{"output": "a.wav.npy", "status": "ok\xe2\x82\n'],
    ids=["a lone byte", "a record with a Latin-1 byte", "a cut-off character"],
)
def test_a_manifest_line_that_is_not_utf8_is_skipped_with_one_warning(tmp_path, garbage):
    write_clip(tmp_path / "in", Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    out = tmp_path / "out"
    out.mkdir()
    (out / "manifest.jsonl").write_bytes(garbage + garbage)
    for expected in ("1 written, 0 already done", "0 written, 1 already done"):
        proc = run_quorlen("fingerprint", tmp_path / "in", "--out", out, *QUICK)
        assert proc.returncode == 0, proc.stderr
        assert expected in proc.stderr
        warnings = [line for line in proc.stderr.splitlines() if line.startswith("warning:")]
        assert warnings == [f"warning: {out / 'manifest.jsonl'}: 2 lines are not UTF-8 text; skipped"]


def test_clean_up_removes_only_the_temporaries_of_this_runs_outputs(tmp_path):
    """--out is the input folder itself, which holds files that only look like temporaries."""
    folder = tmp_path / "music"
    for clip in ("a.wav", "deep/b.wav", ".quorlen-tmp-keep.wav"):
        write_clip(folder, Clip(clip, 8000, 1, 0.2, "WAV", "PCM_16"))
    ours = [folder / ".quorlen-tmp-a.wav.npy.0123abcd.part", folder / "deep" / ".quorlen-tmp-b.wav.npy.deadbeef.part"]
    others = [
        folder / ".quorlen-tmp-c.wav.npy.0123abcd.part",  # an output this run does not make
        folder / ".quorlen-tmp-a.wav.npy.notatoken.part",
        folder / ".quorlen-tmp-a.wav.npy.0123abcd.part.bak",
        folder / "deep" / ".quorlen-tmp-a.wav.npy.0123abcd.part",
    ]  # beside another folder's output
    for path in ours + others:
        path.write_bytes(b"x")
    proc = run_quorlen("fingerprint", folder, "--out", folder, *QUICK)
    assert proc.returncode == 0, proc.stderr
    assert "3 written" in proc.stderr
    assert [p for p in ours if p.exists()] == []
    assert [p for p in others if not p.exists()] == []
    assert (folder / ".quorlen-tmp-keep.wav").stat().st_size > 44  # an input, whatever its name


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_outputs_get_the_mode_that_open_gives_under_the_umask(tmp_path, umask):
    write_clip(tmp_path / "in", Clip("deep/a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    out = tmp_path / "out"
    command = quorlen_command() + ["fingerprint", str(tmp_path / "in"), "--out", str(out), *QUICK]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=60, preexec_fn=lambda: os.umask(umask))
    assert proc.returncode == 0, proc.stderr
    for made in (out / "deep" / "a.wav.npy", out / "manifest.jsonl"):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o666 & ~umask, made


@pytest.mark.parametrize("runner", ["local processes", "Dask"])
def test_a_worker_killed_while_writing_leaves_no_temporary_in_a_run_that_succeeds(
    tmp_path, monkeypatch, request, runner
):
    import audio_corpus
    import quorlen.runs.cluster
    import quorlen.runs.corpus

    for i, name in enumerate(["a.wav", "crash.wav", "c.wav", "d.wav"]):
        write_clip(tmp_path / "in", Clip(name, 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    # Sent to the workers by reference: the runner's own work, with one death added.
    if runner == "Dask":
        monkeypatch.setattr(quorlen.runs.cluster, "process_on_worker", audio_corpus.die_once_while_writing)
        where = {"client": request.getfixturevalue("own_dask_client")}
    else:
        monkeypatch.setattr(quorlen.runs.corpus, "process_file", audio_corpus.die_once_while_writing)
        where = {"jobs": 2}
    summary = quorlen.run_corpus([tmp_path / "in"], tmp_path / "out", quorlen.Config(4, 2, 2), **where)
    assert (tmp_path / "in" / "crash.wav.died").exists(), "the worker did not die: the test tests nothing"
    assert summary.ok and summary.written == 4, summary.errors
    assert temporaries(tmp_path / "out") == []


def in_a_full_file_system(command, folder, size):
    """`command` with a tmpfs of `size` mounted on `folder`, in a mount namespace of its own."""
    unshare = shutil.which("unshare")
    if unshare is None or os.geteuid() != 0:
        pytest.skip("mounting a small file system needs unshare and root")
    script = 'mount -t tmpfs -o size="$1" quorlen-full "$2" || exit 97; shift 2; exec "$@"'
    proc = subprocess.run(
        [unshare, "--mount", "sh", "-c", script, "sh", size, str(folder), *command],
        capture_output=True,
        text=True,
        timeout=60,
    )
    if proc.returncode == 97 or proc.stderr.startswith("unshare:"):
        pytest.skip(f"no small file system can be mounted here: {proc.stderr.strip()}")
    return proc


def test_a_full_disk_is_named_as_such(tmp_path):
    path, _ = write_clip(tmp_path / "in", Clip("stereo.wav", 16000, 2, 1.0, "WAV", "PCM_16"))
    out = tmp_path / "out"
    out.mkdir()
    proc = in_a_full_file_system(
        quorlen_command() + ["fingerprint", str(path), "--out", str(out), *QUICK], out, "64k"
    )  # the output is 128 KB
    assert proc.returncode == 1, proc.stderr
    assert f"error: {path}: cannot write {out / 'stereo.wav.npy'} (no space left on device)\n" in proc.stderr


def test_a_manifest_that_cannot_be_written_is_named_as_the_manifest(tmp_path):
    write_clip(tmp_path / "in", Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    out = tmp_path / "out"
    out.mkdir()
    manifest = out / "manifest.jsonl"
    manifest.write_text("")
    manifest.chmod(0o444)
    proc = run_quorlen("fingerprint", tmp_path / "in", "--out", out, *QUICK)
    assert proc.returncode == 2
    assert proc.stderr == f"quorlen: cannot write the manifest {manifest} (permission denied)\n"
