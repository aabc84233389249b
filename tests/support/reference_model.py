"""Scalar reference model of the wavelet-scattering fingerprint.

This is the slow, obviously-correct twin of the C++ engine, used only by the
tests to prove that the optimised code is bit-identical.  Every value is an
IEEE single-precision number (``numpy.float32`` scalar or a float32 array) and
every operation is rounded on its own, in exactly the order the engine uses:

* ``+ - * /`` and ``numpy.sqrt`` on float32 operands are correctly rounded
  single-precision operations, so they are used directly;
* ``powf``, ``expf``, ``sincosf`` and ``cabsf`` are not correctly rounded, so
  they are called from the C math library through ctypes, never replaced by
  NumPy's own versions;
* Python ints and floats are never mixed into the arithmetic: every constant
  is a ``numpy.float32``, so no intermediate widens to double precision.

It is slow (about a fifth of a second per layer at 4096 padded samples), so
the tests give it many short rows and a few long ones, at small depths.
"""

import collections.abc
import ctypes
import ctypes.util

import numpy as np

F32 = np.float32

# Single-precision constants of the engine.
PI = F32(3.1415927)  # the float nearest pi
TWO_PI = F32(6.2831855)  # the float nearest 2*pi
TWO = F32(2.0)
WIDTH = F32(0.8)  # scale of filter 0
MINUS_HALF = F32(-0.5)  # Gaussian exponent factor
THRESHOLD = F32(1e-12)  # filters with a smaller peak are left unscaled
PEAK = F32(0.98)  # target of the per-filter scaling
ZERO = F32(0.0)
ONE = F32(1.0)
INF = F32(np.inf)


# --------------------------------------------------------------------------
# C math library, single precision
# --------------------------------------------------------------------------

_libm = ctypes.CDLL(ctypes.util.find_library("m"))

_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.powf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]
_libm.expf.restype = ctypes.c_float
_libm.sincosf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float)]
_libm.sincosf.restype = None


class _ComplexFloat(ctypes.Structure):
    """Layout of ``float _Complex``; passed and returned like it on x86-64
    (one SSE register) and aarch64 (a homogeneous pair of float registers)."""

    _fields_ = [("re", ctypes.c_float), ("im", ctypes.c_float)]


_libm.cabsf.argtypes = [_ComplexFloat]
_libm.cabsf.restype = ctypes.c_float


def powf(x, y):
    return F32(_libm.powf(x, y))


def expf(x):
    return F32(_libm.expf(x))


def sincosf(x):
    """Return (cos x, sin x) as the C library's sincosf computes them."""
    s = ctypes.c_float()
    c = ctypes.c_float()
    _libm.sincosf(x, ctypes.byref(s), ctypes.byref(c))
    return F32(c.value), F32(s.value)


def cabsf(re, im):
    return F32(_libm.cabsf(_ComplexFloat(re, im)))


# --------------------------------------------------------------------------
# Gaussian filter bank
# --------------------------------------------------------------------------


def filter_parameters(i, Q):
    """Return (t, xi, s) of filter i: t = i/Q, centre xi = 2^-t * pi and
    inverse width s = 2^t * 0.8, each step rounded to single precision."""
    t = F32(i) / F32(Q)
    xi = powf(TWO, -t) * PI
    s = powf(TWO, t) * WIDTH
    return t, xi, s


def bin_frequency(j, N):
    """Angular frequency of bin j of an N-point grid, folded into (-pi, pi]."""
    omega = (F32(j) * TWO_PI) / F32(N)
    if omega > PI:
        omega = omega - TWO_PI
    return omega


def gaussian_gain(omega, xi, s):
    d = (omega - xi) * s
    return expf(d * (MINUS_HALF * d))


def raw_gains(xi, s, N):
    """Gains of one filter before its peak is normalised."""
    gains = np.zeros(N, dtype=np.float32)
    for j in range(N):
        gains[j] = gaussian_gain(bin_frequency(j, N), xi, s)
    return gains


def running_max(gains):
    """Largest gain, starting from 0; a NaN never becomes the maximum."""
    m = ZERO
    for g in gains:
        if g > m:
            m = g
    return m


