"""The same bytes from a build at another optimisation level.

scripts/test.sh builds the module a second time at -O1 and names its folder
in QUORLEN_OTHER_OPT_BUILD. Two modules of one name cannot share a process,
so that build runs in a child interpreter on the same signals, and its
outputs must equal this build's byte for byte: NaN signs and payloads, which
an optimiser is free to shuffle, included.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import _quorlen_core as core

FOLDER = os.environ.get("QUORLEN_OTHER_OPT_BUILD")

pytestmark = pytest.mark.skipif(
    not FOLDER,
    reason="QUORLEN_OTHER_OPT_BUILD is not set: no build at another optimisation "
    "level to compare with (scripts/test.sh builds one on the host)",
)

# Bit patterns the arithmetic treats specially.
SPECIAL_BITS = [
    0x7FC00000,
    0xFFC00000,  # quiet NaN, both signs
    0x7FC00001,
    0xFFE12345,
    0x7FFFFFFF,  # quiet NaN with payloads
    0x7F800001,
    0xFF8ABCDE,  # signalling NaN
    0x7F800000,
    0xFF800000,  # +-Inf
    0x00000000,
    0x80000000,  # +-0
    0x00000001,
    0x80000001,  # smallest subnormals
    0x007FFFFF,
    0x80400000,  # largest and a middle subnormal
    0x00800000,
    0x80800000,  # +-smallest normal
    0x7F7FFFFF,
    0xFF7FFFFF,  # +-FLT_MAX
    0x3F800000,
    0xBFC00000,  # 1, -1.5
]

# Long rows too, since they take other paths through the transforms.
SHAPES = [(1,), (2,), (3,), (8,), (13,), (32,), (3, 5), (4, 16), (2, 33), (1000,), (2, 4096), (65537,)]

CONFIGS = [(J, Q, depth) for J, Q in [(1, 1), (2, 1), (3, 4), (8, 2)] for depth in (0, 1, 2, 3)]


def signals():
    """Signals of every shape: special values alone, special values among
    random samples, random bit patterns (NaN payloads of every kind) and
    plain random samples, all from fixed seeds."""
    rng = np.random.default_rng(2024)
    special = np.array(SPECIAL_BITS, np.uint32)
    made = {}
    for shape in SHAPES:
        size = int(np.prod(shape))
        name = "x".join(map(str, shape))
        made[f"special-{name}"] = rng.choice(special, size).view(np.float32).reshape(shape)
        noisy = (rng.standard_normal(size) * 10.0 ** rng.uniform(-3, 3)).astype(np.float32)
        spots = rng.choice(size, max(1, size // 4), replace=False)
        noisy.view(np.uint32)[spots] = rng.choice(special, spots.size)
        made[f"special-in-noise-{name}"] = noisy.reshape(shape)
        made[f"random-bits-{name}"] = rng.integers(0, 2**32, size, dtype=np.uint32).view(np.float32).reshape(shape)
        made[f"random-{name}"] = rng.standard_normal(size).astype(np.float32).reshape(shape)
    return made


def fingerprints(module, inputs):
    """Every signal under every configuration, keyed like the saved outputs."""
    return {
        f"{name}|{J}|{Q}|{depth}": module.fingerprint(signal, module.WSTConfig(J, Q, depth))
        for name, signal in inputs.items()
        for J, Q, depth in CONFIGS
    }


# Run in the child: the other build, loaded from its folder, on the saved inputs.
CHILD = """
import os, sys
import numpy as np
import _quorlen_core
from test_module_other_optimisation_level import fingerprints
folder = os.path.realpath(sys.argv[1])
if os.path.dirname(os.path.realpath(_quorlen_core.__file__)) != folder:
    sys.exit(f"loaded {_quorlen_core.__file__}, not the build in {folder}")
with np.load(sys.argv[2]) as saved:
    inputs = {name: saved[name] for name in saved.files}
np.savez(sys.argv[3], **fingerprints(_quorlen_core, inputs))
"""


def test_outputs_equal_the_other_builds_byte_for_byte(tmp_path):
    inputs = signals()
    np.savez(tmp_path / "inputs.npz", **inputs)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [FOLDER, os.path.dirname(__file__)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
    )
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, FOLDER, str(tmp_path / "inputs.npz"), str(tmp_path / "outputs.npz")],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    ours = fingerprints(core, inputs)
    differ = []
    with np.load(tmp_path / "outputs.npz") as theirs:
        assert sorted(theirs.files) == sorted(ours)
        for key, mine in ours.items():
            other = theirs[key]
            if mine.shape != other.shape or mine.tobytes() != other.tobytes():
                a, b = mine.view(np.uint32).ravel(), other.view(np.uint32).ravel()
                at = int(np.flatnonzero(a != b)[0]) if a.shape == b.shape else 0
                differ.append(f"{key}: element {at}: 0x{a[at]:08x} here, 0x{b[at]:08x} there")
    assert not differ, f"{len(differ)} of {len(ours)} outputs differ:\n" + "\n".join(differ[:20])
