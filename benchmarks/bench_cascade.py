"""Time fingerprint() against the same cascade written with NumPy, ducc0 and pyFFTW (not a test).

    python benchmarks/bench_cascade.py [--repeat 15] [--only W1,W3]
    taskset -c 5 python benchmarks/bench_cascade.py --curve [--rounds 5] [--plot docs/gallery/speed.png]
    taskset -c 2-14 python benchmarks/bench_cascade.py --jobs 2,4,8 [--jobs-shape 8192x65536] [--jobs-sweep|--jobs-held]

Every workload runs one thread. The other cascades do what the module does
(zero padding to a power of two, per layer a forward complex64 FFT, the
layer's filter gains on the first N bins, an inverse FFT, the modulus), but
with their own rounding, so they are timing references, not bit references:
NumPy by hand (np.fft on complex64, np.abs), ducc0.fft.c2c and pyFFTW with
FFTW_MEASURE plans made before the clock starts; the 1/sqrt(P) scalings
are folded into the gains there. A library that is not installed is
skipped. The implementations take turns, one call each per round, so that a
change in the machine's load falls on all of them alike. Each column is a
median over the rounds, printed as milliseconds and as a ratio to the
module's time (above 1: the module is faster).

The last column is the peak memory one fingerprint() call adds on top of
its input, measured in a fresh process (Linux only: the resident
high-water mark is reset just before the call), next to the bound
output + plan + one row's work buffers + depth·N gains (+ one batch's
buffers where short rows run side by side).

--curve runs the size curve instead: single rows of 2^6 to 2^22 samples,
W1's row at depth 1 and 8, rows whose length is no power of two, batches of
2^20 samples in rows of 2^6 to 2^14, and 65536 rows of 1 to 32 samples
(J = 8, Q = 12). Each sample of a column is as many calls as take at least
MIN_SAMPLE_SECONDS, the implementations taking turns sample by sample; the
table gives the median time per input sample and layer in nanoseconds, the
peers' ratios to the module, and at the end the worst ratio against each
peer. It also draws those ratios (--plot).

--jobs times quorlen.fingerprint(..., jobs=N) on one large batch against one
call of the module: with a pool started for the call, and with a kept
quorlen.FingerprintPool, where the time of the copies into and out of shared
memory is shown beside the whole call's (out: none while the pool keeps
the memory of its results), and a kept pool on rows made by
quorlen.shared_rows, which are not copied in. With --jobs-sweep it gives the speed-ups of smaller
batches instead, the pool's thresholds set aside, to show where they belong.
With --jobs-held it times the loop `prints = pool.fingerprint(batch)`, which
holds the previous result while the next call runs, in kept pools allowed
one result memory and two, and the second call of the latter, which
reserves the second memory.
"""

import os

# One thread everywhere: NumPy's BLAS would otherwise start threads that spin
# beside the measurement (nothing here uses BLAS).
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import pathlib
import re
import statistics
import subprocess
import sys
import time

import numpy as np

import _quorlen_core as qc

# The padding and the filter schedule are the reference model's, which the
# tests hold to the module's.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
from reference_model import padded_length, schedule

# The peers are imported by main(), not here: the worker processes of --jobs
# import this file again, and would pay for them at every start.
ducc0 = pyfftw = None


def import_peers():
    global ducc0, pyfftw
    try:
        import ducc0
    except ImportError:
        ducc0 = None
    try:
        import pyfftw
    except ImportError:
        pyfftw = None


# (name, shape, J, Q, depth)
WORKLOADS = [
    ("W1", (65536,), 8, 12, 2),
    ("W2", (256, 4096), 8, 12, 2),
    ("W3", (1048576,), 8, 12, 2),
    ("short rows", (8192, 100), 8, 12, 2),
    ("2^22 samples", (4194304,), 8, 12, 2),
    ("W1 depth 1", (65536,), 8, 12, 1),
    ("W1 depth 8", (65536,), 8, 12, 8),
    ("W3 J=Q=64", (1048576,), 64, 64, 2),
]


