// One lane: the portable path, and the reference every vector width must
// agree with bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorlen::kernels::scalar {

struct Lanes {
    using F = float;
    using M = bool;  // a per-lane flag
    static constexpr std::size_t width = 1;

    static F load(const float *p) noexcept { return *p; }
    static void store(float *p, F x) noexcept { *p = x; }
    static F set1(float x) noexcept { return x; }
    static F add(F a, F b) noexcept { return a + b; }
    static F sub(F a, F b) noexcept { return a - b; }
    static F mul(F a, F b) noexcept { return a * b; }
    static F div(F a, F b) noexcept { return a / b; }
    static F negate(F x) noexcept { return -x; }
    // j, j + 1, … as floats, one per lane.
    static F indices(std::int32_t j) noexcept { return static_cast<float>(j); }
    // a > b ? a : b, lane by lane: b where either is NaN or both are zeros.
    static F keep_greater(F a, F b) noexcept { return a > b ? a : b; }
    // a > b ? x : y, lane by lane.
    static F select_greater(F a, F b, F x, F y) noexcept { return a > b ? x : y; }

    static M no_lanes() noexcept { return false; }
    static M either_nan(F a, F b) noexcept { return std::isnan(a) || std::isnan(b); }
    static M either(M a, M b) noexcept { return a || b; }
    static bool any(M m) noexcept { return m; }

    // Bit i set where lane i has both x and y NaN.
    static unsigned both_nan_lanes(F x, F y) noexcept { return std::isnan(x) && std::isnan(y); }
    // Bit i set where lane i holds an infinity in any of the four.
    static unsigned infinite_lanes(F a, F b, F c, F d) noexcept {
        return std::isinf(a) || std::isinf(b) || std::isinf(c) || std::isinf(d);
    }
    // Bit i set where lane i of x or of y is not finite.
    static unsigned nonfinite_lanes(F x, F y) noexcept { return !std::isfinite(x) || !std::isfinite(y); }

    // The single-precision rounding of the double-precision root of
    // re² + im²: what glibc's hypotf gives for finite parts.
    [[gnu::always_inline]] static inline F modulus_of_finite(F re, F im) noexcept {
        const double r = re, i = im;
        return static_cast<float>(std::sqrt(r * r + i * i));
    }

    [[gnu::always_inline]] static inline void transpose(F *) noexcept {}
};

}  // namespace quorlen::kernels::scalar
