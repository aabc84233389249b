"""Time fingerprint() against the same cascade written with NumPy, ducc0 and pyFFTW (not a test).

    python benchmarks/bench_cascade.py [--repeat 15] [--only W1,W3]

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
output + plan + one row's work buffers + depth·N gains.
"""
import os

# One thread everywhere: NumPy's BLAS would otherwise start threads that spin
# beside the measurement (nothing here uses BLAS).
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import statistics
import subprocess
import sys
import time

import numpy as np  # noqa: E402

import _quorlen_core as qc  # noqa: E402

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


def padded_length(n):
    p = 1
    while p < n:
        p *= 2
    return p


def schedule(num_filters, depth):
    return [min(num_filters - 1, ((layer + 1) * num_filters) // (depth + 1)) for layer in range(depth)]


def gains(J, Q, N, filters):
    """The filters' gains in float32 (the module's formula, NumPy's rounding)."""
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
        self.forward = pyfftw.FFTW(self.x, self.y, axes=(-1,), direction="FFTW_FORWARD",
                                   flags=("FFTW_MEASURE",), threads=1)
        self.inverse = pyfftw.FFTW(self.y, self.x, axes=(-1,), direction="FFTW_BACKWARD",
                                   flags=("FFTW_MEASURE",), threads=1)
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
        done = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, repr((shape, J, Q, depth))],
                              capture_output=True, text=True, check=True)
        return int(done.stdout.strip())
    except (OSError, ValueError, subprocess.CalledProcessError):
        return None


def bound_kib(shape, J, Q, depth):
    rows = int(np.prod(shape[:-1])) if len(shape) > 1 else 1
    N = shape[-1]
    P = padded_length(N)
    gains_held = min(depth, J * Q) * N
    floats = rows * N + 2 * P + 4 * P + gains_held  # output, twiddles, work buffers, gains
    return floats * 4 / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--budget", type=float, default=6.0, help="seconds per column before repeats stop")
    parser.add_argument("--only", help="comma-separated workload names")
    args = parser.parse_args()
    wanted = set(args.only.split(",")) if args.only else None

    others = [NumpyCascade] + ([DuccCascade] if ducc0 else []) + ([FftwCascade] if pyfftw else [])
    missing = [name for name, module in (("ducc0", ducc0), ("pyFFTW", pyfftw)) if module is None]
    if missing:
        print("skipped (not installed): " + ", ".join(missing))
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
        N = shape[-1]
        P = padded_length(N)
        layer_gains = gains(J, Q, N, schedule(J * Q, depth))
        reference = qc.fingerprint(signal, config)
        runs, columns = [lambda: qc.fingerprint(signal, config)], []
        for cascade in others:
            run = cascade(signal, layer_gains, P)
            # A coarse check that the reference computes the same thing.
            got = np.asarray(run())
            if np.allclose(got, reference, rtol=0, atol=1e-2 * float(np.abs(reference).max())):
                columns.append(len(runs))
                runs.append(run)
            else:
                columns.append(None)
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
