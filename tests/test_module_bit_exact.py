"""Bit-exact agreement of the C++ engine with the scalar reference model.

The first half checks the reference model itself against hand-verified
values (transform outputs, filter gains, worked fingerprints), so that the
model can be trusted as the yardstick.  Those tests need only NumPy.

The second half compares ``_quorlen_core.fingerprint`` with the model bit for
bit: outputs are compared as uint32 patterns, so signed zeros must match too.
A NaN only has to be a NaN where the model has one: the sign and payload of a
NaN made from two NaNs depend on operand order, which no build promises, so
every NaN a layer outputs is the one canonical quiet NaN instead, and that is
checked on its own.  Where no layer runs, the output is the input, NaN bits
included.  Those tests are skipped while the extension is not built.
"""

import numpy as np
import pytest

import reference_model as ref

F32 = np.float32
FLT_MAX = np.finfo(np.float32).max
FLT_TRUE_MIN = F32(np.finfo(np.float32).smallest_subnormal)


def significant_digits(text):
    mantissa = text.lstrip("+-").lower().split("e")[0]
    return len(mantissa.replace(".", "").lstrip("0")) or 1


def assert_prints_as(value, text):
    """value (a float32) rounded to as many significant digits as text
    carries must read back as text."""
    digits = significant_digits(text)
    assert float(f"{float(value):.{digits}g}") == float(text), f"{float(value)!r} does not round to {text}"


def as_f32(values):
    return np.array(values, dtype=np.float32)


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)


# ==========================================================================
# The reference model against hand-verified values
# ==========================================================================


class TestModelFFT:
    @pytest.mark.parametrize(
        "real, inverse, expected",
        [
            ([1, 0, 0, 0], False, [("0.5", "0"), ("0.5", "0"), ("0.5", "0"), ("0.5", "0")]),
            ([1, 2, 3, 4], False, [("5", "0"), ("-0.99999994", "1"), ("-1", "0"), ("-1", "-1")]),
            ([1, 2, 3, 4], True, [("5", "0"), ("-0.99999994", "-1"), ("-1", "0"), ("-1", "1")]),
            ([1, 2], False, [("2.1213202", "0"), ("-0.70710677", "0")]),
            ([1, 2], True, [("2.1213202", "0"), ("-0.70710677", "0")]),
        ],
    )
    def test_small_transforms(self, real, inverse, expected):
        re, im = ref.fft(as_f32(real), np.zeros(len(real), F32), inverse)
        assert re.dtype == im.dtype == np.float32
        for k, (want_re, want_im) in enumerate(expected):
            assert_prints_as(re[k], want_re)
            assert_prints_as(im[k], want_im)

    def test_round_trip_of_four_points(self):
        re, im = ref.fft(as_f32([1, 2, 3, 4]), np.zeros(4, F32), False)
        re, im = ref.fft(re, im, True)
        assert bits(re).tolist() == bits(as_f32([1, 2, 3, 4])).tolist()
        assert im[0] == 0 and im[2] == 0
        assert_prints_as(im[1], "-1.3909066e-8")
        assert_prints_as(im[3], "1.3909066e-8")

    def test_length_four_root_and_its_product(self):
        # 2*pi in single precision is just above pi*2, so the quarter-turn
        # root is not exactly (0, -1) and leaves its trace in the butterfly.
        c, s = ref.stage_root(4, inverse=False)
        assert_prints_as(c, "-4.371139e-8")
        assert s == F32(-1.0)
        t_re, t_im = ref.complex_multiply(F32(-2), F32(0), c, s)
        assert_prints_as(t_re, "8.742278e-8")
        assert t_im == F32(2)
        assert F32(-2) + t_re == F32(-2) + F32(2.0**-23)

    @pytest.mark.parametrize("n", [2, 8, 32, 64])
    @pytest.mark.parametrize("inverse", [False, True])
    def test_agrees_with_a_double_precision_dft(self, n, inverse):
        rng = np.random.default_rng(n)
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        re, im = ref.fft(x.real.copy(), x.imag.copy(), inverse)
        exact = (
            np.fft.ifft(x.astype(np.complex128)) * np.sqrt(n)
            if inverse
            else np.fft.fft(x.astype(np.complex128)) / np.sqrt(n)
        )
        np.testing.assert_allclose(re + 1j * im.astype(np.float64), exact, atol=1e-5 * np.sqrt(n))

    def test_one_point_is_unchanged(self):
        for inverse in (False, True):
            re, im = ref.fft(as_f32([-3.5]), as_f32([0.25]), inverse)
            assert re[0] == F32(-3.5) and im[0] == F32(0.25)

    @pytest.mark.parametrize("n", [0, 3, 6, 12])
    def test_rejects_lengths_that_are_not_powers_of_two(self, n):
        with pytest.raises(ValueError):
            ref.fft(np.zeros(n, F32), np.zeros(n, F32), False)

    def test_single_nan_part_stands(self):
        re, im = ref.fft(as_f32([0, np.inf]), np.zeros(2, F32), False)
        assert re[0] == np.inf and re[1] == -np.inf
        assert np.isnan(im).all()

    def test_both_nan_parts_recover_infinity(self):
        re, im = ref.fft(as_f32([0, np.inf]), as_f32([0, np.inf]), False)
        assert re.tolist() == [np.inf, -np.inf]
        assert im.tolist() == [np.inf, -np.inf]


