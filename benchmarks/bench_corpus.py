"""Files per second of the corpus runner: 1, 2 and all usable cores, and a Dask local cluster.

    .venv/bin/python benchmarks/bench_corpus.py [--files 240] [--seconds 3] [--rate 16000]
    taskset -c 2-14 .venv/bin/python benchmarks/bench_corpus.py --no-processes --no-dask --tiny [--workers 2,4,8]
    taskset -c 2-14 .venv/bin/python benchmarks/bench_corpus.py --no-processes --no-dask --s3 [--s3-workers 1,4]

Not a test. Writes a corpus of generated audio (tones and noise, mono and
stereo FLAC) into a temporary folder, fingerprints all of it once per set-up
into a fresh output folder, and prints a Markdown table. Each set-up's time
covers the whole run: starting the workers, reading, fingerprinting, writing
the .npy files and the manifest. The Dask cluster runs one single-threaded
worker process per usable core on 127.0.0.1, started before the clock runs;
likewise the process pools' fork server is started by a warm-up run first.

--tiny adds rows of many files of a few milliseconds each (--tiny-files,
--tiny-seconds; in /dev/shm, since on a disk fsync would set the pace) on
LocalClusters of --workers workers: with next to no work per file, their
rate is what the scheduler and the runner's batching of submissions and
results sustain; --window sets how many files each worker thread has in
flight. --s3 adds rows of the main corpus read from
local files and from moto's S3 server on 127.0.0.1 (written to local files
and to the server), on LocalClusters of --s3-workers workers; each worker
reads and writes the server itself. Every cluster is started before its
clock runs.

The last column is the CPU the calling process spent per file: its own
thread's (the scan, the proofs, the manifest, handing out and taking back
the tasks) and the whole process's, which with a LocalCluster includes the
scheduler's.
"""

import argparse
import contextlib
import os
import platform
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile

import quorlen
import quorlen.runs.cluster


def make_corpus(folder, files, seconds, rate):
    rng = np.random.default_rng(2026)
    frames = int(seconds * rate)
    t = np.arange(frames) / rate
    for i in range(files):
        channels = 1 + i % 2
        tones = [np.sin(2 * np.pi * (110 * (i % 7 + 1) * (c + 1)) * t) for c in range(channels)]
        samples = 0.4 * np.stack(tones, axis=1) + 0.05 * rng.standard_normal((frames, channels))
        part = os.path.join(folder, f"part{i % 10}")
        os.makedirs(part, exist_ok=True)
        soundfile.write(os.path.join(part, f"clip{i:04d}.flac"), samples.astype(np.float32), rate, subtype="PCM_16")


def timed_run(corpus, out, config, **where):
    """(files written, seconds, CPU seconds of this thread, CPU seconds of this process) of one run.

    The thread's is the caller's own work (the scan, the proofs, the
    manifest, handing out and taking back the tasks); the process's adds
    what its other threads did, among them a LocalCluster's scheduler.
    """
    start, thread, process = time.perf_counter(), time.thread_time(), time.process_time()
    summary = quorlen.run_corpus([corpus], out, config, **where)
    elapsed = time.perf_counter() - start
    thread, process = time.thread_time() - thread, time.process_time() - process
    assert summary.ok and summary.already_done == 0, summary.errors
    return summary.written, elapsed, thread, process


def dask_run(corpus, out, config, workers, **options):
    """`timed_run` on a fresh LocalCluster of `workers` single-threaded processes."""
    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        ) as cluster,
        Client(cluster) as client,
    ):
        return timed_run(corpus, out, config, client=client, **options)


def tiny_rows(config, args):
    """Files per second when the files cost next to nothing: what the scheduler and the batching sustain."""
    # In memory: on a disk, the two fsyncs that make each output durable
    # cost more than the rest of a tiny file's work, and the rate would be
    # the disk's.
    with tempfile.TemporaryDirectory(prefix="quorlen-bench-tiny-", dir=args.tiny_folder) as scratch:
        corpus = os.path.join(scratch, "tiny")
        make_corpus(corpus, args.tiny_files, args.tiny_seconds, args.rate)
        rows = []
        for workers in args.workers:
            measured = dask_run(corpus, os.path.join(scratch, f"tiny{workers}"), config, workers)
            window = quorlen.runs.cluster.IN_FLIGHT_PER_THREAD
            rows.append(
                (f"Dask, {plural(workers, 'worker')}, {args.tiny_seconds:g} s files, window {window}", *measured)
            )
    return rows


@contextlib.contextmanager
def s3_server():
    """moto's S3 server on a free loopback port, with made-up credentials in this process's environment.

    The environment is set before any cluster starts, so that its workers
    inherit it and reach only this server.
    """
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    os.environ.update(
        AWS_ACCESS_KEY_ID="AKIAQUORLENBENCHKEY1",
        AWS_SECRET_ACCESS_KEY="quorlen-bench-secret",
        AWS_DEFAULT_REGION="us-east-1",
        AWS_EC2_METADATA_DISABLED="true",
        AWS_SHARED_CREDENTIALS_FILE=os.devnull,
        AWS_CONFIG_FILE=os.devnull,
    )
    server = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("moto's S3 server did not start") from None
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(10)


