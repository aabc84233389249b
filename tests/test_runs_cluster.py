"""The command on a Dask cluster started as users start one: `dask scheduler` and `dask worker`
processes of their own, each in a folder of its own, talking over loopback."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from audio_corpus import Clip, quorlen_command, write_clip
from dask_processes import (
    CONFIG,
    Processes,
    run_in,
    start_scheduler,
    start_scheduler_and_workers,
    start_worker,
    wait_for_workers,
)
from outputs import npy_files, wait_for_records

distributed = pytest.importorskip("distributed")


def quorlen_version():
    import quorlen

    return quorlen.__version__


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """(scheduler address, worker addresses, worker folders) of a scheduler and two workers."""
    base = tmp_path_factory.mktemp("cluster")
    processes = Processes()
    try:
        yield start_scheduler_and_workers(processes, base, 2)
    finally:
        processes.close()


@pytest.fixture
def caller(tmp_path):
    """A folder of the caller's own, holding audio/ with a few clips (one of them not audio)."""
    folder = tmp_path / "caller"
    for i in range(6):
        write_clip(folder / "audio", Clip(f"set{i % 2}/clip{i}.wav", 8000, 1 + i % 2, 0.3, "WAV", "FLOAT"), seed=i)
    (folder / "audio" / "set0" / "notes.wav").write_text("not audio")
    return folder


def test_relative_paths_reach_workers_that_run_in_other_folders(cluster, caller, tmp_path):
    address, _, worker_folders = cluster
    local = run_in(caller, "fingerprint", "audio", "--out", tmp_path / "local", *CONFIG, "--jobs", "1", "-q")
    assert local.returncode == 1, local.stderr

    proc = run_in(caller, "fingerprint", "audio/", "--out", "prints/", *CONFIG, "--scheduler", address, "-q")
    assert proc.returncode == 1, proc.stderr
    # Named as given, as a local run names it, though the workers were given absolute paths.
    assert proc.stderr.splitlines() == ["error: audio/set0/notes.wav: not audio (format not recognised)"]
    assert npy_files(caller / "prints") == npy_files(tmp_path / "local") and len(npy_files(tmp_path / "local")) == 6
    for folder in worker_folders:
        assert not npy_files(folder) and not os.path.exists(folder / "prints")
    records = [json.loads(line) for line in (caller / "prints" / "manifest.jsonl").read_text().splitlines()]
    assert all(r["path"].startswith("audio/") for r in records)
    # Each line names the version that made it: the workers' for their files.
    assert {r["quorlen_version"] for r in records} == {quorlen_version()}

    again = run_in(caller, "fingerprint", "audio/", "--out", "prints/", *CONFIG, "--scheduler", address)
    assert "0 written, 6 already done, 1 failed" in again.stderr


