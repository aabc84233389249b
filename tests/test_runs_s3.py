"""Corpus runs to and from object storage, end to end, over a real S3 server on 127.0.0.1 (moto's)."""

import inspect
import io
import json
import os
import signal
import subprocess
import threading
import time
import uuid

import numpy as np
import pytest

from audio_corpus import Clip, quorlen_command, write_clip
from http_server import http_server
from outputs import npy_files
from s3_server import ACCESS_KEY, BUCKET, SECRET_KEY, credentials_environment, free_port, running_s3_server
from store_gate import store_gate

s3fs = pytest.importorskip("s3fs")
soundfile = pytest.importorskip("soundfile")

import quorlen
import quorlen.runs.progress
import quorlen.runs.waits
from quorlen.runs import manifest_parts, store_lock
from quorlen.runs.manifest import StoreManifestWriter
from quorlen.store import urls

CONFIG = ("--J", "6", "--Q", "8", "--depth", "2")

CLIPS = [
    Clip("tone.wav", 8000, 1, 0.5, "WAV", "PCM_16"),
    Clip("songs/noise.wav", 22050, 2, 0.25, "WAV", "FLOAT"),
    Clip("songs/chord.flac", 16000, 1, 0.5, "FLAC", "PCM_16"),
    Clip("songs/deep/sweep.FLAC", 11025, 2, 0.5, "FLAC", "PCM_16"),
]


@pytest.fixture
def store(s3_server, monkeypatch):
    """A fresh prefix of its own on the server, with the made-up credentials in this process's environment."""
    for name, value in credentials_environment().items():
        monkeypatch.setenv(name, value)
    return Store(s3_server.endpoint, f"s3://{BUCKET}/{uuid.uuid4().hex}")


class Store:
    def __init__(self, endpoint, prefix):
        self.endpoint = endpoint
        self.prefix = prefix
        self.options = {"endpoint_url": endpoint}
        self.fs = s3fs.S3FileSystem(endpoint_url=endpoint, skip_instance_cache=True)

    def url(self, *parts):
        return urls.join(self.prefix, *parts)

    def upload_folder(self, folder, below):
        for here, _, names in os.walk(folder):
            for name in names:
                local = os.path.join(here, name)
                self.fs.put_file(local, urls.join(self.prefix, below, os.path.relpath(local, folder))[5:])
        return self.url(below) + "/"

    def keys(self, below):
        self.fs.invalidate_cache()
        base = self.url(below)[5:]
        return sorted(name[len(base) + 1 :] for name in self.fs.find(base))

    def read(self, below, key):
        return self.fs.cat_file(urls.join(self.url(below), key)[5:])


def store_environment():
    return {**os.environ, **credentials_environment()}


def run_cli(*args, env=None):
    # The timeout guards against a hang only; how fast a failure is, is measured by the benchmark.
    return subprocess.run(
        quorlen_command() + [str(a) for a in args],
        capture_output=True,
        text=True,
        timeout=120,
        env=store_environment() if env is None else env,
    )


@pytest.fixture
def music(tmp_path):
    """The clips in a local folder, beside a file that is not audio, and a local run's outputs of them."""
    folder = tmp_path / "music"
    for clip in CLIPS:
        write_clip(folder, clip)
    (folder / "songs" / "cover.txt").write_text("no audio extension")
    reference = tmp_path / "reference"
    proc = run_cli("fingerprint", folder, "--out", reference, *CONFIG, "--quiet")
    assert proc.returncode == 0, proc.stderr
    return folder, npy_files(reference)


def outputs_of(where, store, tmp_path):
    if where == "s3":
        return {key: store.read("prints", key) for key in store.keys("prints") if key.endswith(".npy")}
    folder = tmp_path / "prints"
    return npy_files(folder)