def gains(J, Q, N, filters):
    """The filters' gains in float32: the module's formula with NumPy's rounding, vectorised, since the
    reference model's gains (libm's, one value at a time) would take minutes at these sizes."""
    f32 = np.float32
    omega = (np.arange(N, dtype=f32) * f32(6.2831855)) / f32(N)
    omega = np.where(omega > f32(3.1415927), omega - f32(6.2831855), omega).astype(f32)
    rows = []
    for i in filters:
        t = f32(i) / f32(Q)
        centre = f32(2.0) ** -t * f32(3.1415927)
        scale = f32(2.0) ** t * f32(0.8)
        d = (omega - centre) * scale
        g = np.exp(d * (f32(-0.5) * d)).astype(f32)
        m = g.max(initial=0)
        rows.append(g * (f32(0.98) / m) if m > 1e-12 else g)
    return rows


class NumpyCascade:
    name = "NumPy"

    def __init__(self, signal, layer_gains, P):
        self.signal, self.gains, self.P = signal, layer_gains, P

    def __call__(self):
        n = self.signal.shape[-1]
        x = np.zeros(self.signal.shape[:-1] + (self.P,), np.complex64)
        x[..., :n] = self.signal
        for layer, g in enumerate(self.gains):
            spectrum = np.fft.fft(x, axis=-1, norm="ortho")
            spectrum[..., :n] *= g
            spectrum[..., n:] = 0
            x = np.fft.ifft(spectrum, axis=-1, norm="ortho")
            x = np.abs(x).astype(np.complex64) if layer + 1 < len(self.gains) else np.abs(x)
        return x[..., :n]


class DuccCascade:
    name = "ducc0"

    def __init__(self, signal, layer_gains, P):
        n = signal.shape[-1]
        self.n, self.signal = n, signal
        self.x = np.zeros(signal.shape[:-1] + (P,), np.complex64)
        self.y = np.empty_like(self.x)
        self.gains = [np.concatenate([g / np.float32(P), np.zeros(P - n, np.float32)]) for g in layer_gains]

    def __call__(self):
        x, y = self.x, self.y
        x[...] = 0
        x[..., : self.n] = self.signal
        for layer, g in enumerate(self.gains):
            ducc0.fft.c2c(x, axes=(-1,), forward=True, nthreads=1, out=y)
            y *= g
            ducc0.fft.c2c(y, axes=(-1,), forward=False, nthreads=1, out=x)
            if layer + 1 < len(self.gains):
                np.abs(x, out=y.real)
                x.real = y.real
                x.imag = 0
        return np.abs(x[..., : self.n])


class FftwCascade:
    name = "pyFFTW"

    def __init__(self, signal, layer_gains, P):
        n = signal.shape[-1]
        self.n, self.signal = n, signal
        shape = signal.shape[:-1] + (P,)
        self.x = pyfftw.empty_aligned(shape, np.complex64)
        self.y = pyfftw.empty_aligned(shape, np.complex64)
        self.modulus = np.empty(shape, np.float32)
        self.forward = pyfftw.FFTW(
            self.x, self.y, axes=(-1,), direction="FFTW_FORWARD", flags=("FFTW_MEASURE",), threads=1
        )
        self.inverse = pyfftw.FFTW(
            self.y, self.x, axes=(-1,), direction="FFTW_BACKWARD", flags=("FFTW_MEASURE",), threads=1
        )
        self.gains = [np.concatenate([g / np.float32(P), np.zeros(P - n, np.float32)]) for g in layer_gains]

    def __call__(self):
        x = self.x
        x[...] = 0
        x[..., : self.n] = self.signal
        for layer, g in enumerate(self.gains):
            self.forward.execute()
            self.y *= g
            self.inverse.execute()
            if layer + 1 < len(self.gains):
                np.abs(x, out=self.modulus)
                x.real = self.modulus
                x.imag = 0
        return np.abs(x[..., : self.n])


def peer_runs(signal, config, J, Q, depth, others):
    """The module's call and each peer's, the peers checked coarsely against
    the module's result; a peer that does not agree is None."""
    N = signal.shape[-1]
    P = padded_length(N)
    layer_gains = gains(J, Q, N, schedule(J * Q, depth))
    reference = qc.fingerprint(signal, config)
    tolerance = 1e-2 * float(np.abs(reference).max())
    runs = [lambda: qc.fingerprint(signal, config)]
    for cascade in others:
        run = cascade(signal, layer_gains, P)
        got = np.asarray(run())
        runs.append(run if np.allclose(got, reference, rtol=0, atol=tolerance) else None)
    return runs


