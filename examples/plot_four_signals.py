"""
Four signals and their fingerprints
===================================

One second of four signals at 8 kHz: a rising chirp, a three-note chord, a
tone buried in noise and a click train. All four rows go through
:func:`quorlen.fingerprint` in one call, and
``quorlen.plot.draw_fingerprints`` draws each signal's spectrogram above its
fingerprint, on one time axis.

What the picture shows, panel by panel: :doc:`/plot`.
"""

import hashlib

import numpy as np

import quorlen
from quorlen.plot import draw_fingerprints

RATE = 8000
t = np.arange(RATE) / RATE
rng = np.random.default_rng(2026)
signals = np.stack(
    [
        np.sin(2 * np.pi * (50 * t + 0.5 * (1500 - 50) * t**2)),  # 50 Hz up to 1.5 kHz
        sum(np.sin(2 * np.pi * f * t) for f in (220.0, 277.2, 329.6)) / 3,  # A minor
        0.4 * np.sin(2 * np.pi * 440 * t) + rng.normal(0, 0.5, t.size),
        (np.arange(t.size) % 400 == 0).astype(float),  # a click every 50 ms
    ]
).astype(np.float32)
names = [
    "chirp 50 Hz to 1.5 kHz",
    "A minor chord",
    "440 Hz tone in noise",
    "click train, 20 Hz",
]

config = quorlen.Config(J=6, Q=8, depth=2)
prints = quorlen.fingerprint(signals, config)  # one fingerprint row per signal row
print(prints.shape, prints.dtype)

# %%
# The fingerprint is reproducible to the last bit: the same samples and
# settings give the same bytes on every run, so a digest identifies it.

for name, row in zip(names, prints):
    print(f"{name:<24} {hashlib.sha256(row.tobytes()).hexdigest()[:16]}")

# %%
# Each spectrogram has its own decibel scale here (``one_scale=False``), since
# the four signals are unrelated; the dashed line marks the band that layer 0,
# the fingerprint's first, follows.

draw_fingerprints(
    names,
    signals,
    prints,
    RATE,
    config,
    "four_signals.png",
    max_frequency=2000,
    title="four signals, 1 s at 8000 Hz",
    one_scale=False,
)