@pytest.mark.parametrize("inputs, out", [("s3", "s3"), ("s3", "local"), ("local", "s3")])
def test_a_run_over_s3_writes_what_a_local_run_writes_and_resumes(store, music, tmp_path, inputs, out):
    folder, expected = music
    source = store.upload_folder(folder, "music") if inputs == "s3" else folder
    target = store.url("prints") + "/" if out == "s3" else tmp_path / "prints"
    common = (source, "--out", target, *CONFIG, "--storage-option", f"endpoint_url={store.endpoint}")

    # Two runs, so that two manifest parts have to be merged: the WAV files
    # first, then everything, of which only the FLAC files are left to do.
    first = run_cli("fingerprint", *common, "--ext", "wav")
    assert first.returncode == 0, first.stderr
    assert "2 written, 0 already done, 0 failed, 3 ignored" in first.stderr
    second = run_cli("fingerprint", *common)
    assert second.returncode == 0, second.stderr
    assert "2 written, 2 already done, 0 failed, 1 ignored: not audio by extension" in second.stderr
    assert "Traceback" not in first.stderr + second.stderr

    assert outputs_of(out, store, tmp_path) == expected
    if out == "s3":
        parts = [key for key in store.keys("prints") if key.startswith("manifest/")]
        assert len(parts) == 2 and all(part.endswith(".jsonl") for part in parts)
        records = manifest_parts.read_manifest_parts(store.url("prints"), store.options)
        assert ".quorlen-lock" not in store.keys("prints")  # released at the end
    else:
        with open(tmp_path / "prints" / "manifest.jsonl") as lines:
            records = {r["output"]: r for r in map(json.loads, lines)}
    assert sorted(records) == sorted(expected)
    for record in records.values():
        assert record["status"] == "ok"
        if inputs == "s3":
            # The store's stamp stands in for the modification time.
            assert record["source"].startswith(store.prefix)
            assert record["source_etag"] and record["source_size"] > 0
            assert "source_mtime_ns" not in record
        else:
            assert "source_mtime_ns" in record and "source_etag" not in record


def test_a_changed_object_is_done_again(store, tmp_path):
    folder = tmp_path / "music"
    clip = Clip("tone.wav", 8000, 1, 0.5, "WAV", "PCM_16")
    write_clip(folder, clip, seed=1)
    source = store.upload_folder(folder, "music")
    common = (source, "--out", store.url("prints"), *CONFIG, "--storage-option", f"endpoint_url={store.endpoint}")
    assert run_cli("fingerprint", *common).returncode == 0
    # The same size, other samples: only the ETag tells.
    write_clip(folder, clip, seed=2)
    store.upload_folder(folder, "music")
    again = run_cli("fingerprint", *common)
    assert again.returncode == 0, again.stderr
    assert "1 written, 0 already done" in again.stderr


def test_single_objects_keep_their_names_and_a_plot_reads_one(store, music, tmp_path):
    folder, expected = music
    store.upload_folder(folder, "music")
    objects = [store.url("music", "tone.wav"), store.url("music", "songs", "chord.flac")]
    option = ("--storage-option", f"endpoint_url={store.endpoint}")
    proc = run_cli("fingerprint", *objects, "--out", tmp_path / "prints", *CONFIG, *option)
    assert proc.returncode == 0, proc.stderr
    assert outputs_of("local", store, tmp_path) == {
        "tone.wav.npy": expected["tone.wav.npy"],
        "chord.flac.npy": expected["songs/chord.flac.npy"],
    }
    picture = tmp_path / "tone.png"
    proc = run_cli("plot", objects[0], "--out", picture, *CONFIG, *option)
    assert proc.returncode == 0, proc.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("ranges", [True, False], ids=["ranges", "no-ranges"])
def test_files_over_http_are_single_inputs_done_again_once_changed(music, tmp_path, ranges):
    pytest.importorskip("aiohttp", reason="fsspec reads http:// through aiohttp")
    folder, expected = music
    out = tmp_path / "prints"
    with http_server(folder, ranges) as address:
        urls = [f"{address}/tone.wav", f"{address}/songs/chord.flac"]
        first = run_cli("fingerprint", *urls, "--out", out, *CONFIG)
        assert first.returncode == 0, first.stderr
        assert outputs_of("local", None, tmp_path) == {
            "tone.wav.npy": expected["tone.wav.npy"],
            "chord.flac.npy": expected["songs/chord.flac.npy"],
        }
        assert "0 written, 2 already done" in run_cli("fingerprint", *urls, "--out", out, *CONFIG).stderr
        # The server sends no ETag: its Last-Modified (to the second) stands in.
        later = os.stat(folder / "tone.wav").st_mtime + 5
        os.utime(folder / "tone.wav", (later, later))
        again = run_cli("fingerprint", *urls, "--out", out, *CONFIG)
    assert again.returncode == 0, again.stderr
    assert "1 written, 1 already done" in again.stderr