def median_ms(calls, repeat, budget):
    """Median milliseconds of each call, the calls taking turns so that a
    change in the machine's load falls on all of them alike."""
    for call in calls:
        call()  # warm-up
    times = [[] for _ in calls]
    started = time.perf_counter()
    while len(times[0]) < repeat and (len(times[0]) < 3 or time.perf_counter() - started < budget * len(calls)):
        for call, spent in zip(calls, times):
            t = time.perf_counter()
            call()
            spent.append(time.perf_counter() - t)
    return [statistics.median(spent) * 1e3 for spent in times]


PEAK_SCRIPT = """
import sys
import numpy as np
import _quorlen_core as qc

def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

shape, J, Q, depth = eval(sys.argv[1])
signal = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
config = qc.WSTConfig(J, Q, depth)
qc.fingerprint(signal[..., :1], config)  # load NumPy's array support first
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the high-water mark restarts from the current size
before = kib("VmRSS")
out = qc.fingerprint(signal, config)
print(kib("VmHWM") - before)
"""


def peak_of_one_call(shape, J, Q, depth):
    """KiB one call adds to a fresh process's resident high-water mark, or None."""
    try:
        done = subprocess.run(
            [sys.executable, "-c", PEAK_SCRIPT, repr((shape, J, Q, depth))], capture_output=True, text=True, check=True
        )
        return int(done.stdout.strip())
    except (OSError, ValueError, subprocess.CalledProcessError):
        return None


# Rows per batch on a CPU with AVX-512, the most the engine takes side by side.
BATCH_ROWS = 16


def bound_kib(shape, J, Q, depth):
    rows = int(np.prod(shape[:-1])) if len(shape) > 1 else 1
    N = shape[-1]
    P = padded_length(N)
    gains_held = min(depth, J * Q) * N
    floats = rows * N + 2 * P + 4 * P + gains_held  # output, twiddles, work buffers, gains
    if P < BATCH_ROWS**3 and rows >= BATCH_ROWS:
        # The batches' four lane-order buffers: the widest vectors' rows, at
        # least 64 positions of them.
        floats += 4 * BATCH_ROWS * max(P, 64)
    return floats * 4 / 1024


# --------------------------------------------------------------------------
# The size curve
# --------------------------------------------------------------------------

# (label, shape, depth), all at J = 8, Q = 12; the groups are drawn apart.
CURVE_GROUPS = [
    ("single rows", [(f"1x2^{k}" + {16: " (W1)", 20: " (W3)"}.get(k, ""), (1 << k,), 2) for k in range(6, 23, 2)]),
    ("depth", [("W1 depth 1", (65536,), 1), ("W1 depth 8", (65536,), 8)]),
    ("no power of two", [(f"1x{n}", (n,), 2) for n in (1000, 4097, 44100, 100000)]),
    (
        "2^20 samples",
        [
            (f"{(1 << 20) >> k}x2^{k}" + (" (W2)" if k == 12 else ""), ((1 << 20) >> k, 1 << k), 2)
            for k in range(6, 15, 2)
        ],
    ),
    ("tiny rows", [(f"65536x{n}", (65536, n), 2) for n in (1, 2, 4, 8, 16, 32)]),
]
CURVE_J, CURVE_Q = 8, 12
MIN_SAMPLE_SECONDS = 0.02


def calls_per_sample(call):
    """How many calls of `call` take at least MIN_SAMPLE_SECONDS."""
    call()  # warm-up
    count = 1
    while True:
        started = time.perf_counter()
        for _ in range(count):
            call()
        spent = time.perf_counter() - started
        if spent >= MIN_SAMPLE_SECONDS:
            return count
        count = max(count * 2, int(count * MIN_SAMPLE_SECONDS / max(spent, 1e-9) * 1.1) + 1)


