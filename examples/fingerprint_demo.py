"""Fingerprint a few recognisable signals and draw them beside their fingerprints.

    python examples/fingerprint_demo.py [--out fingerprint_demo.png]

Makes one second of four signals at 8 kHz (a rising chirp, a three-tone
chord, a tone buried in noise and a click train), fingerprints all four rows
in one call, prints a short summary and writes a PNG with each signal's
spectrogram above its fingerprint, on one time axis (the drawing is
`quorlen.plot`'s, shared with `quorlen plot`; each spectrogram has its own dB
scale, as the signals are unrelated). Running it twice prints the same
digests: the fingerprint is reproducible to the last bit.
"""

import argparse
import hashlib
import time

import numpy as np

import _quorlen_core as qc
from quorlen import Config
from quorlen.plot import draw_fingerprints

RATE = 8000
N = 8000


def make_signals():
    t = np.arange(N) / RATE
    rng = np.random.default_rng(2026)
    chirp = np.sin(2 * np.pi * (50 * t + 0.5 * (1500 - 50) * t**2))
    chord = sum(np.sin(2 * np.pi * f * t) for f in (220.0, 277.2, 329.6)) / 3
    noisy_tone = 0.4 * np.sin(2 * np.pi * 440 * t) + rng.normal(0, 0.5, N)
    clicks = np.zeros(N)
    clicks[::400] = 1.0
    names = ["chirp 50 Hz -> 1.5 kHz", "A minor chord", "440 Hz tone in noise", "click train, 20 Hz"]
    return names, np.stack([chirp, chord, noisy_tone, clicks]).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="fingerprint_demo.png", help="where to write the plot")
    parser.add_argument("-J", type=int, default=6)
    parser.add_argument("-Q", type=int, default=8)
    parser.add_argument("--depth", type=int, default=2)
    args = parser.parse_args()

    names, signals = make_signals()
    config = qc.WSTConfig(args.J, args.Q, args.depth)
    start = time.perf_counter()
    prints = qc.fingerprint(signals, config)
    elapsed = time.perf_counter() - start

    print(
        f"_quorlen_core: {signals.shape[0]} rows x {signals.shape[1]} samples, "
        f"J={config.J} Q={config.Q} depth={config.depth}: {elapsed * 1e3:.1f} ms "
        f"(l1_norm_psi = {config.l1_norm_psi!r})"
    )
    print(f"{'signal':<24} {'mean':>9} {'max':>9}  sha256 of the fingerprint")
    for name, row in zip(names, prints):
        digest = hashlib.sha256(row.tobytes()).hexdigest()[:16]
        print(f"{name:<24} {row.mean():9.5f} {row.max():9.5f}  {digest}")

    try:
        draw_fingerprints(
            names,
            signals,
            prints,
            RATE,
            Config.from_wst(config),
            args.out,
            max_frequency=2000,
            title=f"four signals, {N / RATE:g} s at {RATE} Hz",
            one_scale=False,
        )
    except ImportError:
        print("matplotlib is not installed (pip install '.[plot]'): no plot written")
        return
    print(f"plot written to {args.out}")


if __name__ == "__main__":
    main()
