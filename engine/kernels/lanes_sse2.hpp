// Four lanes of SSE2. Only for translation units compiled with -msse2; the
// struct lies in the namespace of the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

#include "target.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// Gives the shared kernel templates their arithmetic on four floats at a time, as stateless
// wrappers over SSE2 intrinsics. Comparisons yield a mask vector that can be merged across many
// operations and tested once at the end. The classification helpers instead return an integer with
// bit i for lane i. Results have to match the one-lane version bit for bit, which decides how
// negation, maximum and modulus are formed.
struct Sse2Lanes {
    using F = __m128;
    using M = __m128;  // all-ones lanes where true
    static constexpr std::size_t width = 4;

    // Unaligned access: p needs four readable floats but no 16-byte alignment.
    static F load(const float *p) noexcept { return _mm_loadu_ps(p); }
    static void store(float *p, F x) noexcept { _mm_storeu_ps(p, x); }
    static F set1(float x) noexcept { return _mm_set1_ps(x); }
    static F add(F a, F b) noexcept { return _mm_add_ps(a, b); }
    static F sub(F a, F b) noexcept { return _mm_sub_ps(a, b); }
    static F mul(F a, F b) noexcept { return _mm_mul_ps(a, b); }
    static F div(F a, F b) noexcept { return _mm_div_ps(a, b); }
    // Flips the sign bit alone, so +0 becomes -0; subtracting from +0 would leave +0.
    static F negate(F x) noexcept { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }
    static F indices(std::int32_t j) noexcept {
        return _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(j), _mm_setr_epi32(0, 1, 2, 3)));
    }
    // The unit's maximum gives its second operand where the first is not greater.
    static F keep_greater(F a, F b) noexcept { return _mm_max_ps(a, b); }
    // A NaN in a or b compares false, so that lane takes y.
    static F select_greater(F a, F b, F x, F y) noexcept {
        const F m = _mm_cmpgt_ps(a, b);
        return _mm_or_ps(_mm_and_ps(m, x), _mm_andnot_ps(m, y));
    }

    static M no_lanes() noexcept { return _mm_setzero_ps(); }
    static M either_nan(F a, F b) noexcept { return _mm_cmpunord_ps(a, b); }
    static M either(M a, M b) noexcept { return _mm_or_ps(a, b); }
    static bool any(M m) noexcept { return _mm_movemask_ps(m) != 0; }

    static unsigned both_nan_lanes(F x, F y) noexcept {
        return static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(_mm_cmpunord_ps(x, x), _mm_cmpunord_ps(y, y))));
    }
    // Clearing the sign bit lets one comparison catch both infinities; a NaN compares unequal.
    static F is_infinite(F x) noexcept {
        return _mm_cmpeq_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), x), _mm_set1_ps(__builtin_inff()));
    }
    static unsigned infinite_lanes(F a, F b, F c, F d) noexcept {
        const F m = _mm_or_ps(_mm_or_ps(is_infinite(a), is_infinite(b)), _mm_or_ps(is_infinite(c), is_infinite(d)));
        return static_cast<unsigned>(_mm_movemask_ps(m));
    }
    // |x| <= FLT_MAX is false for infinities and NaNs.
    static unsigned nonfinite_lanes(F x, F y) noexcept {
        const F sign = _mm_set1_ps(-0.0f), largest = _mm_set1_ps(3.40282347e38f);
        const F finite =
            _mm_and_ps(_mm_cmple_ps(_mm_andnot_ps(sign, x), largest), _mm_cmple_ps(_mm_andnot_ps(sign, y), largest));
        // The complement also sets the bits above the four lanes, hence the mask: finite lanes 0,
        // 1 and 3 give 1011, then 0100.
        return static_cast<unsigned>(~_mm_movemask_ps(finite)) & 0xFu;
    }

    // Squares of floats are exact in double and cannot overflow there: 1e30 squared would be
    // infinite in float.
    [[gnu::always_inline]] static inline __m128 modulus_half(__m128 re, __m128 im) noexcept {  // lanes 0, 1
        const __m128d r = _mm_cvtps_pd(re), i = _mm_cvtps_pd(im);
        return _mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r, r), _mm_mul_pd(i, i))));
    }
    [[gnu::always_inline]] static inline F modulus_of_finite(F re, F im) noexcept {
        const __m128 low = modulus_half(re, im);
        // Moves lanes 2 and 3 down, since the widening conversion reads only the lower two.
        const __m128 high = modulus_half(_mm_movehl_ps(re, re), _mm_movehl_ps(im, im));
        return _mm_movelh_ps(low, high);
    }

    [[gnu::always_inline]] static inline void transpose(F *rows) noexcept {
        _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]);
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
