// Eight lanes of AVX2. Only for translation units compiled with
// -mavx2 -mno-fma; the struct lies in the namespace of the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "target.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// Gives the kernel templates their eight-lane arithmetic, comparisons, modulus and in-place
// transpose over 256-bit float vectors. Multiply and add stay separate instructions, so a lane
// rounds twice as the scalar code does. Masks are float vectors too, which lets comparisons
// combine bitwise; movemask then packs their sign bits into an integer, bit l for lane l. The
// functions ending in _lanes return such integers, while a mask of type M can be carried through
// many butterflies and tested once.
struct Avx2Lanes {
    using F = __m256;
    using M = __m256;  // all-ones lanes where true
    static constexpr std::size_t width = 8;

    // Takes any float address: callers step by whole vectors from pointers with no stated
    // alignment.
    static F load(const float *p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float *p, F x) noexcept { _mm256_storeu_ps(p, x); }
    static F set1(float x) noexcept { return _mm256_set1_ps(x); }
    static F add(F a, F b) noexcept { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) noexcept { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) noexcept { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) noexcept { return _mm256_div_ps(a, b); }
    // Flipping the sign bit turns +0 into -0, which 0 - x would not.
    static F negate(F x) noexcept { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }
    static F indices(std::int32_t j) noexcept {
        // The sum is formed in integers and converted once, so each lane rounds like
        // static_cast<float>(j + l), even above 2^24.
        return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(j), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    // The unit's maximum gives its second operand where the first is not greater.
    static F keep_greater(F a, F b) noexcept { return _mm256_max_ps(a, b); }
    static F select_greater(F a, F b, F x, F y) noexcept {
        // The ordered compare is false for a NaN, so that lane takes y, as the scalar a > b ? x :
        // y does.
        return _mm256_blendv_ps(y, x, _mm256_cmp_ps(a, b, _CMP_GT_OQ));
    }

    static M no_lanes() noexcept { return _mm256_setzero_ps(); }
    // One unordered compare tests two values, being true where a or b is NaN.
    static M either_nan(F a, F b) noexcept { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    static M either(M a, M b) noexcept { return _mm256_or_ps(a, b); }
    static bool any(M m) noexcept { return _mm256_movemask_ps(m) != 0; }

    static unsigned both_nan_lanes(F x, F y) noexcept {
        // A value is unordered with itself only if it is NaN; the AND leaves lanes where both
        // parts are.
        const M m = _mm256_and_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_cmp_ps(y, y, _CMP_UNORD_Q));
        return static_cast<unsigned>(_mm256_movemask_ps(m));
    }
    static F is_infinite(F x) noexcept {
        // andnot clears the sign bit first, so one compare catches both infinities.
        return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(__builtin_inff()), _CMP_EQ_OQ);
    }
    static unsigned infinite_lanes(F a, F b, F c, F d) noexcept {
        const F m =
            _mm256_or_ps(_mm256_or_ps(is_infinite(a), is_infinite(b)), _mm256_or_ps(is_infinite(c), is_infinite(d)));
        return static_cast<unsigned>(_mm256_movemask_ps(m));
    }
    // |x| <= FLT_MAX is false for infinities and NaNs.
    static unsigned nonfinite_lanes(F x, F y) noexcept {
        const F sign = _mm256_set1_ps(-0.0f), largest = _mm256_set1_ps(3.40282347e38f);
        const F finite = _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, x), largest, _CMP_LE_OQ),
                                       _mm256_cmp_ps(_mm256_andnot_ps(sign, y), largest, _CMP_LE_OQ));
        // The complement also sets the 24 bits above the lanes, hence the mask: with a NaN in lane
        // 2 alone, finite gives 0xFB and the result is 0x04.
        return static_cast<unsigned>(~_mm256_movemask_ps(finite)) & 0xFFu;
    }

    [[gnu::always_inline]] static inline __m128 modulus_half(__m128 re, __m128 im) noexcept {
        // In double the squares of floats are exact and neither overflow nor underflow: 3e30 and
        // 4e30 give 5e30, though their float squares would be infinite.
        const __m256d r = _mm256_cvtps_pd(re), i = _mm256_cvtps_pd(im);
        return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(i, i))));
    }
    [[gnu::always_inline]] static inline F modulus_of_finite(F re, F im) noexcept {
        // Doubles fit only four to a vector, so the halves are done in turn. An infinity paired
        // with a NaN would come out NaN here, so the parts must be finite.
        const __m128 low = modulus_half(_mm256_castps256_ps128(re), _mm256_castps256_ps128(im));
        const __m128 high = modulus_half(_mm256_extractf128_ps(re, 1), _mm256_extractf128_ps(im, 1));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
    }

    [[gnu::always_inline]] static inline void transpose(F *r) noexcept {
        // All eight rows are read into t0 … t7 before any is overwritten. Unpacking interleaves
        // row pairs within each 128-bit half: t0 holds columns 0 and 1 of rows 0 and 1, then
        // columns 4 and 5.
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        // Now s0 … s3 hold columns c and 4 + c of rows 0 … 3, one per half, and s4 … s7 those of
        // rows 4 … 7.
        const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        // 0x20 joins the low halves, columns 0 … 3, and 0x31 the high ones, columns 4 … 7. Row 2,
        // column 5 sits in the high half of s1 and ends in lane 2 of r[5].
        r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
        r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
        r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
        r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
        r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
        r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
        r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
        r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