def interleaved_seconds(calls, rounds):
    """Median seconds per call of each of `calls`: each round times one
    sample (of at least MIN_SAMPLE_SECONDS) of every call in turn."""
    counts = [calls_per_sample(call) for call in calls]
    samples = [[] for _ in calls]
    for _ in range(rounds):
        for call, count, spent in zip(calls, counts, samples):
            started = time.perf_counter()
            for _ in range(count):
                call()
            spent.append((time.perf_counter() - started) / count)
    return [statistics.median(spent) for spent in samples]


def cpu_facts():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    load = " ".join(f"{x:.2f}" for x in os.getloadavg()) if hasattr(os, "getloadavg") else "n/a"
    return model, cpus, load


def run_curve(args, others):
    model, cpus, load = cpu_facts()
    print(
        f"{model}; CPUs {cpus}; load average {load}; {args.rounds} rounds, samples >= {MIN_SAMPLE_SECONDS * 1e3:.0f} ms"
    )
    names = [c.name for c in others]
    header = f"{'shape':<18}{'d':>2}{'ours ns':>9}" + "".join(f"{n + ' ns':>12}" for n in names)
    header += "".join(f"{n + '/ours':>12}" for n in names) + f"{'peak MiB (bound)':>18}"
    print(header)
    rng = np.random.default_rng(1)
    results = []  # (group, label, ratios by peer name)
    for group, shapes in CURVE_GROUPS:
        for label, shape, depth in shapes:
            signal = rng.standard_normal(shape).astype(np.float32)
            config = qc.WSTConfig(CURVE_J, CURVE_Q, depth)
            runs = peer_runs(signal, config, CURVE_J, CURVE_Q, depth, others)
            timed = [run for run in runs if run is not None]
            seconds = iter(interleaved_seconds(timed, args.rounds))
            times = [next(seconds) if run is not None else None for run in runs]
            per = signal.size * depth
            ns = [None if t is None else t / per * 1e9 for t in times]
            ratios = {name: (None if t is None else t / times[0]) for name, t in zip(names, times[1:])}
            line = f"{label:<18}{depth:>2}{ns[0]:>9.2f}"
            line += "".join(f"{'differs' if v is None else f'{v:.2f}':>12}" for v in ns[1:])
            line += "".join(f"{'-' if r is None else f'{r:.2f}':>12}" for r in ratios.values())
            peak = peak_of_one_call(shape, CURVE_J, CURVE_Q, depth) if args.peak else None
            bound = bound_kib(shape, CURVE_J, CURVE_Q, depth) / 1024
            line += f"{(f'{peak / 1024:.1f}' if peak is not None else 'n/a') + f' ({bound:.1f})':>18}"
            print(line, flush=True)
            results.append((group, label, ratios))
    for name in names:
        known = [(ratios[name], label) for _, label, ratios in results if ratios[name] is not None]
        if known:
            worst, label = min(known)
            print(f"worst ratio against {name}: {worst:.2f} at {label}")
    print(f"load average at the end: {cpu_facts()[2]}")
    if args.plot:
        draw_curve(results, names, f"{model}, CPUs {','.join(map(str, cpus))}", args.plot)


def draw_curve(results, names, machine, path):
    try:
        import matplotlib
    except ImportError:
        print("no plot: matplotlib is not installed")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(14, 5.5), layout="constrained")
    x = np.arange(len(results))
    styles = {"NumPy": ("o", "tab:blue"), "ducc0": ("s", "tab:green"), "pyFFTW": ("^", "tab:red")}
    for name in names:
        marker, colour = styles.get(name, ("x", None))
        y = [np.nan if ratios[name] is None else ratios[name] for _, _, ratios in results]
        ax.plot(x, y, marker=marker, color=colour, label=f"{name} time / ours", linewidth=1.2)
    ax.axhline(1.0, color="black", linewidth=1.2)
    for bar, name in ((1.2, "pyFFTW"), (3.0, "NumPy")):
        if name in names:
            colour = styles[name][1]
            ax.axhline(
                bar,
                color=colour,
                linewidth=0.8,
                linestyle=(0, (4, 3)),
                alpha=0.7,
                label=f"the {bar:g}× bar against {name}",
            )
    ax.set_yscale("log", base=2)
    ax.yaxis.set_major_locator(matplotlib.ticker.LogLocator(base=2))
    ax.yaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}×" if v >= 1 else f"1/{1 / v:g}×"))
    ax.set_ylabel("peer's time / module's time (above 1: the module is faster)")
    ticks = [re.sub(r"2\^(\d+)", r"$2^{\1}$", label) for _, label, _ in results]
    ax.set_xticks(x, ticks, rotation=55, ha="right", rotation_mode="anchor", fontsize=8.5)
    ax.set_xlim(-0.6, len(results) - 0.4)
    start = 0
    groups = [group for group, _, _ in results]
    for group in dict.fromkeys(groups):
        count = groups.count(group)
        if start:
            ax.axvline(start - 0.5, color="0.8", linewidth=0.8)
        ax.text(
            start + (count - 1) / 2,
            1.0,
            re.sub(r"2\^(\d+)", r"$2^{\1}$", group),
            transform=ax.get_xaxis_transform(),
            ha="center",
            va="bottom",
            fontsize=9,
            color="0.35",
        )
        start += count
    ax.grid(axis="y", color="0.9", linewidth=0.6)
    ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1), fontsize=9, frameon=False)
    ax.set_title(
        f"fingerprint() against NumPy, ducc0 and pyFFTW cascades, one thread, J=8 Q=12\n{machine}", fontsize=10, pad=18
    )
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"drew {os.path.normpath(path)}")


