"""Time single-row fingerprint() calls under two or more builds of the module, taking turns (not a test).

    python benchmarks/bench_builds.py BUILD_DIR BUILD_DIR [...] [--lengths 64,1024] [--rounds 40]

Each BUILD_DIR holds a `_quorlen_core` extension (such as the folder of
scripts/build_module_variant.sh), which a child interpreter loads through
PYTHONPATH and keeps for the whole run. In every round each build times
one sample of calls of every length in turn, so that a drift in the
machine's speed falls on all of them alike; each cell is the median over the
rounds of the time of one call (J=8, Q=12, depth 2, one row of N
standard-normal samples), in microseconds, and the last columns are the
first build's time over each other build's.
"""

import argparse
import os
import statistics
import subprocess
import sys

# A child serves one build: for each line "N CALLS" it times CALLS calls on
# one row of N samples and answers with the seconds they took.
CHILD = """
import sys, time
import numpy as np
import _quorlen_core as qc

config = qc.WSTConfig(8, 12, 2)
rows = {}
for line in sys.stdin:
    n, calls = map(int, line.split())
    if n not in rows:
        rows[n] = np.random.default_rng(1).standard_normal(n).astype(np.float32)
        for _ in range(20):
            qc.fingerprint(rows[n], config)  # warm-up
    started = time.perf_counter()
    for _ in range(calls):
        qc.fingerprint(rows[n], config)
    print(time.perf_counter() - started, flush=True)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="folders that hold a _quorlen_core build")
    parser.add_argument("--lengths", default="64,128,256,1000,1024,2048,4096")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--sample-ms", type=float, default=20.0, help="length of one timed sample")
    args = parser.parse_args()
    if len(args.builds) < 2:
        parser.error("give at least two builds to compare")
    lengths = [int(n) for n in args.lengths.split(",")]
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD],
            env=dict(os.environ, PYTHONPATH=os.path.abspath(build)),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for build in args.builds
    ]

    def seconds(child, n, calls):
        child.stdin.write(f"{n} {calls}\n")
        child.stdin.flush()
        return float(child.stdout.readline())

    try:
        # Calls per sample from the first build's speed, the same for all.
        counts = {}
        for n in lengths:
            calls = 1
            while seconds(children[0], n, calls) < args.sample_ms / 1e3:
                calls *= 2
            counts[n] = calls
        samples = [{n: [] for n in lengths} for _ in children]
        for _ in range(args.rounds):
            for n in lengths:
                for child, spent in zip(children, samples):
                    spent[n].append(seconds(child, n, counts[n]) / counts[n] * 1e6)
    finally:
        for child in children:
            child.stdin.close()
            child.wait()
    medians = [{n: statistics.median(spent[n]) for n in lengths} for spent in samples]
    names = [os.path.basename(os.path.normpath(b)) for b in args.builds]
    print(f"median µs per call over {args.rounds} rounds of samples of >= {args.sample_ms:g} ms, J=8 Q=12 depth 2")
    header = f"{'N':>8}" + "".join(f"{name:>16}" for name in names)
    header += "".join(f"{names[0] + '/' + name:>24}" for name in names[1:])
    print(header)
    for n in lengths:
        line = f"{n:>8}" + "".join(f"{cells[n]:>16.1f}" for cells in medians)
        line += "".join(f"{medians[0][n] / cells[n]:>24.2f}" for cells in medians[1:])
        print(line)


if __name__ == "__main__":
    main()
