"""Peak memory and time of `quorlen plot` on a long file (not a test).

    .venv/bin/python benchmarks/bench_plot_memory.py [--minutes 60] [--rate 16000] [--channels 1]
                                                     [--duration 60 --duration all ...] [--keep FILE]

Writes a WAV of the given length (16-bit, a gated tone over noise, made a
minute at a time so that making it costs little memory), then runs
`quorlen plot` on it once per --duration in a fresh process each and prints
a Markdown table: the wall time and the peak resident memory of that
process (its own ru_maxrss, from wait4 in a small launcher), beside the
size of the file's samples as float32 and the size of the picture. The
first row runs `python -c "import quorlen.plot, matplotlib.pyplot"` for the
memory every run starts from.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile


def write_long_file(path, minutes, rate, channels):
    rng = np.random.default_rng(1)
    with soundfile.SoundFile(path, "w", rate, channels, subtype="PCM_16") as out:
        for minute in range(minutes):
            t = minute * 60 + np.arange(60 * rate) / rate
            tone = 0.3 * np.sin(2 * np.pi * 440 * t) * (np.sin(2 * np.pi * t / 3) > 0)
            block = tone[:, None] + 0.02 * rng.standard_normal((t.size, channels))
            out.write(block.astype(np.float32))


# A child's ru_maxrss starts from the RSS of the process it was forked
# from (Linux keeps the high-water mark across exec), and this script holds
# a minute of samples at a time. So each run is started by this small
# launcher, itself freshly executed, which reports its own child's peak.
LAUNCHER = """
import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
child.returncode = os.waitstatus_to_exitcode(status)
print(child.returncode, usage.ru_maxrss)
"""


def measured(command, env):
    """Wall seconds and peak RSS in bytes of one run of `command`."""
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", LAUNCHER, *command], capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    code, peak_kib = (int(word) for word in proc.stdout.split())
    if code != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{proc.stderr}")
    return seconds, peak_kib * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--channels", type=int, default=1)
    parser.add_argument(
        "--duration", action="append", default=None, help="the plot's --duration; repeat for several runs (default: 60)"
    )
    parser.add_argument("--keep", metavar="FILE", help="write the long file here and keep it")
    args = parser.parse_args()
    durations = args.duration or ["60"]

    with tempfile.TemporaryDirectory() as scratch:
        audio = pathlib.Path(args.keep) if args.keep else pathlib.Path(scratch, "long.wav")
        if not audio.exists():
            write_long_file(audio, args.minutes, args.rate, args.channels)
        script = pathlib.Path(sys.executable).parent / "quorlen"
        samples = args.minutes * 60 * args.rate * args.channels * 4
        print(
            f"{args.minutes} min, {args.rate} Hz, {args.channels} channel(s): "
            f"{audio.stat().st_size / 1e6:.0f} MB "
            f"on disk, {samples / 1e6:.0f} MB as float32\n"
        )
        print("| run | wall time | peak RSS | picture |")
        print("|---|---|---|---|")
        env = {**os.environ, "MPLCONFIGDIR": os.path.join(scratch, "mpl")}
        baseline = [sys.executable, "-c", "import quorlen.plot, matplotlib.pyplot"]
        seconds, peak = measured(baseline, env)
        print(f"| import only | {seconds:.1f} s | {peak / 1e6:.0f} MB | |")
        for duration in durations:
            picture = pathlib.Path(scratch, f"plot_{duration}.png")
            command = [str(script), "plot", str(audio), "--out", str(picture), "--duration", duration]
            seconds, peak = measured(command, env)
            print(
                f"| --duration {duration} | {seconds:.1f} s | {peak / 1e6:.0f} MB | "
                f"{picture.stat().st_size / 1e3:.0f} KB |"
            )


if __name__ == "__main__":
    main()
