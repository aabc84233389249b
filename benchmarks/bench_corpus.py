"""Files per second of the corpus runner: 1, 2 and all usable cores, and a Dask local cluster.

    .venv/bin/python benchmarks/bench_corpus.py [--files 240] [--seconds 3] [--rate 16000]

Not a test. Writes a corpus of generated audio (tones and noise, mono and
stereo FLAC) into a temporary folder, fingerprints all of it once per set-up
into a fresh output folder, and prints a Markdown table. Each set-up's time
covers the whole run: starting the workers, reading, fingerprinting, writing
the .npy files and the manifest. The Dask cluster runs one single-threaded
worker process per usable core on 127.0.0.1, started before the clock runs;
likewise the process pools' fork server is started by a warm-up run first.
"""

import argparse
import os
import platform
import tempfile
import time

import numpy as np
import soundfile

import quorlen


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
    start = time.perf_counter()
    summary = quorlen.run_corpus([corpus], out, config, **where)
    elapsed = time.perf_counter() - start
    assert summary.ok and summary.skipped == 0, summary.errors
    return summary.written, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=240)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask row")
    args = parser.parse_args()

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
        for jobs in sorted({1, min(2, cores), cores}):
            written, elapsed = timed_run(corpus, os.path.join(scratch, f"jobs{jobs}"), config, jobs=jobs)
            rows.append(
                (
                    f"{jobs} process{'es' if jobs > 1 else ''}" + (" (all cores)" if jobs == cores else ""),
                    written,
                    elapsed,
                )
            )
        if not args.no_dask:
            from distributed import Client, LocalCluster

            with (
                LocalCluster(
                    n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
                ) as cluster,
                Client(cluster) as client,
            ):
                written, elapsed = timed_run(corpus, os.path.join(scratch, "dask"), config, client=client)
                rows.append((f"Dask LocalCluster, {cores} workers", written, elapsed))

    print(
        f"{args.files} FLAC files of {args.seconds:g} s at {args.rate} Hz (half mono, half stereo), "
        f"J={config.J} Q={config.Q} depth={config.depth}; {platform.machine()}, {cores} usable cores, "
        f"Python {platform.python_version()}"
    )
    print()
    print("| set-up | files | wall time | files per second |")
    print("|---|---|---|---|")
    for name, written, elapsed in rows:
        print(f"| {name} | {written} | {elapsed:.2f} s | {written / elapsed:.1f} |")


if __name__ == "__main__":
    main()