# --------------------------------------------------------------------------
# jobs= on one large batch
# --------------------------------------------------------------------------

# Each doubling of work from 2^22 to 2^28 units at depth 2, in rows of 16384
# and of 65536 samples, and a few batches of short rows.
JOBS_SWEEP = [(128 << k, 16384) for k in range(7)] + [(32 << k, 65536) for k in range(7)] + [(65536, 8), (65536, 64)]


def run_jobs_sweep(counts, rounds):
    """Speed-ups of small batches with the pool's thresholds set aside: where
    processes start to pay, with a pool made for the call and with a kept one."""
    import quorlen
    from quorlen.arrays import parallel

    parallel.MIN_WORK_FOR_NEW_POOL = parallel.MIN_WORK_FOR_KEPT_POOL = 0
    config = qc.WSTConfig(8, 12, 2)
    quorlen.fingerprint(np.ones((4, 64), np.float32), config, jobs=2)  # the fork server starts
    pools = {n: quorlen.FingerprintPool(n) for n in counts}
    print(f"{'batch':>12}{'work':>8}{'one ms':>9}" + "".join(f"{f'new {n}':>8}{f'kept {n}':>8}" for n in counts))
    try:
        for rows, samples in JOBS_SWEEP:
            signal = np.random.default_rng(1).standard_normal((rows, samples)).astype(np.float32)
            calls = [lambda signal=signal: qc.fingerprint(signal, config)]
            for n in counts:
                calls.append(lambda n=n, signal=signal: quorlen.fingerprint(signal, config, jobs=n))
                calls.append(lambda n=n, signal=signal: pools[n].fingerprint(signal, config))
            times = [[] for _ in calls]
            for call in calls:
                call()
            for _ in range(rounds):
                for call, spent in zip(calls, times):
                    started = time.perf_counter()
                    call()
                    spent.append(time.perf_counter() - started)
            medians = [statistics.median(spent) for spent in times]
            work = parallel._work(rows, samples, 2)
            print(
                f"{f'{rows}x{samples}':>12}{f'2^{np.log2(work):.1f}':>8}{medians[0] * 1e3:>9.1f}"
                + "".join(f"{medians[0] / m:>8.2f}" for m in medians[1:])
            )
    finally:
        for pool in pools.values():
            pool.close()


def _timed(spent, function):
    def timed(*args):
        started = time.perf_counter()
        try:
            return function(*args)
        finally:
            spent.append(time.perf_counter() - started)

    return timed