class TestModelComplexMultiply:
    @pytest.mark.parametrize(
        "x, y, expected",
        [
            # finite values take the plain formula
            ((1.5, -2.0), (0.5, 4.0), (8.75, 5.0)),
            # infinite left operand, finite right operand
            ((np.inf, np.inf), (1.0, 0.0), (np.inf, np.inf)),
            ((np.inf, -np.inf), (0.0, 1.0), (np.inf, np.inf)),
            ((-np.inf, np.nan), (1.0, 1.0), (-np.inf, -np.inf)),
            # infinite right operand, NaN left part replaced by a signed zero
            ((1.0, 0.0), (np.inf, np.inf), (np.inf, np.inf)),
            ((np.nan, 1.0), (np.inf, 0.0), (np.nan, np.inf)),
        ],
    )
    def test_annex_g_cases(self, x, y, expected):
        re, im = ref.complex_multiply(*map(F32, x), *map(F32, y))
        assert isinstance(re, np.float32) and isinstance(im, np.float32)
        for got, want in zip((re, im), expected):
            if np.isnan(want):
                assert np.isnan(got)
            else:
                assert got == want

    def test_nan_operand_without_infinity_stays_nan(self):
        re, im = ref.complex_multiply(F32(np.nan), F32(0), F32(0.5), F32(0.5))
        assert np.isnan(re) and np.isnan(im)


