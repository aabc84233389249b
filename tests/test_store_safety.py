"""Stores and folders the user does not control: hostile keys, credentials in URLs, secrets that spell names.

Over a real S3 server on 127.0.0.1 (moto's), with the real command in a subprocess.
"""

import collections
import io
import json
import os
import subprocess
import uuid

import numpy as np
import pytest

from audio_corpus import quorlen_command
from outputs import npy_files
from s3_server import BUCKET, credentials_environment

s3fs = pytest.importorskip("s3fs")
soundfile = pytest.importorskip("soundfile")

CONFIG = ("--J", "6", "--Q", "8", "--depth", "2")


def wav_bytes(seed):
    samples = np.random.default_rng(seed).uniform(-0.5, 0.5, 4000).astype(np.float32)
    data = io.BytesIO()
    soundfile.write(data, samples, 8000, format="WAV", subtype="FLOAT")
    return data.getvalue()


def run_cli(*args, env, cwd=None):
    # The timeout guards against a hang only.
    return subprocess.run(
        quorlen_command() + [str(a) for a in args], capture_output=True, text=True, timeout=120, env=env, cwd=cwd
    )


def environment(**credentials):
    env = {**os.environ, **credentials_environment()}
    for name, value in credentials.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("error: ")]


def bucket_fs(server):
    return s3fs.S3FileSystem(endpoint_url=server.endpoint, skip_instance_cache=True, **_made_up())


def _made_up():
    made_up = credentials_environment()
    return {"key": made_up["AWS_ACCESS_KEY_ID"], "secret": made_up["AWS_SECRET_ACCESS_KEY"]}


LONG_NAME = "long-" + "x" * 300 + ".wav"  # a key may be 1024 bytes; a local file name 255

# Each key below the input prefix, and what becomes of it with a local output folder and with a store's
# prefix: written (under that output name), refused as an unsafe name, or failed when written.
HOSTILE_KEYS = [
    ("ok.wav", ("written", "ok.wav.npy"), ("written", "ok.wav.npy")),
    ("../../escaped1.wav", ("unsafe", None), ("unsafe", None)),
    ("sub/../../../escaped2.wav", ("unsafe", None), ("unsafe", None)),
    ("sub/./dot.wav", ("unsafe", None), ("unsafe", None)),
    ("nul\0.wav", ("unsafe", None), ("unsafe", None)),
    ("twice//slashed.wav", ("written", "twice/slashed.wav.npy"), ("written", "twice/slashed.wav.npy")),
    (LONG_NAME, ("failed", None), ("written", LONG_NAME + ".npy")),
]


@pytest.mark.parametrize("out_kind", ["local", "s3"])
def test_keys_that_climb_out_of_the_prefix_write_nothing_outside_the_output(s3_server, tmp_path, out_kind):
    root = uuid.uuid4().hex
    fs = bucket_fs(s3_server)
    for number, (key, _, _) in enumerate(HOSTILE_KEYS):
        fs.pipe_file(f"{BUCKET}/{root}/trav/{key}", wav_bytes(number))
    # Run from two levels down, as a user would: "../../" of the output folder is still in tmp_path.
    here = tmp_path / "a" / "b"
    here.mkdir(parents=True)
    out = "outp" if out_kind == "local" else f"s3://{BUCKET}/{root}/prints/"
    proc = run_cli(
        "fingerprint",
        f"s3://{BUCKET}/{root}/trav/",
        "--out",
        out,
        *CONFIG,
        "--storage-option",
        f"endpoint_url={s3_server.endpoint}",
        env=environment(),
        cwd=here,
    )
    fates = [row[1] if out_kind == "local" else row[2] for row in HOSTILE_KEYS]
    written = sorted(name for fate, name in fates if fate == "written")
    assert proc.returncode == 1, proc.stderr
    assert f"quorlen: {len(written)} written, 0 already done, {len(fates) - len(written)} failed" in proc.stderr
    errors = error_lines(proc.stderr)
    assert len(errors) == len(fates) - len(written), proc.stderr
    for (key, *_), (fate, _) in zip(HOSTILE_KEYS, fates):
        lines = [line for line in errors if key.replace("\0", "\\x00") in line]
        if fate == "unsafe":
            assert len(lines) == 1 and "unsafe name" in lines[0], (key, errors)
        elif fate == "failed":
            assert len(lines) == 1 and "unsafe name" not in lines[0], (key, errors)
    assert sum("unsafe name" in line for line in errors) == sum(fate == "unsafe" for fate, _ in fates)
    if out_kind == "local":
        # Nothing beside the output folder: every .npy in the whole tree is one of its outputs.
        assert sorted(npy_files(tmp_path)) == [os.path.join("a", "b", "outp", name) for name in written]
    else:
        assert sorted(npy_files(tmp_path)) == []
        fs.invalidate_cache()
        keys = sorted(name[len(f"{BUCKET}/{root}/prints/") :] for name in fs.find(f"{BUCKET}/{root}/prints"))
        assert [key for key in keys if key.endswith(".npy")] == written
        everything = fs.find(BUCKET)
        assert not [name for name in everything if "escaped" in name and "/trav/" not in name]

    # Each object was read by its own key: the output of the "//" key is its own fingerprint.
    def output(name):
        return (
            (here / "outp" / name).read_bytes()
            if out_kind == "local"
            else fs.cat_file(f"{BUCKET}/{root}/prints/{name}")
        )

    assert output("twice/slashed.wav.npy") != output("ok.wav.npy")


