"""Property-based tests of fingerprint: random shapes, layouts, values and
configurations against the slow reference model and the documented errors.

The number of examples comes from the hypothesis profile that conftest.py
loads: a few hundred per property in the test command, and as many as
QUORLEN_SOAK_EXAMPLES asks for with QUORLEN_HYPOTHESIS_PROFILE=soak.
Signals stay short, since the model is slow.
"""

import warnings

import numpy as np
import pytest

pytest.importorskip("hypothesis")
from hypothesis import event, given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _quorlen_core as core
import reference_model as ref

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
PEAK = float(np.float32(0.98))
CANONICAL_NAN = 0x7FC00000

# Bit patterns the arithmetic treats specially.
SPECIAL_BITS = [
    0x7FC00000,
    0xFFC00000,
    0x7FC00001,
    0xFFE12345,
    0x7FFFFFFF,  # quiet NaNs
    0x7F800001,
    0xFF8ABCDE,  # signalling NaNs
    0x7F800000,
    0xFF800000,
    0x00000000,
    0x80000000,  # +-Inf, +-0
    0x00000001,
    0x807FFFFF,
    0x00400000,  # subnormals
    0x00800000,
    0x7F7FFFFF,
    0xFF7FFFFF,  # smallest normal, +-FLT_MAX
]


def float_bits(x):
    return int(np.float32(x).view(np.uint32))


sample_bits = st.one_of(
    st.sampled_from(SPECIAL_BITS),
    st.integers(0, 2**32 - 1),  # any pattern at all
    st.floats(-1e4, 1e4, width=32).map(float_bits),  # ordinary samples
)


def values(shape):
    return hnp.arrays(np.uint32, shape, elements=sample_bits).map(lambda a: a.view(np.float32))


# --------------------------------------------------------------------------
# Layouts: each turns a C-contiguous float32 array into an argument whose
# float32 conversion holds the same values (or, for the casts and the zero
# strides, values of its own), and returns that argument with what it reads as.
# --------------------------------------------------------------------------


def _strided(a):
    """The same values every other (or third) element of a larger block."""
    steps = (2, 3)[: a.ndim]
    big = np.full(tuple(n * s for n, s in zip(a.shape, steps)), np.float32(-7.0))
    view = big[tuple(slice(None, None, s) for s in steps)]
    view[...] = a
    return view


