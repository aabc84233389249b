"""Peak memory of deep cascades and Ctrl-C latency of long calls (not a test).

    python benchmarks/bench_hardening.py [--repeat 3] [--skip-memory] [--skip-interrupt]

Peak memory: one call on a 1 x 2**22 signal at depth 2, 50 and 96 (J=1,
Q=depth, so that every layer reads its own filter), measured as the growth
of the child process's peak resident set beyond its input, in MiB.

Interrupt latency: each long call gets SIGINT one second after it starts;
the latency is the time from the signal to the KeyboardInterrupt in the
caller (both clocks are CLOCK_MONOTONIC), worst of --repeat runs.
"""

import argparse
import signal
import subprocess
import sys
import textwrap
import time

PEAK = """
import resource
import numpy as np
import _quorlen_core as qc
x = np.random.default_rng(0).standard_normal(1 << 22, dtype=np.float32)
qc.fingerprint(x[:8], qc.WSTConfig(1, 1, 1))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = qc.fingerprint(x, qc.WSTConfig(1, {depth}, {depth}))
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""

LONG_CALLS = [
    ("1 x 2^24, depth 8", "np.ones(1 << 24, np.float32), 8, 12, 8"),
    ("40,000 x 4,096, depth 8", "np.ones((40000, 4096), np.float32), 8, 12, 8"),
    ("N = 4,096, depth 10^6", "np.ones(4096, np.float32), 8, 12, 10**6"),
    ("N = 1, depth 10^8", "np.ones(1, np.float32), 1, 1, 10**8"),
]

INTERRUPTED = """
import time
import numpy as np
import _quorlen_core as qc
signal_, J, Q, depth = {call}
print("ready", flush=True)
try:
    qc.fingerprint(signal_, qc.WSTConfig(J, Q, depth))
    print("finished")
except KeyboardInterrupt:
    print(repr(time.monotonic()))
"""


def peak_memory():
    print("peak memory of one call beyond its 16 MiB input (the output is another 16 MiB):")
    for depth in (2, 50, 96):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(PEAK.format(depth=depth))],
            capture_output=True,
            text=True,
            check=True,
        )
        print(f"  1 x 2^22, depth {depth:>3}: {float(proc.stdout):8.1f} MiB")


def interrupt_latency(repeat):
    print(f"Ctrl-C latency, worst of {repeat}:")
    for name, call in LONG_CALLS:
        worst = 0.0
        for _ in range(repeat):
            child = subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(INTERRUPTED.format(call=call))],
                stdout=subprocess.PIPE,
                text=True,
            )
            child.stdout.readline()
            time.sleep(1.0)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=120)
            if out.strip() == "finished":
                raise SystemExit(f"{name}: the call finished before the signal")
            worst = max(worst, float(out) - sent)
        print(f"  {name:<26} {worst * 1e3:8.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--skip-interrupt", action="store_true")
    args = parser.parse_args()
    if not args.skip_memory:
        peak_memory()
    if not args.skip_interrupt:
        interrupt_latency(args.repeat)


if __name__ == "__main__":
    main()