def normalise_peak(gains):
    """Scale the gains so the largest becomes 0.98: one division, then one
    product per gain.  Filters whose peak is not above 1e-12 stay as they are."""
    m = running_max(gains)
    if not m > THRESHOLD:
        return gains
    k = PEAK / m
    return gains * k


class FilterBank(collections.abc.Sequence):
    """The J*Q Gaussian band-pass filters of N gains each, filter 0 first.

    A filter is computed the first time it is read: a cascade reads at most
    `depth` of them, so a bank of millions of filters costs no more than the
    few a short cascade uses."""

    def __init__(self, J, Q, N):
        count = J * Q
        if count < 0:
            raise ValueError("negative number of filters")
        self._count = count
        self._Q = Q
        self._N = N
        self._made = {}

    def __len__(self):
        return self._count

    def __getitem__(self, i):
        if i < 0:
            i += self._count
        if not 0 <= i < self._count:
            raise IndexError("no such filter")
        if i not in self._made:
            with np.errstate(all="ignore"):
                _, xi, s = filter_parameters(i, self._Q)
                self._made[i] = normalise_peak(raw_gains(xi, s, self._N))
        return self._made[i]


def filter_bank(J, Q, N):
    """The J*Q Gaussian band-pass filters of N gains each, filter 0 first."""
    return FilterBank(J, Q, N)


# --------------------------------------------------------------------------
# Radix-2 FFT
# --------------------------------------------------------------------------


def _recover_infinity_operand(x, y):
    """Box an infinite operand: infinite parts become 1, finite parts 0,
    each keeping its sign."""
    x = np.copysign(ONE if np.isinf(x) else ZERO, x)
    y = np.copysign(ONE if np.isinf(y) else ZERO, y)
    return x, y


def _nan_to_signed_zero(x):
    return np.copysign(ZERO, x) if np.isnan(x) else x


def complex_multiply(a, b, c, d):
    """(a + ib) * (c + id) in single precision, with the C Annex G recovery
    of infinities that the plain formula turns into NaN + iNaN."""
    with np.errstate(all="ignore"):
        return _complex_multiply(a, b, c, d)


def _complex_multiply(a, b, c, d):
    ac = a * c
    bd = b * d
    ad = a * d
    bc = b * c
    re = ac - bd
    im = ad + bc
    if not (np.isnan(re) and np.isnan(im)):
        return re, im

    recalc = False
    if np.isinf(a) or np.isinf(b):
        a, b = _recover_infinity_operand(a, b)
        c = _nan_to_signed_zero(c)
        d = _nan_to_signed_zero(d)
        recalc = True
    if np.isinf(c) or np.isinf(d):
        c, d = _recover_infinity_operand(c, d)
        a = _nan_to_signed_zero(a)
        b = _nan_to_signed_zero(b)
        recalc = True
    if not recalc and (np.isinf(ac) or np.isinf(bd) or np.isinf(ad) or np.isinf(bc)):
        a = _nan_to_signed_zero(a)
        b = _nan_to_signed_zero(b)
        c = _nan_to_signed_zero(c)
        d = _nan_to_signed_zero(d)
        recalc = True
    if recalc:
        re = INF * (a * c - b * d)
        im = INF * (a * d + b * c)
    return re, im


def is_power_of_two(n):
    return n > 0 and n & (n - 1) == 0


def bit_reverse_permute(re, im):
    """In-place bit-reversal permutation, j kept as a reversed counter."""
    n = len(re)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j ^= bit
        if i < j:
            re[i], re[j] = re[j], re[i]
            im[i], im[j] = im[j], im[i]


def stage_root(L, inverse):
    """(cos, sin) of the single-precision angle -+2pi/L."""
    angle = (TWO_PI if inverse else -TWO_PI) / F32(L)
    return sincosf(angle)


def butterfly_stage(re, im, L, inverse):
    """One decimation-in-time stage: in every block the twiddle starts at
    (1, 0) and is advanced by one complex product with the root per
    butterfly, after the butterfly that used it."""
    n = len(re)
    h = L // 2
    root_re, root_im = stage_root(L, inverse)
    for block in range(0, n, L):
        w_re, w_im = ONE, ZERO
        for k in range(h):
            top = block + k
            bottom = top + h
            u_re, u_im = re[top], im[top]
            t_re, t_im = _complex_multiply(re[bottom], im[bottom], w_re, w_im)
            re[top], im[top] = u_re + t_re, u_im + t_im
            re[bottom], im[bottom] = u_re - t_re, u_im - t_im
            w_re, w_im = _complex_multiply(w_re, w_im, root_re, root_im)


