"""quorlen.filter_schedule, the Python copy of the engine's filter schedule, agrees with the module."""

import numpy as np
import pytest

import _quorlen_core as core
import reference_model as ref
from quorlen import Config
from quorlen.filter_schedule import layer_filters, padded_length


@pytest.mark.parametrize(
    "J, Q, depth, frames",
    [
        (2, 2, 1, 16),  # one layer
        (3, 2, 2, 24),  # a row that is padded
        (2, 3, 3, 17),
        (1, 4, 5, 8),  # more layers than filters' worth of spacing: filters repeat
        (3, 1, 4, 20),
    ],
)
def test_the_module_applies_the_filters_the_python_schedule_names(monkeypatch, J, Q, depth, frames):
    # The reference cascade is the module's arithmetic bit for bit
    # (test_module_bit_exact.py); given the Python schedule instead of its own, it
    # still gives the module's bits only if the two schedules agree. A wrong
    # filter for any layer moves its band and changes the bits.
    signal = np.random.default_rng(J * 100 + Q * 10 + depth).standard_normal(frames).astype(np.float32)
    monkeypatch.setattr(ref, "schedule", lambda filters, layers: list(layer_filters(Config(J, Q, layers))))
    expected = ref.fingerprint(signal, J, Q, depth)
    got = core.fingerprint(signal, core.WSTConfig(J, Q, depth))
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))


def test_a_wrong_filter_would_be_seen(monkeypatch):
    # The check above has teeth: one layer off by one filter changes the bits.
    signal = np.random.default_rng(7).standard_normal(24).astype(np.float32)
    monkeypatch.setattr(ref, "schedule", lambda filters, layers: [f + 1 for f in layer_filters(Config(3, 2, layers))])
    assert not np.array_equal(ref.fingerprint(signal, 3, 2, 2), core.fingerprint(signal, core.WSTConfig(3, 2, 2)))


@pytest.mark.parametrize("frames", [0, 1, 2, 3, 17, 1024, 1025, 2**20 + 1])
def test_the_padded_length_is_the_reference_cascades(frames):
    assert padded_length(frames) == ref.padded_length(frames)
