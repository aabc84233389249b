"""
How alike two fingerprints are
==============================

The same two seconds of noise, made louder, with hiss added, and 10 ms late,
each compared with the original by the distance of their fingerprints
divided by their norms: 0 for signals alike but for their level. A shift in
time does not go away by itself; cut the fingerprints to line up, and the
two agree again.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorlen

config = quorlen.Config(J=8, Q=12, depth=2)
rng = np.random.default_rng(7)
take = rng.standard_normal(32000, dtype=np.float32)  # 2 s at 16 kHz
a = quorlen.fingerprint(take, config)
again = quorlen.fingerprint(take.copy(), config)
print(np.array_equal(a, again))  # the same samples: the same bits


def distance(x, y):
    """0 when x and y are alike but for their level."""
    return float(np.linalg.norm(x / np.linalg.norm(x) - y / np.linalg.norm(y)))


hiss = take + rng.standard_normal(32000, dtype=np.float32) / 10
late = np.concatenate([np.zeros(160, np.float32), take[:-160]])
late_print = quorlen.fingerprint(late, config)
distances = {
    "louder": distance(a, quorlen.fingerprint(3 * take, config)),
    "hiss added": distance(a, quorlen.fingerprint(hiss, config)),
    "10 ms late": distance(a, late_print),
    "late, lined up": distance(a[:-160], late_print[160:]),
}
for name, value in distances.items():
    print(f"{name:<16} {value:.3f}")

# %%
# The distances side by side.

fig, ax = plt.subplots(figsize=(6, 2.6), layout="constrained")
ax.barh(list(distances), list(distances.values()), color="tab:blue")
ax.invert_yaxis()
ax.set_xlabel("distance to the original's fingerprint (0: alike but for level)")
for y, value in enumerate(distances.values()):
    ax.annotate(
        f"{value:.3f}",
        (value, y),
        xytext=(4, 0),
        textcoords="offset points",
        va="center",
    )
ax.set_xlim(0, 1.15 * max(distances.values()))
plt.show()