def unitary_scale(re, im):
    """Multiply both parts of every value by 1 / sqrtf(n)."""
    s = ONE / np.sqrt(F32(len(re)))
    re *= s
    im *= s


def fft(re, im, inverse):
    """Radix-2 FFT scaled by 1/sqrt(n); returns new (re, im) float32 arrays.

    The forward transform (inverse False) uses the negative exponent."""
    re = np.array(re, dtype=np.float32)
    im = np.array(im, dtype=np.float32)
    n = len(re)
    if len(im) != n:
        raise ValueError("real and imaginary parts differ in length")
    if not is_power_of_two(n):
        raise ValueError("length must be a power of 2")
    with np.errstate(all="ignore"):
        if n > 1:
            bit_reverse_permute(re, im)
            L = 2
            while n >= L:
                butterfly_stage(re, im, L, inverse)
                L *= 2
        unitary_scale(re, im)
    return re, im


# --------------------------------------------------------------------------
# Wavelet-modulus cascade
# --------------------------------------------------------------------------


def padded_length(N):
    P = 1
    while P < N:
        P *= 2
    return P


def schedule(JQ, depth):
    """Filter index of every layer: min(JQ - 1, ((l + 1) * JQ) div (depth + 1)).
    The operands are never negative when a filter is used, so floor and
    truncating division agree."""
    return [min(JQ - 1, ((layer + 1) * JQ) // (depth + 1)) for layer in range(depth)]


def apply_gains(re, im, gains):
    """Bins below N take the filter's gains, the padding bins a zero gain
    (a product, not an assignment: infinities and NaN become NaN)."""
    N = len(gains)
    re[:N] = re[:N] * gains
    im[:N] = im[:N] * gains
    re[N:] = re[N:] * ZERO
    im[N:] = im[N:] * ZERO


def modulus(re, im):
    """Every value becomes (|z|, 0), padding positions included."""
    out = np.empty_like(re)
    for k in range(len(re)):
        out[k] = cabsf(re[k], im[k])
    return out, np.zeros_like(im)


def cascade(row, bank, depth):
    """Fingerprint of one row of N float32 samples."""
    row = np.asarray(row)
    if row.dtype != np.float32 or row.ndim != 1:
        raise TypeError("row must be a 1-D float32 array")
    N = len(row)
    if depth <= 0:
        return row.copy()
    P = padded_length(N)
    re = np.zeros(P, dtype=np.float32)
    im = np.zeros(P, dtype=np.float32)
    re[:N] = row
    with np.errstate(all="ignore"):
        for f in schedule(len(bank), depth):
            re, im = fft(re, im, inverse=False)
            if N > 0:
                if not 0 <= f < len(bank):
                    raise ValueError("no filter for this layer")
                gains = bank[f]
            else:
                gains = np.zeros(0, dtype=np.float32)
            apply_gains(re, im, gains)
            re, im = fft(re, im, inverse=True)
            re, im = modulus(re, im)
    return re[:N].copy()


def fingerprint(signal, J, Q, depth):
    """Fingerprint of a 1-D signal or of every row of a 2-D signal."""
    signal = np.asarray(signal)
    if signal.dtype != np.float32:
        raise TypeError("signal must be float32")
    if signal.ndim not in (1, 2):
        raise ValueError("signal must be 1-D or 2-D")
    rows = signal.reshape(1, -1) if signal.ndim == 1 else signal
    rows = np.ascontiguousarray(rows)
    bank = filter_bank(J, Q, rows.shape[1])
    if rows.size == 0:
        # No output value, so no row to transform, however deep the cascade.
        return np.zeros(signal.shape, dtype=np.float32)
    out = np.empty(rows.shape, dtype=np.float32)
    for r in range(rows.shape[0]):
        out[r] = cascade(rows[r], bank, depth)
    return out.reshape(signal.shape)