def run_jobs_held(args, counts, rows, samples):
    """The loop `prints = pool.fingerprint(batch)`, which holds the previous
    result while the next call runs: kept pools allowed one result memory
    and two, taking turns call by call."""
    import quorlen
    from quorlen.arrays import kept_result

    model, cpus, load = cpu_facts()
    print(f"{model}; CPUs {cpus}; load average {load}")
    signal = np.random.default_rng(1).standard_normal((rows, samples)).astype(np.float32)
    config = qc.WSTConfig(8, 12, 2)
    reference = qc.fingerprint(signal, config).tobytes()
    calls = 2 + 2 * args.rounds
    print(
        f"{rows}x{samples}, J=8 Q=12 depth 2, {calls} calls holding the previous result,"
        f" medians of the last {calls - 2}"
    )
    print(f"{'jobs':>5}{'1 memory s':>12}{'range':>16}{'2 memories s':>14}{'range':>16}{'2nd call s':>12}")
    allowed = kept_result.KEPT_RESULTS
    for n in counts:
        pools = {1: quorlen.FingerprintPool(n), 2: quorlen.FingerprintPool(n)}
        held = dict.fromkeys(pools)
        times = {memories: [] for memories in pools}
        try:
            for call in range(calls):
                for memories, pool in pools.items():
                    kept_result.KEPT_RESULTS = memories
                    started = time.perf_counter()
                    held[memories] = pool.fingerprint(signal, config)
                    times[memories].append(time.perf_counter() - started)
                    if call < 2:
                        assert held[memories].tobytes() == reference, "jobs= changed the bits"
        finally:
            kept_result.KEPT_RESULTS = allowed
            held.clear()
            for pool in pools.values():
                pool.close()
        line = f"{n:>5}"
        for memories in pools:
            later = times[memories][2:]
            line += f"{statistics.median(later):>{12 if memories == 1 else 14}.3f}"
            line += f"{f'{min(later):.3f}-{max(later):.3f}':>16}"
        print(line + f"{times[2][1]:>12.3f}")
    print(f"load average at the end: {cpu_facts()[2]}")