def _recorded(store):
    """The merged manifest, through a filesystem whose listings are never cached across calls."""
    return manifest_parts.read_manifest_parts(store.url("prints"), {**store.options, "skip_instance_cache": True})


def _outputs_written(store):
    return [key for key in store.keys("prints") if key.endswith(".npy")]


# How long a store's manifest part may go unwritten while records come in:
# its first rewrite comes with the first record after that.
_PART_SECONDS = inspect.signature(StoreManifestWriter).parameters["seconds"].default


def _reads_below(store, folder):
    below = store.url(folder)[len("s3://") :].partition("/")[2] + "/"
    return lambda request: request.method == "GET" and request.key.startswith(below)


def _stop_once_some_are_recorded(gate, reads):
    """Holds the run with several outputs written and at least one in the manifest's part on the store."""
    # Several outputs, so that the part written on the way out has lines to lose.
    gate.hold(lambda request, gate: reads(request) and gate.count("PUT", ".npy", 200) >= 3)
    gate.wait_for(lambda gate: gate.held)
    # The run is held inside a read: past the part's interval, the record of
    # the file being read writes the part. That interval is the code's own
    # clock, which no event of the store can stand in for.
    time.sleep(_PART_SECONDS)
    gate.hold(lambda request, gate: reads(request) and gate.count("PUT", ".jsonl", 200) >= 1)
    gate.release()
    gate.wait_for(lambda gate: gate.held and gate.count("PUT", ".jsonl", 200) >= 1)


def _stop_once_some_are_written(gate, reads):
    gate.hold(lambda request, gate: reads(request) and gate.count("PUT", ".npy", 200) >= 3)
    gate.wait_for(lambda gate: gate.held)


@pytest.mark.parametrize(
    "signum, stop_when",
    [
        # Killed outright: only what the manifest recorded counts as done.
        pytest.param(signal.SIGKILL, _stop_once_some_are_recorded, id="SIGKILL"),
        # Stopped: the part is written on the way out, with every output made.
        pytest.param(signal.SIGTERM, _stop_once_some_are_written, id="SIGTERM"),
    ],
)
def test_a_stopped_run_over_s3_is_completed_without_partial_objects_or_redone_files(store, tmp_path, signum, stop_when):
    folder = tmp_path / "music"
    count = 40
    for i in range(count):
        write_clip(folder, Clip(f"clip{i:02d}.flac", 16000, 2, 12.0, "FLAC", "PCM_16"), seed=i)
    source = store.upload_folder(folder, "music")
    with store_gate(store.endpoint) as gate:
        # The run reads and writes through the gate, which stops it where
        # the test says, however fast the machine is.
        command = ["fingerprint", source, "--out", store.url("prints"), "--jobs", "1", "--quiet"]
        command += ["--storage-option", f"endpoint_url={gate.endpoint}"]
        run = subprocess.Popen(
            quorlen_command() + command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=store_environment()
        )
        try:
            stop_when(gate, _reads_below(store, "music"))
        finally:
            run.send_signal(signum)
            _, stderr = run.communicate(timeout=60)
            gate.hold(None)
            gate.release()
        recorded = _recorded(store)
        written = _outputs_written(store)
        assert len(recorded) >= 1 and set(recorded) <= set(written) and len(written) < count, stderr
        # No partial object: every output under its final name is a whole array.
        for key in written:
            assert np.load(io.BytesIO(store.read("prints", key))).shape == (2, 192000)

        lock = store.url("prints", ".quorlen-lock")
        if signum == signal.SIGKILL:
            assert run.returncode == -signal.SIGKILL
            # The lock of a run killed outright stays; the refusal says which object to delete.
            refused = run_cli(*command)
            assert refused.returncode == 2
            assert refused.stderr.count("\n") == 1 and f"delete {lock}" in refused.stderr, refused.stderr
            store.fs.rm_file(lock[5:])
        else:
            assert run.returncode == 143, stderr
            # Nothing lost inside a read of the store, where the signal most often lands.
            assert stderr.decode().count("\n") == 1, stderr
            # Every output is recorded, but for one whose record the signal
            # overtook (between its upload and its line).
            assert len(written) - len(recorded) <= 1
            assert ".quorlen-lock" not in store.keys("prints")

        parts_before = {key for key in store.keys("prints") if key.startswith("manifest/")}
        again = run_cli(*[arg for arg in command if arg != "--quiet"])
        assert again.returncode == 0, again.stderr
        assert f"{count - len(recorded)} written, {len(recorded)} already done, 0 failed" in again.stderr
        new_parts = [key for key in store.keys("prints") if key.startswith("manifest/") and key not in parts_before]
        assert len(new_parts) == 1
        redone = {json.loads(line)["output"] for line in store.read("prints", new_parts[0]).decode().splitlines()}
        assert not redone & set(recorded), "finished files were done again"
        reference = tmp_path / "reference"
        assert run_cli("fingerprint", folder, "--out", reference, "--quiet").returncode == 0
        assert outputs_of("s3", store, tmp_path) == npy_files(reference)