def _negative_strides(a):
    flip = (slice(None, None, -1),) * a.ndim
    return a[flip].copy()[flip]


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _unaligned(a):
    """A float32 view that starts one byte into its buffer."""
    view = np.frombuffer(bytearray(a.nbytes + 1), np.float32, a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def _cast(dtype):
    def make(a):
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return a.astype(dtype)

    return make


def _zero_stride(a):
    """Every row the first row, or (1-D) every sample the first sample."""
    if a.size == 0:
        return np.broadcast_to(a, a.shape)
    if a.ndim == 1:
        return np.lib.stride_tricks.as_strided(a[:1].copy(), a.shape, (0,))
    return np.broadcast_to(a[0].copy(), a.shape)


LAYOUTS = {
    "C": lambda a: a,
    "Fortran": np.asfortranarray,
    "negative strides": _negative_strides,
    "strided slice": _strided,
    "read-only": _read_only,
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "unaligned": _unaligned,
    "zero stride": _zero_stride,
    "list": lambda a: a.tolist(),
    "float64": _cast(np.float64),
    "float16": _cast(np.float16),
    "complex64": _cast(np.complex64),
    "int32": _cast(np.int32),
    "int8": _cast(np.int8),
    "uint16": _cast(np.uint16),
    "bool": _cast(np.bool_),
}


def as_read(argument):
    """The float32 array the module reads: NumPy's own forced cast."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.ascontiguousarray(np.asarray(argument, dtype=np.float32))


def call(argument, config):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # complex samples keep their real part
        return core.fingerprint(argument, config)


@st.composite
def signals(draw, shapes):
    shape = draw(shapes)
    layout = draw(st.sampled_from(sorted(LAYOUTS)))
    argument = LAYOUTS[layout](draw(values(shape)))
    note(f"layout: {layout}")
    event(f"layout: {layout}")
    return argument, as_read(argument)


lengths = st.one_of(st.integers(0, 9), st.sampled_from([15, 16, 17, 31, 32, 33]))
small_shapes = st.one_of(lengths.map(lambda n: (n,)), st.tuples(st.integers(0, 3), lengths))


# --------------------------------------------------------------------------
# Configurations and the documented outcome
# --------------------------------------------------------------------------


def mostly(common, rare):
    """Draws from common seven times in eight, from rare otherwise; shrinks towards common."""
    return st.integers(0, 7).flatmap(lambda pick: rare if pick == 7 else common)


extreme_int = st.sampled_from([INT32_MIN, INT32_MIN + 1, -65536, -46341, -1, 0, 1, 46341, 65536, 2**30, INT32_MAX])
filter_factor = mostly(
    st.integers(1, 12), st.one_of(st.integers(-4, 0), extreme_int, st.integers(INT32_MIN, INT32_MAX))
)
# A layer costs a transform of every row, so only an output without values
# can afford the deepest cascades.
shallow_depth = mostly(st.integers(1, 5), st.one_of(st.integers(-3, 8), st.sampled_from([INT32_MIN])))
any_depth = st.one_of(shallow_depth, extreme_int, st.integers(INT32_MIN, INT32_MAX))


def documented_error(shape, J, Q, depth):
    """(exception, message) the README promises for this call, or None."""
    if len(shape) not in (1, 2):
        return RuntimeError, "Input signal must be 1D or 2D"
    names = ["samples"] if len(shape) == 1 else ["rows", "samples per row"]
    for extent, name in zip(shape, names):
        if extent > INT32_MAX:
            return ValueError, f"Input signal has {extent} {name}; at most 2147483647 are supported"
    count = J * Q
    if not INT32_MIN <= count <= INT32_MAX:
        return OverflowError, (f"J*Q = {count} does not fit in a 32-bit signed integer (J = {J}, Q = {Q})")
    if count < 0:
        return ValueError, "vector::_M_fill_insert"
    if count == 0 and depth >= 1 and shape[-1] >= 1:
        return ValueError, (
            f"No filters to apply: J*Q is 0 (J = {J}, Q = {Q}), but depth {depth} needs a filter for every layer"
        )
    return None


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_same_as_model(got, want):
    """Bit for bit, except that any NaN matches any NaN."""
    got_bits, want_bits = bits(got).ravel(), bits(want).ravel()
    same = (got_bits == want_bits) | (np.isnan(got.ravel()) & np.isnan(want.ravel()))
    differ = np.flatnonzero(~same)
    assert not differ.size, (
        f"{differ.size} of {same.size} values differ from the model, first at {differ[0]}: "
        f"0x{got_bits[differ[0]]:08x}, model 0x{want_bits[differ[0]]:08x}"
    )


# Shapes that zero strides over a single float can back: a scalar, too many
# dimensions or an extent beyond 32 bits, all refused before anything is read,
# and an extent of 0 beside a huge one, a valid signal with nothing to read.
unreadable_shapes = st.one_of(
    st.just(()),
    st.lists(st.integers(0, 3), min_size=3, max_size=4).map(tuple),
    st.tuples(st.integers(2**31, 2**40)),
    st.tuples(st.integers(2**31, 2**40), st.integers(0, 3)),
    st.tuples(st.integers(0, 3), st.integers(2**31, 2**40)),
    st.tuples(st.integers(0, INT32_MAX), st.just(0)),
    st.tuples(st.just(0), st.integers(0, INT32_MAX)),
)


def backed_by_one_float(shape):
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape, (0,) * len(shape))


@st.composite
def cases(draw):
    """(argument, what it reads as or None, J, Q, depth)."""
    if draw(st.integers(0, 9)) == 0:
        shape = draw(unreadable_shapes)
        argument = backed_by_one_float(shape)
        read = np.zeros(shape, np.float32) if 0 in shape and len(shape) in (1, 2) else None
    else:
        argument, read = draw(signals(small_shapes))
    empty = read is None or read.size == 0
    J, Q = draw(filter_factor), draw(filter_factor)
    depth = draw(any_depth if empty else shallow_depth)
    return argument, read, J, Q, depth


@given(cases())
def test_result_is_the_models_or_the_documented_error(case):
    argument, read, J, Q, depth = case
    shape = np.shape(argument)
    config = core.WSTConfig(J, Q, depth)
    config.l1_norm_psi = 0.25
    error = documented_error(shape, J, Q, depth)
    if error is not None:
        exception, message = error
        event(f"outcome: {exception.__name__}")
        with pytest.raises(exception) as info:
            call(argument, config)
        assert str(info.value) == message
        assert config.l1_norm_psi == 0.25
        return

    before = bits(read).copy()
    got = call(argument, config)
    assert type(got) is np.ndarray and got.dtype == np.float32 and got.shape == shape
    assert got.flags.c_contiguous
    assert config.l1_norm_psi == PEAK
    assert bits(as_read(argument)).tobytes() == before.tobytes(), "the signal was written"
    assert call(argument, config).tobytes() == got.tobytes(), "a second call differs"
    if depth <= 0 or read.size == 0:
        event("outcome: no layer" if depth <= 0 else "outcome: no value")
        assert got.tobytes() == read.tobytes()
        return
    event("outcome: compared with the model")
    nan_bits = set(bits(got)[np.isnan(got)].tolist()) - {CANONICAL_NAN}
    assert not nan_bits, f"non-canonical NaNs: {[hex(b) for b in nan_bits]}"
    assert_same_as_model(got, ref.fingerprint(read, J, Q, depth))


# Longer signals where no model is needed.
longer_shapes = st.one_of(st.integers(0, 300).map(lambda n: (n,)), st.tuples(st.integers(0, 6), st.integers(0, 80)))


@given(signals(longer_shapes), st.integers(INT32_MIN, 0), st.integers(0, 2**16), st.integers(0, 2**15 - 1))
def test_no_layers_return_the_input_bits(signal, depth, J, Q):
    argument, read = signal
    assert call(argument, core.WSTConfig(J, Q, depth)).tobytes() == read.tobytes()


@given(
    signals(st.tuples(st.integers(2, 5), st.integers(1, 40))),
    st.integers(1, 4),
    st.integers(1, 6),
    st.integers(1, 6),
    st.randoms(use_true_random=False),
)
def test_rows_are_independent(signal, depth, J, Q, random):
    argument, read = signal
    config = core.WSTConfig(J, Q, depth)
    whole = call(argument, config)
    for r in range(read.shape[0]):
        assert call(read[r], config).tobytes() == whole[r].tobytes(), f"row {r}"
    order = [random.randrange(read.shape[0]) for _ in range(read.shape[0] + 1)]
    assert call(read[order], config).tobytes() == whole[order].tobytes(), f"rows {order}"