def run_jobs(args):
    import quorlen
    from quorlen.arrays import parallel

    if args.jobs_sweep:
        run_jobs_sweep([int(n) for n in args.jobs.split(",")], args.rounds)
        return
    if args.jobs_held:
        rows, samples = map(int, args.jobs_shape.lower().split("x"))
        run_jobs_held(args, [int(n) for n in args.jobs.split(",")], rows, samples)
        return

    model, cpus, load = cpu_facts()
    rows, samples = map(int, args.jobs_shape.lower().split("x"))
    counts = [int(n) for n in args.jobs.split(",")]
    print(f"{model}; CPUs {cpus}; load average {load}")
    signal = np.random.default_rng(1).standard_normal((rows, samples)).astype(np.float32)
    # The same rows where the workers read them: no copy in.
    shared = quorlen.shared_rows(signal.shape)
    shared[...] = signal
    config = qc.WSTConfig(8, 12, 2)
    reference = qc.fingerprint(signal, config)
    # The copies a kept pool makes, timed where they are made: rows into the
    # segment by the calling thread, results out of it by a thread of its
    # own while the workers go on (so that its time is mostly hidden). A
    # kept pool whose last result is no longer held copies nothing out (its
    # workers write into the memory it keeps for results): 0 there.
    copied_in, copied_out = [], []
    parallel._copy_in = _timed(copied_in, parallel._copy_in)
    parallel._copy_out = _timed(copied_out, parallel._copy_out)
    print(f"{rows}x{samples}, J=8 Q=12 depth 2, medians of {args.rounds} rounds taking turns")
    print(
        f"{'jobs':>5}{'new pool s':>12}{'speed-up':>10}{'kept pool s':>13}{'speed-up':>10}"
        f"{'copy in s':>11}{'copy out s':>12}{'shared_rows s':>15}{'speed-up':>10}{'copy in s':>11}"
    )
    pools = {n: quorlen.FingerprintPool(n) for n in counts}
    try:
        calls = [lambda: qc.fingerprint(signal, config)]
        for n in counts:
            calls.append(lambda n=n: quorlen.fingerprint(signal, config, jobs=n))
            calls.append(lambda n=n: pools[n].fingerprint(signal, config))
            calls.append(lambda n=n: pools[n].fingerprint(shared, config))
        for call in calls[1:]:
            assert call().tobytes() == reference.tobytes(), "jobs= changed the bits"
        del reference
        times = [[] for _ in calls]
        copies = [[] for _ in calls]
        for _ in range(args.rounds):
            for call, spent, copy in zip(calls, times, copies):
                del copied_in[:], copied_out[:]
                started = time.perf_counter()
                call()
                spent.append(time.perf_counter() - started)
                copy.append((sum(copied_in), sum(copied_out)))
        one = statistics.median(times[0])
        print(f"{1:>5}{one:>12.3f}{1:>10.2f}{one:>13.3f}{1:>10.2f}{0:>11.3f}{0:>12.3f}{one:>15.3f}{1:>10.2f}{0:>11.3f}")
        for i, n in enumerate(counts):
            new, kept, in_place = (statistics.median(times[1 + 3 * i + k]) for k in range(3))
            kept_in = statistics.median(c[0] for c in copies[2 + 3 * i])
            kept_out = statistics.median(c[1] for c in copies[2 + 3 * i])
            shared_in = statistics.median(c[0] for c in copies[3 + 3 * i])
            print(
                f"{n:>5}{new:>12.3f}{one / new:>10.2f}{kept:>13.3f}{one / kept:>10.2f}"
                f"{kept_in:>11.3f}{kept_out:>12.3f}{in_place:>15.3f}{one / in_place:>10.2f}{shared_in:>11.3f}"
            )
    finally:
        for pool in pools.values():
            pool.close()
    print(f"load average at the end: {cpu_facts()[2]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--budget", type=float, default=6.0, help="seconds per column before repeats stop")
    parser.add_argument("--only", help="comma-separated workload names")
    parser.add_argument("--curve", action="store_true", help="run the size curve instead of the workloads")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the curve and of --jobs")
    parser.add_argument(
        "--plot",
        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "gallery", "speed.png"),
        help="where the curve's picture goes ('' for none)",
    )
    parser.add_argument("--no-peak", dest="peak", action="store_false", help="skip the curve's memory column")
    parser.add_argument("--jobs", help="comma-separated process counts: time fingerprint(..., jobs=N)")
    parser.add_argument("--jobs-shape", default="8192x65536", help="rows x samples of the --jobs batch")
    parser.add_argument(
        "--jobs-sweep",
        action="store_true",
        help="with --jobs: speed-ups of small batches, the pool's thresholds set aside",
    )
    parser.add_argument(
        "--jobs-held",
        action="store_true",
        help="with --jobs: a loop that holds the previous result, kept pools of one and of two result memories",
    )
    args = parser.parse_args()
    wanted = set(args.only.split(",")) if args.only else None

    if args.jobs:
        run_jobs(args)
        return
    import_peers()
    others = [NumpyCascade] + ([DuccCascade] if ducc0 else []) + ([FftwCascade] if pyfftw else [])
    missing = [name for name, module in (("ducc0", ducc0), ("pyFFTW", pyfftw)) if module is None]
    if missing:
        print("skipped (not installed): " + ", ".join(missing))
    if args.curve:
        run_curve(args, others)
        return
    header = f"{'workload':<14}{'shape':>14}{'J,Q,d':>9}{'ours ms':>10}"
    header += "".join(f"{c.name + ' ms (ratio)':>22}" for c in others)
    header += f"{'peak MiB (bound)':>20}"
    print(header)
    rng = np.random.default_rng(1)
    for name, shape, J, Q, depth in WORKLOADS:
        if wanted and name not in wanted:
            continue
        signal = rng.standard_normal(shape).astype(np.float32)
        config = qc.WSTConfig(J, Q, depth)
        candidates = peer_runs(signal, config, J, Q, depth, others)
        runs, columns = candidates[:1], []
        for run in candidates[1:]:
            columns.append(None if run is None else len(runs))
            if run is not None:
                runs.append(run)
        times = median_ms(runs, args.repeat, args.budget)
        ours = times[0]
        line = f"{name:<14}{'x'.join(map(str, shape)):>14}{f'{J},{Q},{depth}':>9}{ours:>10.2f}"
        for column in columns:
            if column is None:
                line += f"{'(differs!)':>22}"
            else:
                line += f"{f'{times[column]:.2f} ({times[column] / ours:.2f}x)':>22}"
        peak = peak_of_one_call(shape, J, Q, depth)
        bound = bound_kib(shape, J, Q, depth) / 1024
        line += f"{(f'{peak / 1024:.1f}' if peak is not None else 'n/a') + f' ({bound:.1f})':>20}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
