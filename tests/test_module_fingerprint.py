"""fingerprint and scattering_paths: conversion, shapes, errors, configuration writes."""

import warnings

import numpy as np
import pytest

import _quorlen_core as core
from _quorlen_core import JTFSConfig, WSTConfig

PEAK = 0.9800000190734863
SIGNAL = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"


def config(J=2, Q=3, depth=2, jtfs=False):
    return WSTConfig(J, Q, depth, jtfs)


def same_bits(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.fixture
def rows():
    return np.random.default_rng(5).standard_normal((4, 37)).astype(np.float32)


def test_docstrings():
    assert core.fingerprint.__doc__ == (
        f"fingerprint(arg0: {SIGNAL}, arg1: _quorlen_core.WSTConfig) -> "
        "numpy.typing.NDArray[numpy.float32]\n\nCompute WST/JTFS fingerprint\n"
    )
    assert core.scattering_paths.__doc__ == (
        f"scattering_paths(arg0: {SIGNAL}, arg1: _quorlen_core.WSTConfig) -> list\n\n"
        "Return scattering paths as a list of arrays\n"
    )


@pytest.mark.parametrize(
    "J, Q, depth, expected",
    [
        (1, 1, 1, ["0.64800185", "0.43259504", "0.27547461", "0.84664923"]),
        (2, 1, 2, ["0.1500034", "0.11800694", "0.12441953", "0.15727471"]),
    ],
)
def test_worked_rows(J, Q, depth, expected):
    out = core.fingerprint(np.array([1, 2, 3, 4], np.float32), WSTConfig(J, Q, depth))
    assert out.dtype == np.float32
    assert [f"{x:.8g}" for x in out.tolist()] == expected


@pytest.mark.parametrize(
    "signal",
    [
        [1.0, 2.0, 3.0, 4.0],
        (1, 2, 3, 4),
        np.array([1, 2, 3, 4], np.int64),
        np.array([1, 2, 3, 4], np.float64),
        np.array([1, 2, 3, 4], ">f4"),
        np.array([1 + 5j, 2, 3, 4]),
        np.ma.masked_array([1.0, 2, 3, 4]),
    ],
)
def test_array_likes_are_cast_to_float32(signal):
    expected = core.fingerprint(np.array([1, 2, 3, 4], np.float32), config())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # complex values keep their real part
        got = core.fingerprint(signal, config())
    assert type(got) is np.ndarray and same_bits(got, expected)


@pytest.mark.parametrize("shape", [(0,), (1,), (5,), (1, 5), (3, 5), (0, 5), (3, 0), (0, 0)])
def test_output_keeps_the_signal_shape(shape):
    signal = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    out = core.fingerprint(signal, config())
    assert out.shape == shape and out.dtype == np.float32
    assert out.flags.c_contiguous and out.flags.owndata and out.flags.writeable
    assert out is not signal


@pytest.mark.parametrize(
    "make_view",
    [
        lambda a: a[:, ::2],
        lambda a: a[::-1, ::-1],
        lambda a: a.T.copy().T,
        lambda a: a[1:3, 3:20],
        lambda a: a[2],
        lambda a: a[:, 5],
        lambda a: np.broadcast_to(a[1], (3, 37)),
    ],
)
def test_views_match_contiguous_copies(rows, make_view):
    view = make_view(rows)
    assert same_bits(core.fingerprint(view, config()), core.fingerprint(np.ascontiguousarray(view), config()))


def test_read_only_signal_is_accepted_and_never_written(rows):
    rows.flags.writeable = False
    before = rows.copy()
    core.fingerprint(rows, config())
    assert same_bits(rows, before)


def test_rows_are_independent(rows):
    whole = core.fingerprint(rows, config())
    for r in range(rows.shape[0]):
        assert same_bits(whole[r], core.fingerprint(rows[r], config()))
    shuffled = core.fingerprint(rows[[3, 0, 0, 2]], config())
    assert same_bits(shuffled, whole[[3, 0, 0, 2]])


def test_jtfs_has_no_effect(rows):
    assert same_bits(core.fingerprint(rows, config(jtfs=True)), core.fingerprint(rows, config()))


@pytest.mark.parametrize("depth", [0, -1, -2147483648])
def test_no_layers_returns_the_input_bits(depth):
    signal = np.array([-0.0, -3.5, np.inf, np.nan, 1e-45, -7], np.float32)
    assert same_bits(core.fingerprint(signal, WSTConfig(0, 0, depth)), signal)
    assert same_bits(core.fingerprint(signal, WSTConfig(3, 4, depth)), signal)


def test_layers_leave_magnitudes(rows):
    out = core.fingerprint(rows * 1e3, config(depth=3))
    assert np.all(out >= 0)


def test_single_sample_is_scaled_by_each_layer():
    out = core.fingerprint(np.array([-2.0], np.float32), WSTConfig(4, 2, 3))
    assert abs(out[0] - 2.0 * 0.98**3) < 1e-6


def test_l1_norm_psi_is_written_by_every_successful_call():
    for signal, cfg in [
        ([1.0, 2.0], WSTConfig(2, 2, 1)),
        (np.zeros((0, 4), np.float32), WSTConfig(2, 2, 1)),
        (np.zeros(0, np.float32), WSTConfig(0, 5, 3)),
        ([1.0, 2.0], WSTConfig(0, 5, 0)),
    ]:
        cfg.l1_norm_psi = -1.0
        core.fingerprint(signal, cfg)
        assert cfg.l1_norm_psi == PEAK
        assert (cfg.J, cfg.jtfs) == (cfg.J, False)


def test_scattering_paths_wraps_the_fingerprint(rows):
    cfg = config()
    first, second = core.scattering_paths(rows, cfg), core.scattering_paths(rows, cfg)
    assert type(first) is list and len(first) == 1 and first is not second
    assert cfg.l1_norm_psi == PEAK
    assert same_bits(first[0], core.fingerprint(rows, config()))


@pytest.mark.parametrize("function", [core.fingerprint, core.scattering_paths])
@pytest.mark.parametrize(
    "args, kwargs, invoked",
    [
        (([1.0],), {}, "[1.0]"),
        (([1.0], "cfg", 3), {}, "[1.0], 'cfg', 3"),
        (([1.0], None), {}, "[1.0], None"),
        (([1.0], JTFSConfig(1, 2)), {}, None),
        (([1.0],), {"arg1": "cfg"}, "[1.0]; kwargs: arg1='cfg'"),
        ((["a", "b"], "cfg"), {}, "['a', 'b'], 'cfg'"),
    ],
)
def test_refused_arguments(function, args, kwargs, invoked):
    result = "numpy.typing.NDArray[numpy.float32]" if function is core.fingerprint else "list"
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    message = str(info.value)
    assert message.startswith(
        f"{function.__name__}(): incompatible function arguments. The following argument types "
        f"are supported:\n    1. (arg0: {SIGNAL}, arg1: _quorlen_core.WSTConfig) -> {result}\n\n"
        "Invoked with: "
    )
    if invoked is not None:
        assert message.endswith("Invoked with: " + invoked)


def test_keyword_configuration_is_refused():
    with pytest.raises(TypeError):
        core.fingerprint([1.0], arg1=config())


ERRORS = [
    # (signal, J, Q, depth, exception, message)
    (3.0, 1, 1, 1, RuntimeError, "Input signal must be 1D or 2D"),
    (np.zeros((2, 2, 2)), 1, 1, 1, RuntimeError, "Input signal must be 1D or 2D"),
    (np.zeros((1, 1, 1, 0)), 1, 1, 1, RuntimeError, "Input signal must be 1D or 2D"),
    ([1.0, 2.0], -1, 8, 1, ValueError, "vector::_M_fill_insert"),
    ([1.0, 2.0], 7, -3, 0, ValueError, "vector::_M_fill_insert"),
    (
        [1.0, 2.0],
        0,
        8,
        1,
        ValueError,
        "No filters to apply: J*Q is 0 (J = 0, Q = 8), but depth 1 needs a filter for every layer",
    ),
    (
        np.zeros((0, 3)),
        5,
        0,
        2,
        ValueError,
        "No filters to apply: J*Q is 0 (J = 5, Q = 0), but depth 2 needs a filter for every layer",
    ),
    (
        [1.0, 2.0],
        65536,
        32768,
        1,
        OverflowError,
        "J*Q = 2147483648 does not fit in a 32-bit signed integer (J = 65536, Q = 32768)",
    ),
    (
        [1.0, 2.0],
        -2147483648,
        -1,
        0,
        OverflowError,
        "J*Q = 2147483648 does not fit in a 32-bit signed integer (J = -2147483648, Q = -1)",
    ),
]


@pytest.mark.parametrize("signal, J, Q, depth, exception, message", ERRORS)
def test_errors_reach_python_and_leave_the_configuration(signal, J, Q, depth, exception, message):
    cfg = WSTConfig(J, Q, depth)
    cfg.l1_norm_psi = 0.25
    with pytest.raises(exception) as info:
        core.fingerprint(signal, cfg)
    assert str(info.value) == message
    assert cfg.l1_norm_psi == 0.25
    # The module and the configuration stay usable.
    cfg.J, cfg.Q, cfg.depth = 1, 1, 1
    assert core.fingerprint([1.0, 2.0], cfg).shape == (2,)


@pytest.mark.parametrize(
    "shape, message",
    [
        ((2**31,), "Input signal has 2147483648 samples; at most 2147483647 are supported"),
        ((2**31, 1), "Input signal has 2147483648 rows; at most 2147483647 are supported"),
        ((2, 2**32 + 5), "Input signal has 4294967301 samples per row; at most 2147483647 are supported"),
    ],
)
def test_extents_beyond_32_bits_are_refused_before_allocating(shape, message):
    # Zero strides give a huge signal backed by a single float.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape, (0,) * len(shape))
    cfg = config()
    with pytest.raises(ValueError) as info:
        core.fingerprint(huge, cfg)
    assert str(info.value) == message
    assert cfg.l1_norm_psi == 0.0


def test_only_the_filters_read_are_built():
    # A complete bank would hold 2**31 - 1 filters of 4 gains (32 GiB).
    signal = np.array([1, 2, 3, 4], np.float32)
    out = core.fingerprint(signal, WSTConfig(1, 2147483647, 1))
    assert out.shape == (4,) and np.all(np.isfinite(out))


def test_zero_filters_without_a_read_are_fine():
    signal = np.array([[1.5, -2.0]], np.float32)
    assert same_bits(core.fingerprint(signal, WSTConfig(0, 3, 0)), signal)
    assert core.fingerprint(np.zeros((4, 0), np.float32), WSTConfig(3, 0, 5)).shape == (4, 0)


@pytest.mark.no_sanitizer(
    reason="asks for far more memory than exists on purpose; AddressSanitizer "
    "aborts on such a request instead of letting operator new throw"
)
def test_memory_exhaustion_is_a_memory_error():
    # A zero-stride view of 2**40 samples must be copied before it is read:
    # 4 TiB, far beyond any memory. Filters are held only while they fit a
    # budget, so a deep bank alone no longer exhausts memory.
    cfg = WSTConfig(46340, 46340, 46340)
    with pytest.raises(MemoryError):
        core.fingerprint(np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), (2**20, 2**20), (0, 0)), cfg)
    assert cfg.l1_norm_psi == 0.0
