// Single-precision complex product, rounded term by term.
//
// Finite operands take the plain four-product path. Only when both parts of
// that result are NaN are infinities recovered, in the C99 Annex G manner, so
// that e.g. (inf, inf) * (1, 0) is (inf, inf) rather than (NaN, NaN).
#pragma once

#include <cmath>

namespace quorlen {

struct Complex {
    float re;
    float im;
};

namespace detail {

inline float unit_or_zero(float x) noexcept { return std::copysign(std::isinf(x) ? 1.0f : 0.0f, x); }

inline float zero_if_nan(float x) noexcept { return std::isnan(x) ? std::copysign(0.0f, x) : x; }

[[gnu::noinline, gnu::cold]] inline Complex recover_infinities(float a, float b, float c, float d, float ac, float bd,
                                                               float ad, float bc) noexcept {
    bool recompute = false;
    if (std::isinf(a) || std::isinf(b)) {
        a = unit_or_zero(a);
        b = unit_or_zero(b);
        c = zero_if_nan(c);
        d = zero_if_nan(d);
        recompute = true;
    }
    if (std::isinf(c) || std::isinf(d)) {
        c = unit_or_zero(c);
        d = unit_or_zero(d);
        a = zero_if_nan(a);
        b = zero_if_nan(b);
        recompute = true;
    }
    if (!recompute && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
        a = zero_if_nan(a);
        b = zero_if_nan(b);
        c = zero_if_nan(c);
        d = zero_if_nan(d);
        recompute = true;
    }
    if (!recompute) return {ac - bd, ad + bc};  // both NaN, and they stay so
    const float inf = INFINITY;
    const float ac2 = a * c, bd2 = b * d, ad2 = a * d, bc2 = b * c;
    return {inf * (ac2 - bd2), inf * (ad2 + bc2)};
}

}  // namespace detail

// x is the left operand, y the right one; the order of the four products and
// of the two sums is fixed because it fixes the rounding.
inline Complex multiply(Complex x, Complex y) noexcept {
    const float ac = x.re * y.re;
    const float bd = x.im * y.im;
    const float ad = x.re * y.im;
    const float bc = x.im * y.re;
    const float re = ac - bd;
    const float im = ad + bc;
    if (__builtin_expect(std::isnan(re) && std::isnan(im), 0))
        return detail::recover_infinities(x.re, x.im, y.re, y.im, ac, bd, ad, bc);
    return {re, im};
}

// The same product out of line, for the rare vector lanes that need the
// recovery. It lives in a translation unit built for the baseline CPU
// (kernels/scalar.cpp), so that no vector unit's copy of multiply() can
// stand in for it.
Complex multiply_with_recovery(Complex x, Complex y) noexcept;

}  // namespace quorlen