def test_an_output_folder_with_a_link_out_of_it_gets_nothing_through_the_link(tmp_path):
    music = tmp_path / "music"
    (music / "songs").mkdir(parents=True)
    for number, name in enumerate(["top.wav", "songs/inner.wav"]):
        (music / name).write_bytes(wav_bytes(number))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = tmp_path / "prints"
    out.mkdir()
    (out / "songs").symlink_to(elsewhere)
    proc = run_cli("fingerprint", music, "--out", out, *CONFIG, env=environment())
    assert proc.returncode == 1, proc.stderr
    [line] = error_lines(proc.stderr)
    assert "songs/inner.wav: unsafe name" in line, proc.stderr
    assert "1 written, 0 already done, 1 failed" in proc.stderr
    assert list(elsewhere.iterdir()) == []
    assert (out / "top.wav.npy").is_file()


URL_KEY, URL_SECRET = "AKIAQUORLENURLKEY977", "UrlSecret8c1e55ab"

# Credentials written into a URL, where it is given: an input, the output, an option, the plot's file.
CREDENTIAL_CASES = [
    ("input", f"s3://{URL_KEY}:{URL_SECRET}@{BUCKET}/c60/"),
    ("input", f"s3://{URL_KEY}:{URL_SECRET[:4]}/+{URL_SECRET[4:]}@{BUCKET}/c60/"),  # AWS secrets hold / and +
    ("input", f"s3://{URL_SECRET}@{BUCKET}/c60/"),
    ("input", f"https://{URL_KEY}:{URL_SECRET}@127.0.0.1:9/a.wav"),
    ("out", f"s3://{URL_KEY}:{URL_SECRET}@{BUCKET}/prints/"),
    ("option", f"http://{URL_KEY}:{URL_SECRET}@127.0.0.1:{{port}}"),
    ("plot", f"s3://{URL_KEY}:{URL_SECRET}@{BUCKET}/c60/a.wav"),
]


@pytest.mark.parametrize("where, url", CREDENTIAL_CASES)
def test_credentials_in_a_url_are_refused_in_one_line_that_does_not_show_them(s3_server, tmp_path, where, url):
    source, out = f"s3://{BUCKET}/{uuid.uuid4().hex}/c60/", tmp_path / "prints"
    endpoint = s3_server.endpoint
    if where == "input":
        source = url
    elif where == "out":
        out = url
    elif where == "option":
        endpoint = url.format(port=endpoint.rsplit(":", 1)[1])
    if where == "plot":
        args = ["plot", url, "--out", tmp_path / "plot.png", *CONFIG]
    else:
        args = ["fingerprint", source, "--out", out, *CONFIG]
    proc = run_cli(*args, "--storage-option", f"endpoint_url={endpoint}", env=environment())
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.count("\n") == 1 and "credentials in a URL are refused" in proc.stderr, proc.stderr
    assert "environment" in proc.stderr and "--storage-option" in proc.stderr
    for part in (URL_KEY, URL_SECRET, URL_SECRET[:4], URL_SECRET[4:]):
        assert part not in proc.stderr + proc.stdout
    assert not (tmp_path / "prints").exists() and not (tmp_path / "plot.png").exists()