def _bad_objects(folder):
    """Objects that cannot be fingerprinted, each with the cause the run must name."""
    whole, _ = write_clip(folder, Clip("whole.wav", 8000, 1, 0.1, "WAV", "PCM_16"))
    (folder / "truncated.wav").write_bytes(whole.read_bytes()[:30])
    whole.unlink()
    soundfile.write(folder / "zero_frames.wav", np.zeros((0, 1), np.float32), 8000, subtype="PCM_16")
    (folder / "notes.wav").write_text("this is not a sound file\n")
    return {
        "truncated.wav": "corrupt (",
        "zero_frames.wav": "empty (no audio frames)",
        "notes.wav": "not audio (format not recognised)",
    }


def test_bad_objects_are_reported_one_line_each_and_the_rest_is_done(store, tmp_path):
    folder = tmp_path / "music"
    causes = _bad_objects(folder)
    write_clip(folder, Clip("good.wav", 8000, 1, 0.5, "WAV", "PCM_16"))
    source = store.upload_folder(folder, "music")
    proc = run_cli(
        "fingerprint",
        source,
        "--out",
        store.url("prints"),
        *CONFIG,
        "--storage-option",
        f"endpoint_url={store.endpoint}",
    )
    assert proc.returncode == 1, proc.stderr
    errors = [line for line in proc.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == len(causes), proc.stderr
    for name, cause in causes.items():
        assert sum(line.startswith(f"error: {store.url('music', name)}: {cause}") for line in errors) == 1, errors
    assert "Traceback" not in proc.stderr
    assert [key for key in store.keys("prints") if key.endswith(".npy")] == ["good.wav.npy"]
    records = manifest_parts.read_manifest_parts(store.url("prints"), store.options)
    assert {name: r["status"] for name, r in records.items()} == {
        "good.wav.npy": "ok",
        **{name + ".npy": "error" for name in causes},
    }


def _user_denied(endpoint, denied):
    """Credentials of a user of the server allowed everything on S3 but the `denied` (action, resource) pairs.

    moto checks requests against IAM only once told to, from then on: the
    user is made first, and checking is switched on last.
    """
    boto3 = pytest.importorskip("boto3")
    made_up = {"aws_access_key_id": ACCESS_KEY, "aws_secret_access_key": SECRET_KEY, "region_name": "us-east-1"}
    iam = boto3.client("iam", endpoint_url=endpoint, **made_up)
    iam.create_user(UserName="reader")
    statements = [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]
    statements += [{"Effect": "Deny", "Action": action, "Resource": resource} for action, resource in denied]
    iam.put_user_policy(
        UserName="reader",
        PolicyName="all-but",
        PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": statements}),
    )
    key = iam.create_access_key(UserName="reader")["AccessKey"]
    import urllib.request

    switch_on = urllib.request.Request(
        f"{endpoint}/moto-api/reset-auth", data=b"0", method="POST", headers={"Content-Type": "text/plain"}
    )
    urllib.request.urlopen(switch_on, timeout=10).close()
    return key["AccessKeyId"], key["SecretAccessKey"]


@pytest.mark.parametrize(
    "denied, code, line",
    [
        pytest.param("s3:GetObject", 1, "error: s3://{prefix}/music/hidden.wav: unreadable (", id="an input"),
        pytest.param("s3:PutObject", 2, "quorlen: s3://{prefix}/prints: cannot write (", id="the output"),
    ],
)
def test_what_the_credentials_may_not_touch(tmp_path, monkeypatch, denied, code, line):
    for name, value in credentials_environment().items():
        monkeypatch.setenv(name, value)
    folder = tmp_path / "music"
    write_clip(folder, Clip("good.wav", 8000, 1, 0.5, "WAV", "PCM_16"))
    write_clip(folder, Clip("hidden.wav", 8000, 1, 0.5, "WAV", "PCM_16"))
    # A server of its own: checking credentials, once on, stays on.
    with running_s3_server() as server:
        store = Store(server.endpoint, f"s3://{BUCKET}/run")
        store.fs.mkdir(BUCKET)
        source = store.upload_folder(folder, "music")
        resource = {"s3:GetObject": "music/hidden.wav", "s3:PutObject": "prints/*"}[denied]
        key, secret = _user_denied(server.endpoint, [(denied, f"arn:aws:s3:::{BUCKET}/run/{resource}")])
        env = {**store_environment(), "AWS_ACCESS_KEY_ID": key, "AWS_SECRET_ACCESS_KEY": secret}
        out = store.url("prints")
        proc = run_cli(
            "fingerprint", source, "--out", out, *CONFIG, "--storage-option", f"endpoint_url={server.endpoint}", env=env
        )
    assert proc.returncode == code, proc.stderr
    expected = line.format(prefix=f"{BUCKET}/run")
    assert [text for text in proc.stderr.splitlines() if text.startswith(expected)], proc.stderr
    assert "Traceback" not in proc.stderr and secret not in proc.stderr


def _bad_endpoint():
    return f"http://127.0.0.1:{free_port()}"  # nothing listens there


@pytest.mark.parametrize(
    "case",
    [
        "input on a port that refuses",
        "output on a port that refuses",
        "input without credentials",
        "output without credentials",
        "output on a read-only scheme",
        "prefix locked by another run",
        "an option that is not KEY=VALUE",
    ],
)
def test_a_store_that_cannot_be_used_stops_the_run_before_any_work(store, music, tmp_path, case):
    folder, _ = music
    source = store.upload_folder(folder, "music")
    local_out = tmp_path / "prints"
    endpoint, env = store.endpoint, store_environment()
    # Given as options, not in the environment: no message may repeat them.
    secrets_given = ["--storage-option", f"key={ACCESS_KEY}", "--storage-option", f"secret={SECRET_KEY}"]
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        env.pop(name)
    inputs, out = [source], str(local_out)
    if case.startswith("input on"):
        endpoint = _bad_endpoint()
    elif case.startswith("output on a port"):
        # Local inputs, so that only the output's store is wrong.
        inputs, out, endpoint = [folder], store.url("prints"), _bad_endpoint()
    elif "without credentials" in case:
        secrets_given = []
        if case.startswith("output"):
            inputs, out = [folder], store.url("prints")
    elif "read-only" in case:
        out = "https://example.invalid/prints/"
    elif "KEY=VALUE" in case:
        secrets_given = ["--storage-option", SECRET_KEY]
    elif "locked" in case:
        out = store.url("prints")
        store_lock.acquire_lock(out, "20260101T000000000000Z-abcdef", store.options)
    proc = run_cli(
        "fingerprint",
        *inputs,
        "--out",
        out,
        *CONFIG,
        "--storage-option",
        f"endpoint_url={endpoint}",
        *secrets_given,
        env=env,
    )
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("quorlen: "), proc.stderr
    assert ACCESS_KEY not in proc.stderr and SECRET_KEY not in proc.stderr
    assert not local_out.exists()
    if out.startswith("s3://"):
        assert not [key for key in store.keys("prints") if key != ".quorlen-lock"]


def test_no_secret_given_as_an_option_reaches_a_message_or_the_manifest(store, tmp_path):
    folder = tmp_path / "music"
    _bad_objects(folder)
    write_clip(folder, Clip("good.wav", 8000, 1, 0.5, "WAV", "PCM_16"))
    source = store.upload_folder(folder, "music")
    env = store_environment()
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        env.pop(name)
    options = [f"endpoint_url={store.endpoint}", f"key={ACCESS_KEY}", f"secret={SECRET_KEY}"]
    given = [item for option in options for item in ("--storage-option", option)]
    for out in (store.url("prints"), tmp_path / "prints"):
        proc = run_cli("fingerprint", source, "--out", out, *CONFIG, *given, "--json", env=env)
        assert proc.returncode == 1, proc.stderr
        assert ACCESS_KEY not in proc.stdout + proc.stderr and SECRET_KEY not in proc.stdout + proc.stderr
    parts = "".join(store.read("prints", key).decode() for key in store.keys("prints") if key.startswith("manifest/"))
    local = (tmp_path / "prints" / "manifest.jsonl").read_text()
    assert parts and local
    assert ACCESS_KEY not in parts + local and SECRET_KEY not in parts + local


def test_a_store_without_conditional_creation_runs_with_a_warning(tmp_path):
    folder = tmp_path / "music"
    write_clip(folder, Clip("tone.wav", 8000, 1, 0.5, "WAV", "PCM_16"))
    prefix = f"memory://quorlen-{uuid.uuid4().hex}"
    said = []

    class Listening(quorlen.runs.progress.Silent):
        def message(self, line):
            said.append(line)

    summary = quorlen.run_corpus(folder, prefix, quorlen.Config(6, 8, 2), jobs=1, progress=Listening())
    assert summary.ok and summary.written == 1
    assert any(line.startswith("warning: ") and "second run" in line for line in said), said
    assert summary.manifest.startswith(f"{prefix}/manifest/") and summary.manifest.endswith(".jsonl")
    again = quorlen.run_corpus(folder, prefix, quorlen.Config(6, 8, 2), jobs=1)
    assert (again.written, again.already_done) == (0, 1)


def test_dask_workers_read_and_write_the_store_with_the_options(store, music):
    distributed = pytest.importorskip("distributed")
    folder, expected = music
    source = store.upload_folder(folder, "music")
    # Worker processes of their own: they get the endpoint only through the
    # storage options sent with each task (the credentials through the environment).
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        summary = quorlen.run_corpus(
            source, store.url("prints"), quorlen.Config(6, 8, 2), client=client, storage_options=store.options
        )
    assert summary.ok and summary.written == len(expected), summary.errors
    assert outputs_of("s3", store, None) == expected
    assert sorted(manifest_parts.read_manifest_parts(store.url("prints"), store.options)) == sorted(expected)


class KeptMessages:
    """A progress display that keeps its messages and says when one begins with `wanted`."""

    def __init__(self, wanted):
        self.wanted = wanted
        self.lines = []
        self.seen = threading.Event()

    def start(self, total):
        pass

    def advance(self, failed):
        pass

    def message(self, line):
        self.lines.append(line)
        if line.startswith(self.wanted):
            self.seen.set()

    def close(self):
        pass


def test_a_run_held_up_by_its_store_says_what_it_waits_for(store, tmp_path, monkeypatch):
    folder = tmp_path / "music"
    for i, name in enumerate(["fast.wav", "slow.wav"]):
        write_clip(folder, Clip(name, 8000, 1, 0.2, "WAV", "PCM_16"), seed=i)
    source = store.upload_folder(folder, "music")
    monkeypatch.setattr(quorlen.runs.waits, "NOTICE_PERIOD", 0.2)
    shown = KeptMessages(f"quorlen: waiting for {source}slow.wav (")
    finished = {}
    with store_gate(store.endpoint) as gate:
        # The slow file's reads stand still at the gate until the notice is out.
        gate.hold(lambda request, gate: request.method == "GET" and request.key.endswith("slow.wav"))
        # The credentials as options: a pool's fork server may have started before this
        # test put them in the environment, and its workers would not see them.
        options = {"endpoint_url": gate.endpoint, "key": ACCESS_KEY, "secret": SECRET_KEY}

        def run():
            finished["summary"] = quorlen.run_corpus(
                [source], store.url("prints"), quorlen.Config(6, 8, 2), jobs=2, storage_options=options, progress=shown
            )

        runner = threading.Thread(target=run)
        runner.start()
        try:
            assert shown.seen.wait(120), shown.lines
        finally:
            gate.hold(None)
            gate.release()
            runner.join(120)
    assert finished["summary"].written == 2, shown.lines
