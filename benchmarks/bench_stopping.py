"""How fast a corpus run stops while its workers hold long files (not a test).

    python benchmarks/bench_stopping.py [--signal SIGINT|SIGTERM|SIGHUP|SIGKILL] [--jobs 4] [--repeat 5]

Makes four half-second clips and runs `quorlen fingerprint DIR --out OUT
--depth 10000000 --jobs N` on them: every worker is then inside a file that
would take tens of minutes. Two seconds in, the signal goes to the run's own
process (not its group, so that only the run's own handling can stop the
workers), and three times are printed, each from the moment it was sent:

- exit: the run's process has ended;
- stderr EOF: no process holds the run's standard error open any more (what
  a caller's communicate() waits for);
- all gone: no process the run started (workers, forkserver, resource
  tracker) is still running.

For SIGKILL the run cannot clean up: "all gone" is then the time the
orphans take to notice and end.
"""

import argparse
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile

# The process-tree readers the signal tests use.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
from process_tree import descendants, still_running


def one_stop(command, signum):
    run = subprocess.Popen(
        command,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    time.sleep(2.0)
    family = descendants(run.pid)
    sent = time.monotonic()
    run.send_signal(signum)
    run.wait()
    exited = time.monotonic()
    run.stderr.read()
    eof = time.monotonic()
    while still_running(family):
        time.sleep(0.001)
    gone = time.monotonic()
    return exited - sent, eof - sent, gone - sent, len(family), run.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--signal", default="SIGINT", choices=["SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"])
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    quorlen = pathlib.Path(sys.executable).parent / "quorlen"
    with tempfile.TemporaryDirectory() as scratch:
        clips = pathlib.Path(scratch, "clips")
        clips.mkdir()
        for i in range(4):
            samples = 0.1 * np.random.default_rng(i).standard_normal(4000)
            soundfile.write(clips / f"c{i}.wav", samples.astype(np.float32), 8000, subtype="FLOAT")
        out = pathlib.Path(scratch, "prints")
        command = [
            str(quorlen),
            "fingerprint",
            str(clips),
            "--out",
            str(out),
            "--depth",
            "10000000",
            "--jobs",
            str(args.jobs),
            "--quiet",
        ]
        print(" ".join(command[1:]).replace(scratch, "$SCRATCH"), f"then {args.signal} after 2 s")
        rows = []
        for _ in range(args.repeat):
            shutil.rmtree(out, ignore_errors=True)
            rows.append(one_stop(command, getattr(signal, args.signal)))
            exited, eof, gone, processes, code = rows[-1]
            print(
                f"exit {exited * 1e3:7.1f} ms   stderr EOF {eof * 1e3:7.1f} ms   "
                f"all {processes} processes gone {gone * 1e3:7.1f} ms   exit code {code}"
            )
        print(
            "median: "
            + "   ".join(
                f"{name} {statistics.median(r[i] for r in rows) * 1e3:.1f} ms"
                for i, name in enumerate(["exit", "stderr EOF", "all gone"])
            )
        )


if __name__ == "__main__":
    main()