@pytest.fixture(scope="session")
def testdata_bucket(s3_server):
    # LocalStack's default credentials are test/test; a bucket of that name is just as common.
    fs = s3fs.S3FileSystem(endpoint_url=s3_server.endpoint, key="test", secret="test", skip_instance_cache=True)
    fs.mkdir("testdata")
    return fs


@pytest.mark.parametrize("given", ["environment", "options"])
@pytest.mark.parametrize("out_kind", ["s3", "local"])
def test_a_resume_works_whatever_the_credentials_spell(s3_server, testdata_bucket, tmp_path, given, out_kind):
    root = f"testdata/{uuid.uuid4().hex}"
    names = [f"f{number:05d}.wav" for number in range(3)]
    for number, name in enumerate(names):
        testdata_bucket.pipe_file(f"{root}/latest/{name}", wav_bytes(number))
    testdata_bucket.pipe_file(f"{root}/latest/test.wav", b"not audio at all")
    source = f"s3://{root}/latest/"
    # The local output below a folder named like the secret, and the store's beside the inputs.
    out = f"s3://{root}/prints/" if out_kind == "s3" else str(tmp_path / "test" / "prints")
    options = ["--storage-option", f"endpoint_url={s3_server.endpoint}"]
    if given == "options":
        env = environment(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None)
        options += ["--storage-option", "key=test", "--storage-option", "secret=test"]
    else:
        env = environment(AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test")
    first = run_cli("fingerprint", source, "--out", out, *CONFIG, *options, env=env)
    assert first.returncode == 1, first.stderr
    assert "3 written, 0 already done, 1 failed" in first.stderr
    again = run_cli("fingerprint", source, "--out", out, *CONFIG, *options, env=env)
    assert again.returncode == 1, again.stderr
    assert "0 written, 3 already done, 1 failed" in again.stderr
    assert "warning" not in again.stderr and "***" not in first.stderr + again.stderr
    [line] = error_lines(again.stderr)
    assert line.startswith(f"error: s3://{root}/latest/test.wav: "), line
    if out_kind == "s3":
        testdata_bucket.invalidate_cache()
        parts = testdata_bucket.find(f"{root}/prints/manifest")
        text = "".join(testdata_bucket.cat_file(part).decode() for part in parts)
    else:
        assert f"manifest {out}/manifest.jsonl" in again.stderr
        text = (tmp_path / "test" / "prints" / "manifest.jsonl").read_text()
    records = [json.loads(line) for line in text.splitlines()]
    assert "***" not in text
    assert {record["path"] for record in records} == {f"s3://{root}/latest/{name}" for name in [*names, "test.wav"]}
    assert {record["source"] for record in records if record["status"] == "ok"} == {
        f"s3://{root}/latest/{name}" for name in names
    }


def _upload_clips(fs, prefix, count):
    for number in range(count):
        fs.pipe_file(f"{prefix}/f{number:02d}.wav", wav_bytes(number))


def _is_lock(path):
    return path.split("?", 1)[0].endswith("/.quorlen-lock")


def test_a_lost_answer_to_the_locks_put_does_not_refuse_the_run(s3_server, tmp_path):
    from faulty_proxy import faulty_proxy

    root = f"{BUCKET}/{uuid.uuid4().hex}"
    fs = bucket_fs(s3_server)
    _upload_clips(fs, f"{root}/music", 3)
    lost = []

    def decide(method, path):
        # The store takes the lock's first PUT; its answer never arrives, and the client asks again.
        if method == "PUT" and _is_lock(path) and not lost:
            lost.append(path)
            return "lose answer"
        return "pass"

    with faulty_proxy(s3_server.endpoint, decide) as proxy:
        args = ["fingerprint", f"s3://{root}/music/", "--out", f"s3://{root}/prints/", *CONFIG]
        args += ["--storage-option", f"endpoint_url={proxy.endpoint}"]
        first = run_cli(*args, env=environment())
        assert lost, proxy.seen
        assert first.returncode == 0, first.stderr
        assert "3 written, 0 already done, 0 failed" in first.stderr
        fs.invalidate_cache()
        assert not fs.exists(f"{root}/prints/.quorlen-lock")
        again = run_cli(*args, env=environment())
        assert again.returncode == 0 and "0 written, 3 already done" in again.stderr, again.stderr


def test_a_run_that_ends_by_a_store_error_releases_its_lock(s3_server, tmp_path):
    from faulty_proxy import faulty_proxy

    root = f"{BUCKET}/{uuid.uuid4().hex}"
    fs = bucket_fs(s3_server)
    _upload_clips(fs, f"{root}/music", 3)
    # The store goes away when the manifest part is first written, and comes back once the run
    # has asked for its lock 40 times: more than one request's own retries (s3fs's and
    # botocore's together make about 30), so the lock outlives a single try to delete it.
    outage = {"down": False, "over": False, "lock_requests": 0}

    def decide(method, path):
        if method == "PUT" and "/manifest/" in path and not outage["over"]:
            outage["down"] = True
        if outage["down"] and _is_lock(path):
            outage["lock_requests"] += 1
            if outage["lock_requests"] > 40:
                outage.update(down=False, over=True)
        return "drop" if outage["down"] else "pass"

    with faulty_proxy(s3_server.endpoint, decide) as proxy:
        args = ["fingerprint", f"s3://{root}/music/", "--out", f"s3://{root}/prints/", *CONFIG]
        args += ["--storage-option", f"endpoint_url={proxy.endpoint}"]
        first = run_cli(*args, env=environment())
        assert first.returncode == 2, first.stderr
        assert first.stderr.count("\n") == 1 and "manifest" in first.stderr, first.stderr
        outage.update(down=False, over=True)
        fs.invalidate_cache()
        assert not fs.exists(f"{root}/prints/.quorlen-lock")
        again = run_cli(*args, env=environment())
        assert again.returncode == 0 and "3 written, 0 already done, 0 failed" in again.stderr, again.stderr


def test_a_lock_taken_by_another_run_since_is_not_deleted(s3_server):
    from quorlen.runs import store_lock
    from quorlen.store import access

    options = {"endpoint_url": s3_server.endpoint, **_made_up()}
    prefix = f"s3://{BUCKET}/{uuid.uuid4().hex}/prints"
    lock = store_lock.acquire_lock(prefix, "20270102T000000000000Z-aaaaaa", options)
    # Deleted by hand while the run was still going, and taken by the next run.
    access.filesystem(lock.url, options)[0].rm_file(lock.url[5:])
    store_lock.acquire_lock(prefix, "20270102T000001000000Z-bbbbbb", options)
    lock.release()
    holder = json.loads(access.filesystem(lock.url, options)[0].cat_file(lock.url[5:]))
    assert holder["run_id"] == "20270102T000001000000Z-bbbbbb"


@pytest.mark.parametrize("out_kind", ["local", "s3"])
def test_keys_with_a_double_slash_are_objects_of_their_own(s3_server, tmp_path, out_kind):
    root = f"{BUCKET}/{uuid.uuid4().hex}"
    fs = bucket_fs(s3_server)
    objects = {"kd/lead.wav": wav_bytes(1), "kd//lead.wav": wav_bytes(2), "kd//only.wav": wav_bytes(3)}
    for key, data in objects.items():
        fs.pipe_file(f"{root}/{key}", data)
    out = tmp_path / "prints" if out_kind == "local" else f"s3://{root}/prints/"
    proc = run_cli(
        "fingerprint",
        f"s3://{root}/kd/",
        "--out",
        out,
        *CONFIG,
        "--storage-option",
        f"endpoint_url={s3_server.endpoint}",
        env=environment(),
    )
    assert proc.returncode == 1, proc.stderr
    assert "1 written, 0 already done, 2 failed" in proc.stderr
    errors = error_lines(proc.stderr)
    for key in ("kd/lead.wav", "kd//lead.wav"):
        [line] = [line for line in errors if line.startswith(f"error: s3://{root}/{key}: ")]
        assert "two inputs would write lead.wav.npy" in line, errors
    # The one output was made from the object of its own key, and says so.
    (tmp_path / "only").mkdir()
    (tmp_path / "only" / "only.wav").write_bytes(objects["kd//only.wav"])
    reference = tmp_path / "reference"
    assert run_cli("fingerprint", tmp_path / "only", "--out", reference, *CONFIG, env=environment()).returncode == 0
    fs.invalidate_cache()
    if out_kind == "local":
        made = (tmp_path / "prints" / "only.wav.npy").read_bytes()
        [record] = [json.loads(line) for line in (tmp_path / "prints" / "manifest.jsonl").read_text().splitlines()]
        assert sorted(os.listdir(tmp_path / "prints")) == [".quorlen.lock", "manifest.jsonl", "only.wav.npy"]
    else:
        made = fs.cat_file(f"{root}/prints/only.wav.npy")
        [part] = fs.find(f"{root}/prints/manifest")
        [record] = [json.loads(line) for line in fs.cat_file(part).decode().splitlines()]
        assert sorted(fs.find(f"{root}/prints")) == [part, f"{root}/prints/only.wav.npy"]
    assert made == (reference / "only.wav.npy").read_bytes()
    assert record["source"] == f"s3://{root}/kd//only.wav"
    assert record["source_etag"] == fs.info(f"{root}/kd//only.wav")["ETag"].strip('"')


@pytest.mark.parametrize(
    "output", ["../up.wav.npy", "{tmp}/absolute.wav.npy", "sub/../../up.wav.npy", "nul\0.npy", "linked/in.wav.npy"]
)
@pytest.mark.parametrize("out_kind", ["local", "memory"])
def test_the_worker_proves_the_output_inside_before_it_writes(tmp_path, output, out_kind):
    # What the scan proved may not hold where the worker runs: it asks again.
    import quorlen
    from quorlen.runs.tasks import FileTask
    from quorlen.runs.worker import process_file

    source = tmp_path / "in.wav"
    source.write_bytes(wav_bytes(0))
    output = output.format(tmp=tmp_path)
    inside = tmp_path / "deep" / "prints"
    inside.mkdir(parents=True)
    (inside / "linked").symlink_to(tmp_path)
    out = str(inside) if out_kind == "local" else f"memory://quorlen-{uuid.uuid4().hex}/prints"
    record = process_file(FileTask(str(source), output), out, quorlen.Config(6, 8, 2))
    if out_kind == "memory" and output == "linked/in.wav.npy":
        assert record["status"] == "ok"  # a store's prefix has no links
        return
    assert record["status"] == "error" and "unsafe name" in record["error"], record
    assert sorted(npy_files(tmp_path)) == []


@pytest.mark.parametrize("mode, returncode", [(0o600, 0), (0o644, 2)])
def test_keys_in_a_storage_options_file_reach_the_store_only_from_a_file_of_the_users_own(
    s3_server, tmp_path, mode, returncode
):
    prefix = f"{BUCKET}/{uuid.uuid4().hex}"
    _upload_clips(bucket_fs(s3_server), f"{prefix}/in", 2)
    made_up = _made_up()
    options = tmp_path / "store.toml"
    options.write_text(f'key = "{made_up["key"]}"\nsecret = "{made_up["secret"]}"\n')
    options.chmod(mode)
    # No credentials in the environment: the file's are the only ones.
    env = environment(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None)
    out = tmp_path / "prints"
    proc = run_cli(
        "fingerprint", f"s3://{prefix}/in/", "--out", out, *CONFIG, "--storage-options", options,
        "--storage-option", f"endpoint_url={s3_server.endpoint}", env=env,
    )  # fmt: skip
    assert proc.returncode == returncode, proc.stderr
    assert made_up["secret"] not in proc.stderr + proc.stdout
    if returncode == 0:
        assert "2 written" in proc.stderr and sorted(npy_files(out)) == ["f00.wav.npy", "f01.wav.npy"]
    else:
        refusal = "permissions 0644 are too open: others may read or change the keys in it"
        assert proc.stderr == f"quorlen: --storage-options {options}: {refusal} (chmod 600 {options})\n"
        assert not out.exists()


@pytest.fixture(scope="session")
def versioned_bucket(s3_server):
    fs = bucket_fs(s3_server)
    fs.mkdir("quorlen-versioned")
    fs.call_s3("put_bucket_versioning", Bucket="quorlen-versioned", VersioningConfiguration={"Status": "Enabled"})
    return fs


@pytest.mark.parametrize("version_aware", [False, True])
def test_an_object_named_alone_and_in_its_prefix_stamps_alike_in_a_versioned_bucket(
    s3_server, versioned_bucket, tmp_path, version_aware
):
    prefix = f"quorlen-versioned/{uuid.uuid4().hex}"
    versioned_bucket.pipe_file(f"{prefix}/a.wav", wav_bytes(1))
    version = versioned_bucket.info(f"{prefix}/a.wav")["VersionId"]
    options = ["--storage-option", f"endpoint_url={s3_server.endpoint}"]
    if version_aware:
        options += ["--storage-option", "version_aware=true"]
    out = tmp_path / "prints"
    alone = run_cli("fingerprint", f"s3://{prefix}/a.wav", "--out", out, *CONFIG, *options, env=environment())
    assert alone.returncode == 0 and "1 written" in alone.stderr, alone.stderr
    listed = run_cli("fingerprint", f"s3://{prefix}/", "--out", out, *CONFIG, *options, env=environment())
    assert listed.returncode == 0 and "0 written, 1 already done" in listed.stderr, listed.stderr
    [record] = [json.loads(line) for line in (out / "manifest.jsonl").read_text().splitlines()]
    assert record.get("source_version") == (version if version_aware else None)


# What the proxy holds without a word, the run's exit code, and what its last error line says.
STALLS = [
    ("the lock's PUT", lambda method, path: method == "PUT" and _is_lock(path), 2, "cannot write"),
    (
        "every source's GET",
        lambda method, path: method == "GET" and path.split("?")[0].endswith(".wav"),
        1,
        "unreadable",
    ),
    ("every output's PUT", lambda method, path: method == "PUT" and ".npy" in path, 1, "cannot write"),
    (
        "the manifest's PUT",
        lambda method, path: method == "PUT" and "/manifest/" in path,
        2,
        "cannot write the manifest",
    ),
]


@pytest.mark.parametrize("stalled, held, returncode, says", STALLS, ids=[case[0] for case in STALLS])
def test_a_store_that_stops_answering_ends_each_request_after_its_three_attempts(
    s3_server, stalled, held, returncode, says
):
    from faulty_proxy import faulty_proxy

    root = f"{BUCKET}/{uuid.uuid4().hex}"
    fs = bucket_fs(s3_server)
    _upload_clips(fs, f"{root}/music", 2)

    def decide(method, path):
        return "stall" if held(method, path) else "pass"

    with faulty_proxy(s3_server.endpoint, decide) as proxy:
        args = ["fingerprint", f"s3://{root}/music/", "--out", f"s3://{root}/prints/", *CONFIG]
        args += ["--storage-option", f"endpoint_url={proxy.endpoint}"]
        # Small deadlines keep the test short; the figures that make them hold are the defaults'.
        args += [
            "--storage-option",
            "config_kwargs.connect_timeout=2",
            "--storage-option",
            "config_kwargs.read_timeout=2",
        ]
        proc = run_cli(*args, env=environment())  # held for ever before: the guard's timeout ended it
        held_keys = collections.Counter(path for _, path, decision in proxy.seen if decision == "stall")
    assert proc.returncode == returncode, proc.stderr
    assert "Traceback" not in proc.stderr
    assert says in error_lines(proc.stderr)[-1] if returncode == 1 else says in proc.stderr, proc.stderr
    # botocore's three attempts, and no more around them.
    assert held_keys and set(held_keys.values()) == {3}, held_keys
    fs.invalidate_cache()
    assert not fs.exists(f"{root}/prints/.quorlen-lock")