@pytest.fixture(scope="module")
def blind_cluster(tmp_path_factory):
    """A scheduler whose one worker sees an empty folder where everyone else sees `unseen`."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("a worker that sees other files than its caller needs a mount namespace: unshare, as root")
    base = tmp_path_factory.mktemp("blind")
    unseen = base / "unseen"
    unseen.mkdir()
    hide = [
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        f'mount -t tmpfs quorlen-test "{unseen}" && exec "$0" "$@"',
    ]
    probe = subprocess.run(hide + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot hide a folder in a mount namespace here: {probe.stderr.strip()}")
    processes = Processes()
    try:
        address = start_scheduler(processes, base / "scheduler")
        start_worker(processes, address, base / "worker", wrapper=hide)
        (worker,) = wait_for_workers(address, 1)
        yield address, worker, unseen
    finally:
        processes.close()


REFUSAL = (
    "quorlen: Dask worker {worker} does not see this machine's files ({miss}): local paths need a file system "
    "that every worker shares at the same paths; give URLs (s3://bucket/prefix/) instead"
)


@pytest.mark.parametrize("inputs_unseen, out_unseen", [(True, False), (False, True), (True, True)])
def test_a_run_whose_worker_cannot_see_its_paths_is_refused_before_any_work(
    blind_cluster, tmp_path, inputs_unseen, out_unseen
):
    address, worker, unseen = blind_cluster
    folder = (unseen if inputs_unseen else tmp_path) / f"audio-{out_unseen}"
    out = (unseen if out_unseen else tmp_path) / f"prints-{inputs_unseen}"
    write_clip(folder, Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    proc = run_in(tmp_path, "fingerprint", folder, "--out", out, *CONFIG, "--scheduler", address, "-q")
    assert proc.returncode == 2, proc.stderr
    # The output folder is looked for first; its token has a fresh name each run.
    miss = (
        re.escape(f"no {out}/.quorlen-visible-") + "[0-9a-f]{8} there"
        if out_unseen
        else re.escape(f"no {folder} there")
    )
    assert re.fullmatch(re.escape(REFUSAL.format(worker=worker, miss="@")).replace("@", miss) + "\n", proc.stderr)
    # The folder the check made for its token is gone again.
    assert not out.exists()


def test_a_folder_the_run_did_not_make_is_kept_when_the_run_is_refused(blind_cluster, tmp_path):
    address, _, unseen = blind_cluster
    out = unseen / "kept"
    (out / "older").mkdir(parents=True)
    write_clip(tmp_path / "audio", Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    proc = run_in(tmp_path, "fingerprint", "audio", "--out", out, *CONFIG, "--scheduler", address, "-q")
    assert proc.returncode == 2, proc.stderr
    assert sorted(os.listdir(out)) == ["older"]


@pytest.mark.parametrize(
    "inputs_unseen, out_unseen, cause",
    [
        (True, False, "unreadable (no such file on Dask worker {worker})"),
        (False, True, "cannot write (no output folder {out} on Dask worker {worker})"),
    ],
)
def test_a_worker_that_joined_after_the_check_names_itself_and_the_path_per_file(
    blind_cluster, tmp_path, inputs_unseen, out_unseen, cause
):
    from quorlen import Config
    from quorlen.runs.cluster import run_on_dask
    from quorlen.runs.tasks import FileTask

    address, worker, unseen = blind_cluster
    folder = (unseen if inputs_unseen else tmp_path) / f"audio-{out_unseen}"
    out = (unseen if out_unseen else tmp_path) / f"prints-{inputs_unseen}"
    out.mkdir()
    path, _ = write_clip(folder, Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    with distributed.Client(address, timeout=30, set_as_default=False) as client:
        (record,) = run_on_dask([FileTask(str(path), "a.wav.npy")], str(out), Config(5, 6, 2), client)
    assert record["status"] == "error"
    assert record["error"] == f"{path}: " + cause.format(worker=worker, out=out)
    assert not npy_files(out)


OTHER_VERSION = "0.0.1+other"


def another_version_of_quorlen(folder):
    """A folder that, put first on a worker's PYTHONPATH, makes it run this quorlen under another version:
    a copy of the package beside the metadata of another distribution."""
    import quorlen
    from quorlen.version import DISTRIBUTION

    shutil.copytree(os.path.dirname(quorlen.__file__), folder / "quorlen")
    info = folder / f"{DISTRIBUTION.replace('-', '_')}-{OTHER_VERSION}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {DISTRIBUTION}\nVersion: {OTHER_VERSION}\n")
    return {**os.environ, "PYTHONPATH": str(folder)}


@pytest.fixture(scope="module")
def mixed_cluster(tmp_path_factory):
    """(scheduler address, the address of its worker of another version) of a scheduler and two workers."""
    base = tmp_path_factory.mktemp("mixed")
    processes = Processes()
    try:
        address = start_scheduler(processes, base / "scheduler")
        start_worker(processes, address, base / "same")
        (same,) = wait_for_workers(address, 1)
        start_worker(processes, address, base / "other", env=another_version_of_quorlen(base / "environment"))
        (other,) = set(wait_for_workers(address, 2)) - {same}
        yield address, other
    finally:
        processes.close()


def test_a_worker_of_another_version_refuses_the_run_before_anything_is_made(mixed_cluster, caller):
    import quorlen

    address, other = mixed_cluster
    proc = run_in(caller, "fingerprint", "audio", "--out", "prints", *CONFIG, "--scheduler", address, "-q")
    assert proc.returncode == 2
    assert proc.stderr == (
        f"quorlen: Dask worker {other} runs quorlen {OTHER_VERSION}, this process {quorlen.__version__}: "
        "every worker must run the same version, or the outputs could differ from one file to the next\n"
    )
    assert not (caller / "prints").exists()


def test_a_worker_of_another_version_that_joined_after_the_check_stops_the_run(mixed_cluster, tmp_path):
    from quorlen import Config
    from quorlen.errors import WorkerRunsAnotherBuild
    from quorlen.runs.cluster import run_on_dask
    from quorlen.runs.tasks import FileTask

    address, other = mixed_cluster
    path, _ = write_clip(tmp_path / "audio", Clip("a.wav", 8000, 1, 0.2, "WAV", "PCM_16"))
    (tmp_path / "prints").mkdir()
    with distributed.Client(address, timeout=30, set_as_default=False) as client:
        # Sent to that worker alone, as to one that joined after the check.
        client.map = lambda *args, **kwargs: distributed.Client.map(client, *args, workers=[other], **kwargs)
        with pytest.raises(WorkerRunsAnotherBuild) as refused:
            list(run_on_dask([FileTask(str(path), "a.wav.npy")], str(tmp_path / "prints"), Config(5, 6, 2), client))
    assert (refused.value.worker, refused.value.theirs) == (other, OTHER_VERSION)
    assert not npy_files(tmp_path / "prints")


class AnsweringClient:
    """A client whose workers answer `run` as given."""

    def __init__(self, replies):
        self.replies = replies

    def run(self, function, on_error):
        return self.replies


@pytest.mark.parametrize(
    "reply, refused, said",
    [
        ({"compiled": ["avx2", "scalar"]}, None, "kernel sets compiled avx2, scalar, here {compiled}"),
        ({"libc_built": "glibc 2.17"}, None, "C library built against glibc 2.17, here {libc_built}"),
        ({"version": "9.9"}, "9.9", None),
        (ModuleNotFoundError("No module named 'quorlen.runs.worker_builds'"), "that cannot say its version", None),
    ],
    ids=["other-kernel-sets", "other-c-library", "other-version", "too-old-to-answer"],
)
def test_what_a_worker_of_another_build_gets(reply, refused, said):
    from quorlen.errors import WorkerRunsAnotherBuild
    from quorlen.runs.worker_builds import build_identity, check_worker_builds

    ours = build_identity()
    answer = {**ours, **reply} if isinstance(reply, dict) else reply
    lines = []
    client = AnsweringClient({"tcp://10.0.0.1:1": ours, "tcp://10.0.0.2:2": answer})
    if refused is None:
        check_worker_builds(client, lines.append)
        shown = {key: ", ".join(value) if isinstance(value, list) else value for key, value in ours.items()}
        line = f"quorlen: Dask worker tcp://10.0.0.2:2 runs another build of quorlen {ours['version']}"
        assert lines == [f"{line} ({said.format(**shown)})"]
    else:
        with pytest.raises(WorkerRunsAnotherBuild) as error:
            check_worker_builds(client, lines.append)
        assert (error.value.worker, lines) == ("tcp://10.0.0.2:2", [])
        assert error.value.theirs.startswith(refused)


@pytest.mark.parametrize(
    "sizes, threads, expected",
    [
        # Enough files for 4 groups per thread: groups of 3.
        ([10] * 24, 2, [3] * 8),
        # Too few files to group at all: one each.
        ([10] * 7, 2, [1] * 7),
        # A file of unknown size (gone), or larger than a group may hold, goes alone ...
        ([10, None, 10, 10, 10, 10, 10, 10], 1, [1, 1, 2, 2, 2]),
        ([10, "big", 10, 10, 10, 10, 10, 10], 1, [1, 1, 2, 2, 2]),
        # ... and a group ends where the next file would overflow its bytes.
        (["half", "half"] + [10] * 14, 1, [1, 4, 4, 4, 3]),
    ],
    ids=["small-files", "too-few", "unknown-size", "too-large", "by-bytes"],
)
def test_small_files_go_in_groups(tmp_path, monkeypatch, sizes, threads, expected):
    import quorlen.runs.cluster
    from quorlen.runs.tasks import FileTask

    monkeypatch.setattr(quorlen.runs.cluster, "GROUP_BYTES", 1000)
    tasks = []
    for i, size in enumerate(sizes):
        path = tmp_path / f"f{i}.wav"
        if size is not None:
            path.write_bytes(b"x" * {"big": 2000, "half": 600}.get(size, size))
        tasks.append(FileTask(str(path), f"f{i}.wav.npy"))
    groups = quorlen.runs.cluster.groups_of(tasks, threads)
    assert [len(group) for group in groups] == expected
    assert [task for group in groups for task in group] == tasks  # every file once, in order


@pytest.mark.parametrize(
    "names, work, workers, threads, failed",
    [
        # A group of small files whose worker dies at one of them: only that one fails.
        ([f"clip{i:02d}.wav" for i in range(23)] + ["poison.wav"], "die_on_poison", 2, 1, ["poison.wav"]),
        # One worker with two files in it when it dies once, which Dask blames on both: both are made.
        (["innocent.wav", "poison.wav"], "die_once_beside_another_file", 1, 2, []),
    ],
    ids=["a-group-with-a-file-that-kills", "a-death-that-blames-a-bystander"],
)
def test_only_a_file_that_kills_its_worker_fails(tmp_path, monkeypatch, names, work, workers, threads, failed):
    import dask

    import audio_corpus
    import quorlen
    import quorlen.runs.cluster

    for i, name in enumerate(sorted(names)):
        write_clip(tmp_path / "in", Clip(name, 8000, 1, 0.05, "WAV", "PCM_16"), seed=i)
    monkeypatch.setattr(quorlen.runs.cluster, "process_on_worker", getattr(audio_corpus, work))
    # No second chance from Dask itself for a task whose worker died.
    with (
        dask.config.set({"distributed.scheduler.allowed-failures": 0}),
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=threads,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        summary = quorlen.run_corpus([tmp_path / "in"], tmp_path / "out", quorlen.Config(4, 2, 2), client=client)
    assert (tmp_path / "in" / "poison.died").exists(), "no worker died: the test tests nothing"
    assert (summary.written, summary.failed) == (len(names) - len(failed), len(failed)), summary.errors
    assert [error.split(": ")[0] for error in summary.errors] == [str(tmp_path / "in" / name) for name in failed]
    assert all(": the worker failed (KilledWorker" in error for error in summary.errors), summary.errors


@pytest.fixture(scope="module")
def empty_scheduler(tmp_path_factory):
    processes = Processes()
    try:
        yield start_scheduler(processes, tmp_path_factory.mktemp("empty"))
    finally:
        processes.close()


def test_a_cluster_without_workers_is_given_up_after_the_worker_timeout(empty_scheduler, tmp_path):
    # A run that waited for ever would end in run_in's own timeout.
    proc = run_in(
        tmp_path,
        "fingerprint",
        "audio",
        "--out",
        "prints",
        "--scheduler",
        empty_scheduler,
        "--worker-timeout",
        "1.5",
        timeout=30,
    )
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert lines[0].startswith(f"quorlen: waiting for a Dask worker to join the scheduler at {empty_scheduler}")
    assert lines[-1] == f"quorlen: no Dask worker joined the scheduler at {empty_scheduler} within 1.5 s"
    assert not (tmp_path / "prints").exists()


@pytest.fixture
def silent_listener():
    """A loopback port that takes connections and never says a word: not a Dask scheduler."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"


