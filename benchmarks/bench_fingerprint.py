"""Time fingerprint() on the two reference workloads (not a test).

    python benchmarks/bench_fingerprint.py [--repeat 15]

Prints the best and the median wall time of each workload over the repeats,
and a digest of the result, so that a change can be checked to keep the
bits while it changes the speed.
"""

import argparse
import hashlib
import statistics
import time

import numpy as np

import _quorlen_core as qc

WORKLOADS = [
    # (name, shape, J, Q, depth)
    ("1-D, 65,536 samples", (65536,), 8, 12, 2),
    ("256 rows x 4,096 samples", (256, 4096), 8, 12, 2),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    for name, shape, J, Q, depth in WORKLOADS:
        signal = rng.standard_normal(shape).astype(np.float32)
        config = qc.WSTConfig(J, Q, depth)
        out = qc.fingerprint(signal, config)  # warm-up, and the digest
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            qc.fingerprint(signal, config)
            times.append(time.perf_counter() - start)
        digest = hashlib.sha256(out.tobytes()).hexdigest()[:16]
        print(
            f"{name:<26} J={J} Q={Q} depth={depth}: best {min(times) * 1e3:8.2f} ms, "
            f"median {statistics.median(times) * 1e3:8.2f} ms  (result {digest})"
        )


if __name__ == "__main__":
    main()