def s3_rows(scratch, corpus, config, args):
    """The same corpus from local files and from an S3 server on this machine, into the same kind of place."""
    import s3fs

    rows = []
    with s3_server() as endpoint:
        options = {"endpoint_url": endpoint}
        store = s3fs.S3FileSystem(client_kwargs=options)
        store.mkdir("bench")
        store.put(corpus + "/", "bench/in/", recursive=True)
        for workers in args.s3_workers:
            measured = dask_run(corpus, os.path.join(scratch, f"local{workers}"), config, workers)
            rows.append((f"Dask, {plural(workers, 'worker')}, local files", *measured))
            measured = dask_run("s3://bench/in/", f"s3://bench/out{workers}/", config, workers, storage_options=options)
            rows.append((f"Dask, {plural(workers, 'worker')}, S3 server on 127.0.0.1", *measured))
    return rows


def plural(count, noun):
    return f"{count} {noun}{'s' if count != 1 else ''}"


def counts(text):
    return sorted({int(n) for n in text.split(",")})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=240)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask row")
    parser.add_argument("--tiny", action="store_true", help="add the rows of many tiny files on --workers workers")
    parser.add_argument("--tiny-files", type=int, default=2000)
    parser.add_argument("--tiny-seconds", type=float, default=0.01)
    parser.add_argument(
        "--tiny-folder",
        default="/dev/shm" if os.path.isdir("/dev/shm") else None,
        help="where the tiny files and their outputs go (default: /dev/shm, a file system in memory, if there is one)",
    )
    parser.add_argument("--workers", type=counts, default=[2, 4, 8], help="worker counts of the tiny rows")
    parser.add_argument(
        "--window",
        type=int,
        help="files in flight per Dask worker thread, instead of quorlen.runs.cluster.IN_FLIGHT_PER_THREAD",
    )
    parser.add_argument("--s3", action="store_true", help="add the rows of local files against moto's S3 server")
    parser.add_argument("--s3-workers", type=counts, default=[1, 4], help="worker counts of the S3 rows")
    parser.add_argument("--no-processes", action="store_true", help="leave out the process rows")
    args = parser.parse_args()
    if args.window is not None:
        quorlen.runs.cluster.IN_FLIGHT_PER_THREAD = args.window

    config = quorlen.Config(8, 12, 2)
    cores = quorlen.usable_cores()
    with tempfile.TemporaryDirectory(prefix="quorlen-bench-") as scratch:
        corpus = os.path.join(scratch, "corpus")
        make_corpus(corpus, args.files, args.seconds, args.rate)
        # Start the process pool's fork server (it imports NumPy, soundfile
        # and the module once for all workers) before any clock runs, as the
        # Dask cluster is started before its clock.
        two_files = [os.path.join(corpus, "part0", "clip0000.flac"), os.path.join(corpus, "part1", "clip0001.flac")]
        quorlen.run_corpus(two_files, os.path.join(scratch, "warm-up"), config, jobs=2)
        rows = []
        for jobs in [] if args.no_processes else sorted({1, min(2, cores), cores}):
            measured = timed_run(corpus, os.path.join(scratch, f"jobs{jobs}"), config, jobs=jobs)
            name = f"{jobs} process{'es' if jobs > 1 else ''}" + (" (all cores)" if jobs == cores else "")
            rows.append((name, *measured))
        if not args.no_dask:
            measured = dask_run(corpus, os.path.join(scratch, "dask"), config, cores)
            rows.append((f"Dask LocalCluster, {cores} workers", *measured))
        if args.tiny:
            rows += tiny_rows(config, args)
        if args.s3:
            rows += s3_rows(scratch, corpus, config, args)

    print(
        f"{args.files} FLAC files of {args.seconds:g} s at {args.rate} Hz (half mono, half stereo), "
        f"J={config.J} Q={config.Q} depth={config.depth}; {platform.machine()}, {cores} usable cores, "
        f"Python {platform.python_version()}"
    )
    print()
    # The caller's CPU per file: its own thread's, and its whole process's
    # (with a LocalCluster's scheduler, which runs there).
    print("| set-up | files | wall time | files per second | caller's CPU per file: thread, process |")
    print("|---|---|---|---|---|")
    for name, written, elapsed, thread, process in rows:
        per_file = f"{1e6 * thread / written:.0f} µs, {1e6 * process / written:.0f} µs"
        print(f"| {name} | {written} | {elapsed:.2f} s | {written / elapsed:.1f} | {per_file} |")


if __name__ == "__main__":
    main()