@pytest.mark.parametrize("listening", [False, True], ids=["closed port", "silent listener"])
def test_an_unreachable_scheduler_is_named_before_anything_is_made(tmp_path, request, listening):
    # Nothing listens on the first port; only root could bind it.
    address = request.getfixturevalue("silent_listener") if listening else "tcp://127.0.0.1:1"
    proc = run_in(
        tmp_path,
        "fingerprint",
        "audio",
        "--out",
        "prints",
        "--scheduler",
        address,
        "--connect-timeout",
        "1",
        timeout=30,
    )
    assert (proc.returncode, proc.stderr) == (2, f"quorlen: cannot reach the Dask scheduler at {address} within 1 s\n")
    assert not (tmp_path / "prints").exists()


def test_a_cluster_that_loses_its_last_worker_is_given_up_after_the_worker_timeout(tmp_path):
    for i in range(6):
        write_clip(tmp_path / "audio", Clip(f"long{i:02d}.wav", 16000, 1, 10.0, "WAV", "FLOAT"), seed=i)
    processes = Processes()
    try:
        address = start_scheduler(processes, tmp_path / "scheduler")
        # No nanny: one that restarted the killed worker would keep the cluster whole.
        worker = start_worker(processes, address, tmp_path / "worker", options=["--no-nanny"])
        wait_for_workers(address, 1)
        run = subprocess.Popen(
            quorlen_command()
            + [
                "fingerprint",
                "audio",
                "--out",
                "prints",
                *CONFIG,
                "--scheduler",
                address,
                "--worker-timeout",
                "1",
                "-q",
            ],
            cwd=tmp_path,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            manifest = tmp_path / "prints" / "manifest.jsonl"
            wait_for_records(run, manifest, 1, "its worker was killed")
            worker.kill()
            # A run that waited for ever would end here, in the timeout.
            _, stderr = run.communicate(timeout=30)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    finally:
        processes.close()
    assert run.returncode == 2, stderr
    assert stderr.splitlines()[-1] == f"quorlen: no Dask worker joined the scheduler at {address} within 1 s"
    done = [json.loads(line) for line in manifest.read_text().splitlines()]
    assert 1 <= len(done) < 6 and all(r["status"] == "ok" for r in done)
    # Finished files keep their outputs; the worker may have written one
    # more whose record it could not send, which the next run does again.
    assert {r["output"] for r in done} <= set(npy_files(tmp_path / "prints"))


@pytest.mark.parametrize(
    "given, expected",
    [
        ("music", "real/music"),  # a linked folder is resolved
        ("music/", "real/music"),
        ("music/../music/a.wav", "real/music/a.wav"),
        ("song.wav", "song.wav"),  # a linked file keeps its own name, and with it its output's
        ("missing.wav", "missing.wav"),
        (".", ""),
    ],
)
def test_paths_sent_to_workers_are_absolute_and_resolved(tmp_path, monkeypatch, given, expected):
    from quorlen.runs.cluster import absolute

    (tmp_path / "real" / "music").mkdir(parents=True)
    (tmp_path / "real" / "music" / "a.wav").write_bytes(b"")
    (tmp_path / "music").symlink_to(tmp_path / "real" / "music")
    (tmp_path / "song.wav").symlink_to(tmp_path / "real" / "music" / "a.wav")
    monkeypatch.chdir(tmp_path)
    assert absolute(given) == os.path.join(os.path.realpath(tmp_path), expected).rstrip("/")


def test_a_scheduler_that_dies_mid_run_ends_it_in_one_line_of_its_own_and_the_rerun_completes(tmp_path):
    for i in range(6):
        write_clip(tmp_path / "audio", Clip(f"long{i:02d}.wav", 16000, 1, 10.0, "WAV", "FLOAT"), seed=i)
    manifest = tmp_path / "prints" / "manifest.jsonl"
    processes = Processes()
    try:
        address = start_scheduler(processes, tmp_path / "scheduler")
        scheduler = processes._running[-1]
        start_worker(processes, address, tmp_path / "worker", options=["--no-nanny"])
        wait_for_workers(address, 1)
        run = subprocess.Popen(
            quorlen_command() + ["fingerprint", "audio", "--out", "prints", *CONFIG, "--scheduler", address, "-q"],
            cwd=tmp_path,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            wait_for_records(run, manifest, 1, "its scheduler was killed")
            os.killpg(scheduler.pid, signal.SIGKILL)
            _, stderr = run.communicate(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    finally:
        processes.close()
    assert run.returncode == 3, stderr
    assert stderr == (
        f"quorlen: the Dask scheduler at {address} went away during the run; finished files are kept, "
        "run the same command again to complete\n"
    )
    done = [json.loads(line) for line in manifest.read_text().splitlines()]
    assert 1 <= len(done) < 6 and all(r["status"] == "ok" for r in done)
    assert {r["output"] for r in done} <= set(npy_files(tmp_path / "prints"))
    processes = Processes()
    try:
        address = start_scheduler(processes, tmp_path / "scheduler-again")
        start_worker(processes, address, tmp_path / "worker-again")
        wait_for_workers(address, 1)
        again = run_in(tmp_path, "fingerprint", "audio", "--out", "prints", *CONFIG, "--scheduler", address)
    finally:
        processes.close()
    assert again.returncode == 0, again.stderr
    assert f"{6 - len(done)} written, {len(done)} already done, 0 failed" in again.stderr
    assert len(npy_files(tmp_path / "prints")) == 6


@pytest.fixture(scope="module")
def steady_cluster(tmp_path_factory):
    folder = tmp_path_factory.mktemp("steady-cluster")
    processes = Processes()
    try:
        address, _, _ = start_scheduler_and_workers(processes, folder, 1)
        yield address
    finally:
        processes.close()


def test_a_cluster_run_writes_each_record_as_it_hands_it_over(tmp_path, monkeypatch):
    import quorlen

    # Inputs named relative to the caller's folder, which the lines give as
    # such, and an output made before from another file, which its line names.
    for i in range(12):
        write_clip(tmp_path / "a", Clip(f"clip{i:02d}.wav", 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    write_clip(tmp_path / "b", Clip("clip00.wav", 8000, 1, 0.3, "WAV", "PCM_16"), seed=99)
    monkeypatch.chdir(tmp_path)
    config = quorlen.Config(5, 6, 2)
    assert quorlen.run_corpus(["b"], "prints", config, jobs=1).written == 1
    handed = []
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, dashboard_address="127.0.0.1:0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        summary = quorlen.run_corpus(["a"], "prints", config, client=client, on_record=handed.append)
    assert (summary.written, summary.failed) == (12, 0)
    assert (tmp_path / "prints" / "manifest.jsonl").read_text().splitlines()[1:] == [json.dumps(r) for r in handed]
    assert [r["path"] for r in handed] == [os.path.join("a", f"clip{i:02d}.wav") for i in range(12)]
    assert handed[0]["replaced"] == os.path.realpath(tmp_path / "b" / "clip00.wav")
    assert all("replaced" not in r for r in handed[1:])


# A run on a cluster of one worker thread that kills itself the moment its
# first file counts as done: it says how many lines the manifest held then.
KILLED_AT_FIRST_COUNT_CHILD = """
import os, signal, sys
import distributed, quorlen

def first_counted(record):
    with open(os.path.join(sys.argv[2], "manifest.jsonl"), "rb") as manifest:
        print(manifest.read().count(b"\\n"), flush=True)
    os.kill(os.getpid(), signal.SIGKILL)

if __name__ == "__main__":
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, dashboard_address="127.0.0.1:0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        quorlen.run_corpus([sys.argv[1]], sys.argv[2], quorlen.Config(5, 6, 2), client=client, on_record=first_counted)
"""


def test_a_group_of_files_is_on_disk_in_the_manifest_before_any_of_them_counts_and_a_kill_then_keeps_it(tmp_path):
    import sys

    import quorlen

    # 24 small files on one worker thread: four groups of six.
    for i in range(24):
        write_clip(tmp_path / "audio", Clip(f"clip{i:02d}.wav", 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    out = tmp_path / "prints"
    child = subprocess.run(
        [sys.executable, "-c", KILLED_AT_FIRST_COUNT_CHILD, str(tmp_path / "audio"), str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == -signal.SIGKILL, child.stderr
    # The whole group was written, and nothing of the next one.
    assert child.stdout == "6\n", child.stderr
    text = (out / "manifest.jsonl").read_text()
    assert text.endswith("\n")
    done = [json.loads(line) for line in text.splitlines()]
    assert [r["status"] for r in done] == ["ok"] * 6
    assert {r["output"] for r in done} <= set(npy_files(out))
    again = quorlen.run_corpus([tmp_path / "audio"], out, quorlen.Config(5, 6, 2), jobs=1)
    assert (again.written, again.already_done, again.failed) == (18, 6, 0)


STOPS = [("SIGTERM", 143, "stopped by SIGTERM"), ("SIGINT", 130, "interrupted"), ("SIGHUP", 129, "stopped by SIGHUP")]


@pytest.mark.parametrize("signame, returncode, why", STOPS, ids=[stop[0] for stop in STOPS])
def test_a_scheduler_run_stopped_by_a_signal_says_so_in_one_line_alone(
    steady_cluster, tmp_path, signame, returncode, why
):
    for i in range(8):
        write_clip(tmp_path / "audio", Clip(f"long{i:02d}.wav", 16000, 1, 10.0, "WAV", "FLOAT"), seed=i)
    manifest = tmp_path / "prints" / "manifest.jsonl"
    run = subprocess.Popen(
        quorlen_command() + ["fingerprint", "audio", "--out", "prints", *CONFIG, "--scheduler", steady_cluster, "-q"],
        cwd=tmp_path,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for_records(run, manifest, 1, "it was stopped")
        run.send_signal(getattr(signal, signame))
        _, stderr = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == returncode, stderr
    assert stderr == f"quorlen: {why}; finished files are kept, run the same command again to complete\n"


def test_a_scheduler_killed_while_the_run_waits_for_a_worker_ends_it_in_one_line(tmp_path):
    write_clip(tmp_path / "audio", Clip("a.wav", 16000, 1, 1.0, "WAV", "FLOAT"), seed=1)
    processes = Processes()
    try:
        address = start_scheduler(processes, tmp_path / "scheduler")
        scheduler = processes._running[-1]
        run = subprocess.Popen(
            quorlen_command() + ["fingerprint", "audio", "--out", "prints", *CONFIG, "--scheduler", address, "-q"],
            cwd=tmp_path,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            waiting = run.stderr.readline()  # the run says it waits before it waits
            assert waiting.startswith("quorlen: waiting for a Dask worker"), waiting
            os.killpg(scheduler.pid, signal.SIGKILL)
            _, stderr = run.communicate(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
    finally:
        processes.close()
    assert run.returncode == 3, stderr
    assert stderr == (
        f"quorlen: the Dask scheduler at {address} went away during the run; finished files are kept, "
        "run the same command again to complete\n"
    )
