"""Corpus runs on Dask clusters whose workers share nothing with the caller but the network.

Each cluster is a `dask scheduler` and two `dask worker --nthreads 1`
processes, each started in an empty folder of its own. One worker is killed
(SIGKILL) while the run is under way: the run must finish on the other and
write what a local run writes, byte for byte. The clusters run on loopback,
and on separate hosts: network namespaces on a bridge, whose workers also
see a folder of their own (a tmpfs) where the caller keeps its files.
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from audio_corpus import Clip, quorlen_command, write_clip
from dask_processes import CONFIG, Processes, run_in, start_scheduler, start_worker, wait_for_workers
from outputs import npy_files
from s3_server import ACCESS_KEY, SECRET_KEY, credentials_environment, running_s3_server
from separate_hosts import make_hosts

distributed = pytest.importorskip("distributed")

# Long enough that a worker is killed with most of the corpus still to do.
CLIPS = [Clip(f"set{i % 3}/clip{i:02d}.wav", 16000, 1 + i % 2, 6.0, "WAV", "FLOAT") for i in range(16)]
RUN_TIMEOUT = 180


def digests(files):
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """(the corpus folder, the digests of a local run's outputs)."""
    base = tmp_path_factory.mktemp("corpus")
    for i, clip in enumerate(CLIPS):
        write_clip(base / "audio", clip, seed=i)
    local = run_in(base, "fingerprint", "audio", "--out", "local", *CONFIG, "--jobs", "1", "-q")
    assert local.returncode == 0, local.stderr
    expected = digests(npy_files(base / "local"))
    assert len(expected) == len(CLIPS)
    return base / "audio", expected


def credentials():
    return {**os.environ, **credentials_environment()}


class Bucket:
    """A bucket of an S3 server, seen from this process."""

    def __init__(self, server, name):
        s3fs = pytest.importorskip("s3fs")
        self.endpoint = server.endpoint
        self.name = name
        self.store = s3fs.S3FileSystem(
            key=ACCESS_KEY,
            secret=SECRET_KEY,
            client_kwargs={"endpoint_url": server.endpoint, "region_name": "us-east-1"},
            use_listings_cache=False,
        )
        # Not mkdir: it would name us-east-1 as the location, which S3 refuses.
        self.store.call_s3("create_bucket", Bucket=name)

    def url(self, prefix):
        return f"s3://{self.name}/{prefix}"

    def put(self, folder, prefix):
        self.store.put(f"{folder}/", f"{self.name}/{prefix}", recursive=True)

    def npy_files(self, prefix):
        root = f"{self.name}/{prefix}"
        return {key[len(root) :]: self.store.cat_file(key) for key in self.store.find(root) if key.endswith(".npy")}


def start_cluster(processes, base, *, scheduler_wrapper=(), worker_wrappers=((), ()), hosts=None, env=None):
    """(scheduler address, worker processes) of a scheduler and two workers, each in an empty folder of its own.

    No nannies: one would restart the killed worker.
    """
    scheduler_host, *worker_hosts = hosts or ["127.0.0.1"] * 3
    address = start_scheduler(processes, base / "scheduler", host=scheduler_host, wrapper=scheduler_wrapper)
    workers = [
        start_worker(
            processes, address, base / f"worker{i}", wrapper=wrapper, options=["--no-nanny"], host=host, env=env
        )
        for i, (wrapper, host) in enumerate(zip(worker_wrappers, worker_hosts))
    ]
    wait_for_workers(address, 2)
    return address, workers


def s3_to_s3(bucket, s3, address):
    """The command's arguments for a run from the bucket's in/ into its out/ on the cluster at `address`."""
    store = ["--storage-option", f"endpoint_url={s3.endpoint}"]
    cluster = ["--scheduler", address, "-q"]
    return ["fingerprint", bucket.url("in/"), "--out", bucket.url("out/"), *store, *CONFIG, *cluster]


def run_killing_a_worker(folder, args, worker, outputs, env=None):
    """The finished run of `args`, during which `worker` was killed as soon as `outputs()` held one output."""
    run = subprocess.Popen(
        quorlen_command() + [str(a) for a in args], cwd=folder, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        while not outputs():
            if run.poll() is not None or time.monotonic() > deadline:
                run.kill()
                pytest.fail(f"the run ended or stalled before a worker was killed: {run.communicate()[1]}")
            time.sleep(0.02)
        assert run.poll() is None, "the run finished before a worker could be killed"
        os.killpg(worker.pid, signal.SIGKILL)
        _, stderr = run.communicate(timeout=RUN_TIMEOUT)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert worker.wait(10) == -signal.SIGKILL
    # A result that only the killed worker held is computed again; the
    # client says so in a log line of its own, the run does not fail.
    lines = [
        line for line in stderr.splitlines() if not re.search(r"distributed\.client - WARNING - Couldn't gather", line)
    ]
    return run.returncode, "\n".join(lines)


@pytest.fixture
def processes():
    started = Processes()
    yield started
    started.close()


def test_a_run_of_local_files_finishes_on_the_worker_left_when_the_other_is_killed(processes, corpus, tmp_path):
    audio, expected = corpus
    address, workers = start_cluster(processes, tmp_path)
    out = tmp_path / "prints"
    code, stderr = run_killing_a_worker(
        tmp_path,
        ["fingerprint", audio, "--out", out, *CONFIG, "--scheduler", address, "-q"],
        workers[0],
        lambda: npy_files(out),
    )
    assert (code, stderr) == (0, "")
    assert digests(npy_files(out)) == expected
    for i in range(2):
        assert not npy_files(tmp_path / f"worker{i}")


def test_a_run_from_s3_into_s3_finishes_on_the_worker_left_when_the_other_is_killed(
    processes, corpus, s3_server, tmp_path
):
    audio, expected = corpus
    bucket = Bucket(s3_server, f"killed-{os.getpid()}-{time.monotonic_ns()}")
    bucket.put(audio, "in/")
    address, workers = start_cluster(processes, tmp_path, env=credentials())
    code, stderr = run_killing_a_worker(
        tmp_path,
        s3_to_s3(bucket, s3_server, address),
        workers[0],
        lambda: bucket.npy_files("out/"),
        env=credentials(),
    )
    assert (code, stderr) == (0, "")
    assert digests(bucket.npy_files("out/")) == expected
    for i in range(2):
        assert not npy_files(tmp_path / f"worker{i}")


def test_workers_without_the_stores_credentials_refuse_the_run_before_any_work(processes, corpus, s3_server, tmp_path):
    audio, _ = corpus
    bucket = Bucket(s3_server, f"blind-{os.getpid()}-{time.monotonic_ns()}")
    bucket.put(audio, "in/")
    # The caller has the credentials in its environment; its workers have none.
    bare = {key: value for key, value in os.environ.items() if not key.startswith("AWS_")}
    bare.update(AWS_SHARED_CREDENTIALS_FILE=os.devnull, AWS_CONFIG_FILE=os.devnull, AWS_EC2_METADATA_DISABLED="true")
    address, _ = start_cluster(processes, tmp_path, env=bare)
    workers = wait_for_workers(address, 2)
    proc = run_in(tmp_path, *s3_to_s3(bucket, s3_server, address), env=credentials())
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.startswith(
        f"quorlen: Dask workers {', '.join(workers)} cannot use the store as this process can ("
        f"{bucket.url('out/')}: cannot reach the store (NoCredentialsError"
    ), proc.stderr
    assert proc.stderr.endswith(
        "every worker needs the store's credentials, in its environment, a profile or --storage-option\n"
    )
    assert proc.stderr.count("\n") == 1 and SECRET_KEY not in proc.stderr
    assert bucket.npy_files("out/") == {}


def _hiding(folder):
    """The command prefix that runs a program in a mount namespace where `folder` is an empty tmpfs."""
    return [
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        f'mount -t tmpfs quorlen-test "{folder}" && exec "$0" "$@"',
    ]


@pytest.fixture
def separate_hosts(tmp_path_factory, processes):
    """(scheduler address, worker processes, worker addresses, S3 server) on hosts of their own.

    The scheduler and each worker run in a network namespace of their own
    on a bridge, whose first address is this process's, where the S3
    server listens. The workers see an empty folder where the tests keep
    every file, the corpus and the outputs among them.
    """
    if shutil.which("unshare") is None:
        pytest.skip("hiding the caller's files from a worker needs unshare")
    hosts = make_hosts()
    try:
        names, addresses = zip(*(hosts.add() for _ in range(3)))
        hidden = tmp_path_factory.getbasetemp()
        base = tmp_path_factory.mktemp("hosts")
        with running_s3_server(hosts.address) as server:
            address, workers = start_cluster(
                processes,
                base,
                scheduler_wrapper=hosts.wrapper(names[0]),
                worker_wrappers=[hosts.wrapper(name) + _hiding(hidden) for name in names[1:]],
                hosts=addresses,
                env=credentials(),
            )
            yield address, workers, addresses[1:], server
            # The workers go before the server and the bridge they use.
            processes.close()
    finally:
        hosts.close()


@pytest.mark.parametrize(
    "inputs_in_s3, out_in_s3",
    [(False, False), (True, False), (False, True)],
    ids=["local files", "into a local folder", "from local files"],
)
def test_workers_on_other_hosts_refuse_a_run_with_local_paths_before_any_work(
    separate_hosts, corpus, tmp_path, inputs_in_s3, out_in_s3
):
    address, _, worker_hosts, server = separate_hosts
    audio, _ = corpus
    bucket = Bucket(server, f"refused-{int(inputs_in_s3)}{int(out_in_s3)}")
    if inputs_in_s3:
        bucket.put(audio, "in/")
    source = bucket.url("in/") if inputs_in_s3 else audio
    out = bucket.url("out/") if out_in_s3 else tmp_path / "prints"
    endpoint = f"endpoint_url={server.endpoint}"
    proc = run_in(
        tmp_path,
        "fingerprint",
        source,
        "--out",
        out,
        "--storage-option",
        endpoint,
        *CONFIG,
        "--scheduler",
        address,
        "-q",
        env=credentials(),
    )
    assert proc.returncode == 2, proc.stderr
    workers = sorted(wait_for_workers(address, 2))
    assert [re.sub(r":\d+$", "", worker) for worker in workers] == sorted(f"tcp://{host}" for host in worker_hosts)
    (line,) = proc.stderr.splitlines()
    # The output folder is looked for first, when it is local.
    miss = f"(no {out}/.quorlen-visible-" if not out_in_s3 else f"(no {audio} there)"
    assert line.startswith(f"quorlen: Dask workers {', '.join(workers)} do not see this machine's files {miss}")
    assert line.endswith(
        "local paths need a file system that every worker shares at the same paths; "
        "give URLs (s3://bucket/prefix/) instead"
    )
    if out_in_s3:
        assert not bucket.npy_files("out/")
    else:
        assert not os.path.exists(out)


def test_workers_on_other_hosts_run_from_s3_into_s3_and_survive_a_kill(separate_hosts, corpus, tmp_path):
    address, workers, _, server = separate_hosts
    audio, expected = corpus
    bucket = Bucket(server, "hosts")
    bucket.put(audio, "in/")
    code, stderr = run_killing_a_worker(
        tmp_path,
        [
            "fingerprint",
            bucket.url("in/"),
            "--out",
            bucket.url("out/"),
            "--storage-option",
            f"endpoint_url={server.endpoint}",
            *CONFIG,
            "--scheduler",
            address,
            "-q",
        ],
        workers[0],
        lambda: bucket.npy_files("out/"),
        env=credentials(),
    )
    assert (code, stderr) == (0, "")
    assert digests(bucket.npy_files("out/")) == expected