class TestModelFilterBank:
    # N = 8, J = 2, Q = 2, four significant digits except t, xi, s, m.
    TABLE = [
        ("0", "3.141593", "0.8", "1", "0.04165 0.1658 0.445 0.8045 0.98 6.175e-05 0.0008037 0.007048"),
        ("0.5", "2.221442", "1.131371", "0.9884459", "0.04214 0.2649 0.7561 0.98 0.5767 1.486e-06 9.979e-05 0.003043"),
        ("1", "1.570796", "1.6", "1", "0.04165 0.445 0.98 0.445 0.04165 2.622e-09 3.197e-06 0.0008037"),
        (
            "1.5",
            "1.110721",
            "2.262742",
            "0.7626645",
            "0.05461 0.98 0.7474 0.02423 3.337e-05 5.568e-14 1.302e-08 0.0001293",
        ),
    ]

    @pytest.mark.parametrize("i, row", list(enumerate(TABLE)))
    def test_eight_bins_two_octaves_two_per_octave(self, i, row):
        t_text, xi_text, s_text, m_text, gain_texts = row
        t, xi, s = ref.filter_parameters(i, 2)
        assert_prints_as(t, t_text)
        assert_prints_as(xi, xi_text)
        assert_prints_as(s, s_text)
        assert_prints_as(ref.running_max(ref.raw_gains(xi, s, 8)), m_text)
        gains = ref.filter_bank(2, 2, 8)[i]
        assert gains.dtype == np.float32 and gains.shape == (8,)
        for g, text in zip(gains, gain_texts.split()):
            assert_prints_as(g, text)

    def test_gains_used_by_the_worked_row(self):
        (gains,) = ref.filter_bank(1, 1, 4)
        for g, text in zip(gains, ["0.041649062", "0.44495991", "0.98000002", "0.00080367306"]):
            assert_prints_as(g, text)

    @pytest.mark.parametrize(
        "J, Q, N, count",
        [
            (0, 4, 8, 0),
            (3, 0, 8, 0),
            (2, 3, 0, 6),
            (3, 2, 5, 6),
            (-2, -1, 4, 2),
        ],
    )
    def test_shape(self, J, Q, N, count):
        bank = ref.filter_bank(J, Q, N)
        assert len(bank) == count
        assert all(g.dtype == np.float32 and g.shape == (N,) for g in bank)

    def test_negative_filter_count_is_refused(self):
        with pytest.raises(ValueError):
            ref.filter_bank(-1, 8, 4)

    @pytest.mark.parametrize("J, Q, N", [(1, 1, 1), (4, 3, 1), (3, 2, 13), (2, 5, 64), (-2, -1, 8), (-3, -2, 5)])
    def test_every_peak_is_within_one_ulp_of_098(self, J, Q, N):
        for gains in ref.filter_bank(J, Q, N):
            peak = gains.max()
            assert abs(peak - ref.PEAK) <= np.spacing(ref.PEAK)

    def test_middle_bin_folding_below_1000(self):
        folded = [N for N in range(2, 1000, 2) if ref.bin_frequency(N // 2, N) < 0]
        assert folded == [
            22,
            44,
            88,
            102,
            176,
            190,
            204,
            338,
            352,
            366,
            380,
            394,
            408,
            422,
            674,
            676,
            678,
            702,
            704,
            730,
            732,
            758,
            760,
            786,
            788,
            814,
            816,
            842,
            844,
            870,
            898,
            926,
            954,
            982,
        ]

    def test_folded_middle_bin_of_22(self):
        assert_prints_as(ref.bin_frequency(11, 22), "-3.1415925")
        gains = ref.filter_bank(1, 1, 22)[0]
        assert gains[10] == gains.max()
        assert_prints_as(gains[10], "0.98")
        assert_prints_as(gains[11], "3.3e-06")

    def test_unfolded_middle_bin_of_46(self):
        assert_prints_as(ref.bin_frequency(23, 46), "3.1415925")

    def test_overflowing_powers(self):
        bank = ref.filter_bank(160, 1, 4)
        # 2^130 overflows: infinite inverse width, every gain exp(-inf) = 0.
        assert bits(bank[130]).tolist() == [0, 0, 0, 0]
        # 2^-155 * pi is 0 as well: bin 0 is (0 - 0) * inf, a NaN, left unscaled.
        assert np.isnan(bank[155][0])
        assert bits(bank[155][1:]).tolist() == [0, 0, 0]


class TestModelCascade:
    @pytest.mark.parametrize(
        "N, P", [(0, 1), (1, 1), (2, 2), (3, 4), (4, 4), (5, 8), (8, 8), (9, 16), (1000, 1024), (1024, 1024)]
    )
    def test_padded_length(self, N, P):
        assert ref.padded_length(N) == P

    @pytest.mark.parametrize(
        "JQ, depth, filters",
        [
            (1, 1, [0]),
            (1, 3, [0, 0, 0]),
            (2, 1, [1]),
            (8, 1, [4]),
            (8, 2, [2, 5]),
            (8, 3, [2, 4, 6]),
            (8, 8, [0, 1, 2, 3, 4, 5, 6, 7]),
            (12, 4, [2, 4, 7, 9]),
            (16, 5, [2, 5, 8, 10, 13]),
            (3, 5, [0, 1, 1, 2, 2]),
            (40, 3, [10, 20, 30]),
            (64, 2, [21, 42]),
            (5, 0, []),
            (5, -2, []),
        ],
    )
    def test_schedule(self, JQ, depth, filters):
        assert ref.schedule(JQ, depth) == filters

    @pytest.mark.parametrize(
        "J, Q, depth, expected",
        [
            (1, 1, 1, ["0.64800185", "0.43259504", "0.27547461", "0.84664923"]),
            (2, 1, 2, ["0.1500034", "0.11800694", "0.12441953", "0.15727471"]),
        ],
    )
    def test_worked_rows(self, J, Q, depth, expected):
        out = ref.fingerprint(as_f32([1, 2, 3, 4]), J, Q, depth)
        assert out.dtype == np.float32 and out.shape == (4,)
        for value, text in zip(out, expected):
            assert_prints_as(value, text)

    @pytest.mark.parametrize("depth", [0, -1])
    def test_no_layers_returns_the_input_bits(self, depth):
        row = as_f32([-0.0, np.nan, -np.inf, 1e-45, -3.0])
        assert bits(ref.fingerprint(row, 2, 2, depth)).tolist() == bits(row).tolist()

    def test_single_sample_is_scaled_by_each_layer_gain(self):
        gains = [g[0] for g in ref.filter_bank(3, 1, 1)]
        expected = abs(F32(-2.5))
        for f in ref.schedule(3, 2):
            expected = abs(expected * gains[f])
        out = ref.fingerprint(as_f32([-2.5]), 3, 1, 2)
        assert out[0] == expected

    def test_two_samples_one_layer(self):
        a, b = F32(3.0), F32(-1.25)
        g = ref.filter_bank(1, 2, 2)[ref.schedule(2, 1)[0]]
        half_sum = (g[0] * (a + b) + g[1] * (a - b)) / F32(2)
        half_diff = (g[0] * (a + b) - g[1] * (a - b)) / F32(2)
        out = ref.fingerprint(as_f32([a, b]), 1, 2, 1)
        np.testing.assert_allclose(out, [abs(half_sum), abs(half_diff)], rtol=1e-6)

    def test_missing_filter_is_refused(self):
        with pytest.raises(ValueError):
            ref.fingerprint(as_f32([1, 2]), 0, 3, 1)

    def test_rows_are_independent(self):
        rows = as_f32([[1, -2, 3, 0.5, 7], [4, 4, -1, 0, 2], [1, -2, 3, 0.5, 7]])
        out = ref.fingerprint(rows, 2, 1, 2)
        assert out.shape == rows.shape
        for r in range(3):
            assert bits(out[r]).tolist() == bits(ref.fingerprint(rows[r], 2, 1, 2)).tolist()


# ==========================================================================
# The engine against the model
# ==========================================================================


@pytest.fixture(scope="module")
def core():
    return pytest.importorskip("_quorlen_core")


CANONICAL_NAN = 0x7FC00000


def assert_bit_identical(got, want, *, nan_bits=False):
    """Equal uint32 patterns, except that where both are NaN any NaN will do
    (unless nan_bits asks for the NaN bits too)."""
    got = np.asarray(got)
    assert got.dtype == np.float32
    assert got.shape == want.shape
    got_bits, want_bits = bits(got).ravel(), bits(want).ravel()
    same = got_bits == want_bits
    if not nan_bits:
        same |= np.isnan(got.ravel()) & np.isnan(want.ravel())
    differ = np.flatnonzero(~same)
    if differ.size:
        lines = [f"{differ.size} of {got_bits.size} elements differ:"]
        for flat in differ[:8]:
            index = np.unravel_index(flat, want.shape)
            lines.append(
                f"  {tuple(int(i) for i in index)}: engine 0x{got_bits[flat]:08x}"
                f" ({got.ravel()[flat]!r}), model 0x{want_bits[flat]:08x}"
                f" ({want.ravel()[flat]!r})"
            )
        pytest.fail("\n".join(lines))


def assert_nans_are_canonical(got):
    nan_bits = bits(got)[np.isnan(got)]
    odd = sorted({f"0x{b:08x}" for b in nan_bits.tolist() if b != CANONICAL_NAN})
    assert not odd, f"NaNs other than 0x{CANONICAL_NAN:08x} in the output: {', '.join(odd)}"


def compare(core, signal, J, Q, depth):
    signal = np.asarray(signal, dtype=np.float32)
    got = core.fingerprint(signal, core.WSTConfig(J, Q, depth))
    # Without a layer the output is a copy of the input, NaN bits and all.
    assert_bit_identical(got, ref.fingerprint(signal, J, Q, depth), nan_bits=depth <= 0)
    if depth >= 1:
        assert_nans_are_canonical(got)


# (J, Q, depth) configurations.  Every one has at least one filter or no
# layer, since a layer without a filter is not a computation.
CONFIGS = [
    pytest.param(1, 1, 0, id="depth0"),
    pytest.param(2, 2, -3, id="negative-depth"),
    pytest.param(0, 3, 0, id="no-filters-depth0"),
    pytest.param(1, 1, 1, id="JQ1"),
    pytest.param(1, 1, 3, id="JQ1-depth3"),
    pytest.param(2, 1, 2, id="J2Q1-depth2"),
    pytest.param(1, 2, 1, id="J1Q2"),
    pytest.param(3, 1, 5, id="depth-above-JQ"),
    pytest.param(4, 2, 3, id="J4Q2-depth3"),
    pytest.param(2, 4, 8, id="depth-equals-JQ"),
    pytest.param(3, 4, 4, id="J3Q4-depth4"),
    pytest.param(8, 2, 2, id="J8Q2-depth2"),
    pytest.param(-2, -1, 2, id="negative-J-and-Q"),
    pytest.param(-3, -2, 3, id="negative-J-and-Q-depth3"),
]

LENGTHS = [1, 2, 3, 5, 8, 13, 16, 22, 31, 32, 64]


def random_signal(shape, seed):
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.uniform(-3, 3)
    return (rng.standard_normal(shape) * scale).astype(np.float32)


@pytest.mark.parametrize("J, Q, depth", CONFIGS)
@pytest.mark.parametrize("N", LENGTHS)
def test_random_rows(core, N, J, Q, depth):
    compare(core, random_signal(N, seed=1000 + N), J, Q, depth)


@pytest.mark.parametrize(
    "J, Q, depth",
    [
        pytest.param(1, 1, 1, id="JQ1"),
        pytest.param(3, 1, 5, id="depth-above-JQ"),
        pytest.param(4, 2, 3, id="J4Q2-depth3"),
        pytest.param(-2, -1, 2, id="negative-J-and-Q"),
    ],
)
@pytest.mark.parametrize("shape", [(1, 13), (3, 8), (4, 5), (2, 22), (5, 1), (2, 64)])
def test_random_2d_signals(core, shape, J, Q, depth):
    compare(core, random_signal(shape, seed=shape[0] * 100 + shape[1]), J, Q, depth)


def test_repeated_rows_give_repeated_results(core):
    row = random_signal(13, seed=7)
    signal = np.stack([row, random_signal(13, seed=8), row])
    compare(core, signal, 2, 2, 3)
    out = core.fingerprint(signal, core.WSTConfig(2, 2, 3))
    assert bits(out[0]).tolist() == bits(out[2]).tolist()


def _short_rows(rows, n, seed):
    """rows x n random samples; every third row has edge values spread over
    a quarter of it, so that such rows sit next to finite ones."""
    rng = np.random.default_rng(seed)
    signal = random_signal((rows, n), seed)
    edges = as_f32([np.inf, -np.inf, np.nan, FLT_MAX, -FLT_MAX, 3e38, FLT_TRUE_MIN, -1e-40, 0.0, -0.0])
    for r in range(0, rows, 3):
        positions = rng.choice(n, size=max(1, n // 4), replace=False)
        signal[r, positions] = rng.choice(edges, size=positions.size)
    return signal


# The engine runs short rows side by side, one to a vector lane, in batches
# of as many rows as its widest vectors have lanes; whatever its neighbours,
# each row must come out as it would alone, also the rows left over after the
# last whole batch.
@pytest.mark.parametrize("rows", [1, 3, 5, 8, 9, 15, 16, 17, 53])
@pytest.mark.parametrize("N", [1, 2, 3, 16, 100])
def test_batches_of_short_rows(core, rows, N):
    compare(core, _short_rows(rows, N, seed=rows * 10000 + N), 3, 2, 3)


@pytest.mark.parametrize(
    "make_view",
    [
        pytest.param(lambda a: a[:, ::2], id="every-other-column"),
        pytest.param(lambda a: a[::-1], id="reversed-rows"),
        pytest.param(lambda a: a.T, id="transposed"),
        pytest.param(lambda a: a[1, ::3], id="strided-row"),
        pytest.param(lambda a: a[:, 3], id="column"),
    ],
)
def test_non_contiguous_views(core, make_view):
    view = make_view(random_signal((6, 10), seed=42))
    assert not view.flags.c_contiguous
    got = core.fingerprint(view, core.WSTConfig(2, 1, 2))
    assert_bit_identical(got, ref.fingerprint(np.ascontiguousarray(view), 2, 1, 2))


# A bank without filters is only exercised where no gain is needed: rows of
# no samples, or no layers.  With samples and layers it has no defined result.
@pytest.mark.parametrize(
    "shape, J, Q, depth",
    [
        ((0,), 1, 1, 2),
        ((0, 4), 1, 1, 2),
        ((3, 0), 1, 1, 2),
        ((0,), 0, 2, 3),
        ((3, 0), 0, 2, 3),
        ((0, 4), 0, 2, 0),
        ((0,), 2, 2, -1),
        ((0, 4), 2, 2, -1),
        ((3, 0), 2, 2, -1),
    ],
)
def test_empty_signals(core, shape, J, Q, depth):
    compare(core, np.zeros(shape, dtype=np.float32), J, Q, depth)


def _at(positions, n, seed):
    """A seeded random length-n signal with given values at given positions."""
    signal = np.random.default_rng(seed).standard_normal(n).astype(np.float32)
    for position, value in positions.items():
        signal[position] = value
    return signal


def _with(values, n, seed, fill=None):
    """A length-n signal: values placed at spread positions over a seeded
    random background (or over a constant fill)."""
    rng = np.random.default_rng(seed)
    if fill is None:
        signal = rng.standard_normal(n).astype(np.float32)
    else:
        signal = np.full(n, fill, dtype=np.float32)
    positions = rng.choice(n, size=len(values), replace=False)
    signal[positions] = as_f32(values)
    return signal


EDGE_SIGNALS = [
    pytest.param(np.zeros(8, F32), id="zeros"),
    pytest.param(np.full(5, -0.0, F32), id="negative-zeros"),
    pytest.param(as_f32([0.0, -0.0, -0.0]), id="mixed-signed-zeros"),
    pytest.param(as_f32([-0.0]), id="single-negative-zero"),
    pytest.param(as_f32([FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX]), id="max-magnitudes"),
    pytest.param(as_f32([FLT_MAX] * 8), id="all-max"),
    pytest.param(_with([FLT_MAX, -FLT_MAX, 3e38], 13, seed=1), id="near-max-in-noise"),
    pytest.param(as_f32([FLT_MAX]), id="single-max"),
    pytest.param(np.full(16, FLT_TRUE_MIN, F32), id="smallest-subnormals"),
    pytest.param(as_f32([1e-45, -3e-42, 1e-40, 1.1754942e-38, -1e-39]), id="subnormal-mix"),
    pytest.param(_with([1e-45, -1e-40, 2e-39], 22, seed=2, fill=1.5e-38), id="subnormals-around-normal"),
    pytest.param(_with([1e-45, -1e-41], 31, seed=3), id="subnormals-in-noise"),
    pytest.param(_with([np.inf], 8, seed=4), id="one-inf"),
    pytest.param(_with([-np.inf], 5, seed=5), id="one-negative-inf"),
    pytest.param(_with([np.inf, np.inf], 16, seed=6), id="two-inf"),
    pytest.param(_with([np.inf, -np.inf], 4, seed=7, fill=0.0), id="inf-and-negative-inf"),
    # An infinity whose transform meets a twiddle with both parts non-zero:
    # products with one NaN part must stand as they are.
    pytest.param(_at({7: np.inf}, 32, seed=11), id="inf-meets-twiddle"),
    pytest.param(as_f32([np.inf]), id="single-inf"),
    pytest.param(_with([np.nan], 31, seed=8), id="one-nan"),
    pytest.param(as_f32([np.nan]), id="single-nan"),
    pytest.param(_with([np.nan, np.inf, -np.inf], 32, seed=9), id="nan-and-infs"),
    pytest.param(_with([np.nan, -0.0, 1e-45, FLT_MAX], 13, seed=10, fill=-0.0), id="everything-at-once"),
]

# A subset of CONFIGS: the edge signals are many, so each meets fewer configurations.
EDGE_CONFIGS = [
    c for c in CONFIGS if c.id in {"depth0", "JQ1", "J2Q1-depth2", "depth-above-JQ", "J4Q2-depth3", "negative-J-and-Q"}
]


@pytest.mark.parametrize("J, Q, depth", EDGE_CONFIGS)
@pytest.mark.parametrize("signal", EDGE_SIGNALS)
def test_edge_values(core, signal, J, Q, depth):
    compare(core, signal, J, Q, depth)


@pytest.mark.parametrize(
    "J, Q, depth",
    [
        pytest.param(260, 1, 1, id="infinite-width-filter"),
        pytest.param(300, 1, 1, id="zero-centre-filter"),
    ],
)
@pytest.mark.parametrize("N", [1, 4, 5])
def test_filters_beyond_single_precision_range(core, N, J, Q, depth):
    compare(core, random_signal(N, seed=N), J, Q, depth)


# NaNs of both signs, with payloads, signalling ones, and NaNs a layer makes
# itself from infinities (the zero gain of a padding bin times an infinity).
NAN_SIGNALS = [
    pytest.param(as_f32([np.nan, -np.nan]), id="both-signs"),
    pytest.param(
        np.array([0x7FC00001, 0xFFE12345, 0x7F800001, 0xFF8ABCDE, 0x3F800000], np.uint32).view(np.float32),
        id="payloads-and-signalling",
    ),
    pytest.param(as_f32([np.inf, -np.inf, 1.0]), id="made-from-infinities"),
    pytest.param(np.array([[0xFFC00000, 0], [0x40000000, 0x7FFFFFFF]], np.uint32).view(np.float32), id="rows"),
]


@pytest.mark.parametrize("J, Q, depth", [(1, 1, 1), (2, 1, 2), (3, 4, 3)])
@pytest.mark.parametrize("signal", NAN_SIGNALS)
def test_every_nan_a_layer_outputs_is_the_canonical_quiet_nan(core, signal, J, Q, depth):
    got = core.fingerprint(signal, core.WSTConfig(J, Q, depth))
    assert np.isnan(got).any()
    assert_nans_are_canonical(got)


def test_two_nans_of_opposite_sign_give_two_canonical_nans(core):
    got = core.fingerprint(as_f32([np.nan, -np.nan]), core.WSTConfig(1, 1, 1))
    assert bits(got).tolist() == [CANONICAL_NAN, CANONICAL_NAN]


# Rows long enough for the widest transforms: every kernel set takes a row
# of 2049 samples or more (P >= 4096), so these reach each set this CPU has,
# and the block paths that several such rows take together. The model costs
# about a fifth of a second per layer at P = 4096, so they are few.
LONG_CONFIGS = [
    pytest.param(1, 1, 1, id="JQ1"),
    pytest.param(4, 2, 3, id="J4Q2-depth3"),
    pytest.param(8, 12, 2, id="J8Q12-depth2"),
    pytest.param(-2, -1, 2, id="negative-J-and-Q"),
]


@pytest.mark.parametrize("J, Q, depth", LONG_CONFIGS)
@pytest.mark.parametrize("N", [2049, 4096, 5000])
def test_long_rows(core, N, J, Q, depth):
    compare(core, random_signal(N, seed=3000 + N), J, Q, depth)


def test_long_rows_side_by_side(core):
    row = random_signal(2049, seed=11)
    signal = np.stack([row, random_signal(2049, seed=12), -row, row])
    compare(core, signal, 2, 1, 2)
    out = core.fingerprint(signal, core.WSTConfig(2, 1, 2))
    assert bits(out[0]).tolist() == bits(out[3]).tolist()


LONG_EDGE_SIGNALS = [
    pytest.param(np.zeros(2049, F32), id="zeros"),
    pytest.param(np.full(4096, -0.0, F32), id="negative-zeros"),
    pytest.param(_with([-0.0] * 600, 2049, seed=20, fill=0.0), id="mixed-signed-zeros"),
    pytest.param(_with([FLT_MAX, -FLT_MAX, 3e38, 3e38], 2049, seed=21), id="near-max-in-noise"),
    pytest.param(np.full(2049, FLT_MAX, F32), id="all-max"),
    pytest.param(
        _with([1e-45, -3e-42, 1e-40, -1e-39] * 100, 2049, seed=22, fill=1.5e-38), id="subnormals-around-normal"
    ),
    pytest.param(np.full(4096, FLT_TRUE_MIN, F32), id="smallest-subnormals"),
    pytest.param(_with([np.inf], 2049, seed=23), id="one-inf"),
    pytest.param(_at({3001: -np.inf}, 4097, seed=24), id="negative-inf-in-the-last-block"),
    pytest.param(_with([np.nan], 2049, seed=25), id="one-nan"),
    pytest.param(
        _with([np.nan, np.inf, -np.inf, -0.0, 1e-45, FLT_MAX], 2049, seed=26, fill=-0.0), id="everything-at-once"
    ),
]


@pytest.mark.parametrize(
    "J, Q, depth",
    [
        pytest.param(1, 1, 1, id="JQ1"),
        pytest.param(8, 12, 2, id="J8Q12-depth2"),
    ],
)
@pytest.mark.parametrize("signal", LONG_EDGE_SIGNALS)
def test_long_edge_values(core, signal, J, Q, depth):
    compare(core, signal, J, Q, depth)
