// Sixteen lanes of AVX-512F (nothing beyond the foundation set). Only for
// translation units compiled with -mavx512f -mno-fma.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace quorlen::kernels::avx512 {

// Wraps AVX-512F intrinsics as sixteen float lanes, with the arithmetic, lane tests, modulus and
// transpose that width-generic kernels take from a lane type. Comparisons yield one bit per lane:
// bit i stands for lane i, either as the mask type that callers accumulate or widened to unsigned
// for the `*_lanes` tests. Everything is stateless, and operations that the foundation set lacks
// for floats go through integer or double casts, which leave the bits alone.
struct Lanes {
    using F = __m512;
    using M = __mmask16;
    static constexpr std::size_t width = 16;

    static F load(const float *p) noexcept { return _mm512_loadu_ps(p); }
    static void store(float *p, F x) noexcept { _mm512_storeu_ps(p, x); }
    // p on a 64-byte line; the line goes to memory without being read first.
    static void stream(float *p, F x) noexcept { _mm512_stream_ps(p, x); }
    // Streamed stores are weakly ordered, so this must follow them before another thread is told
    // that the data is ready.
    static void fence() noexcept { _mm_sfence(); }
    static F set1(float x) noexcept { return _mm512_set1_ps(x); }
    static F add(F a, F b) noexcept { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) noexcept { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) noexcept { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) noexcept { return _mm512_div_ps(a, b); }
    // The sum is formed in integers and converted once, so each lane rounds as a lone conversion
    // of j + i would; up to 2^24 that is exact.
    static F indices(std::int32_t j) noexcept {
        return _mm512_cvtepi32_ps(_mm512_add_epi32(
            _mm512_set1_epi32(j), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    }
    // The unit's maximum gives its second operand where the first is not greater.
    static F keep_greater(F a, F b) noexcept { return _mm512_max_ps(a, b); }
    // The blend takes its last operand where the mask bit is set, hence y before x. The ordered
    // comparison is false on NaN, so such lanes give y.
    static F select_greater(F a, F b, F x, F y) noexcept {
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ), y, x);
    }
    // Flipping the sign bit also negates zeros, which 0 - x would not: it turns +0 into +0.
    static F negate(F x) noexcept {
        return _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN)));
    }

    static M no_lanes() noexcept { return 0; }
    static M either_nan(F a, F b) noexcept { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
    static M either(M a, M b) noexcept { return static_cast<M>(a | b); }
    static bool any(M m) noexcept { return m != 0; }

    static unsigned both_nan_lanes(F x, F y) noexcept {
        return _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q) & _mm512_cmp_ps_mask(y, y, _CMP_UNORD_Q);
    }
    static unsigned is_infinite(F x) noexcept {
        return _mm512_cmp_ps_mask(_mm512_abs_ps(x), _mm512_set1_ps(__builtin_inff()), _CMP_EQ_OQ);
    }
    static unsigned infinite_lanes(F a, F b, F c, F d) noexcept {
        return is_infinite(a) | is_infinite(b) | is_infinite(c) | is_infinite(d);
    }
    // |x| <= FLT_MAX is false for infinities and NaNs.
    static unsigned nonfinite_lanes(F x, F y) noexcept {
        const F largest = _mm512_set1_ps(3.40282347e38f);
        const unsigned finite = _mm512_cmp_ps_mask(_mm512_abs_ps(x), largest, _CMP_LE_OQ) &
                                _mm512_cmp_ps_mask(_mm512_abs_ps(y), largest, _CMP_LE_OQ);
        // The complement also sets the bits above the sixteen lanes. With only lane 3 not finite,
        // `finite` is 0xFFF7 and the result 0x0008.
        return ~finite & 0xFFFFu;
    }

    static __m256 high_half(F x) noexcept { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)); }
    // In double the squares of floats are exact and cannot overflow: even FLT_MAX squared is only
    // about 1.2e77.
    [[gnu::always_inline]] static inline __m256 modulus_half(__m256 re, __m256 im) noexcept {
        const __m512d r = _mm512_cvtps_pd(re), i = _mm512_cvtps_pd(im);
        return _mm512_cvtpd_ps(_mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(r, r), _mm512_mul_pd(i, i))));
    }
    [[gnu::always_inline]] static inline F modulus_of_finite(F re, F im) noexcept {
        const __m256 low = modulus_half(_mm512_castps512_ps256(re), _mm512_castps512_ps256(im));
        const __m256 high = modulus_half(high_half(re), high_half(im));
        return _mm512_castpd_ps(
            _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)), _mm256_castps_pd(high), 1));
    }

    // Transposes sixteen rows in place: lane j of r[i] ends up holding what lane i of r[j] held.
    [[gnu::always_inline]] static inline void transpose(F *r) noexcept {
        F a[16], b[16];
        for (int p = 0; p < 8; ++p) {
            a[2 * p] = _mm512_unpacklo_ps(r[2 * p], r[2 * p + 1]);
            a[2 * p + 1] = _mm512_unpackhi_ps(r[2 * p], r[2 * p + 1]);
        }
        // b[4g + c], 128-bit lane L: column 4L + c of rows 4g … 4g + 3.
        for (int g = 0; g < 4; ++g) {
            // For g = 0, lane 0 of b[0] becomes column 0 of rows 0 to 3.
            b[4 * g + 0] = _mm512_shuffle_ps(a[4 * g], a[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
            b[4 * g + 1] = _mm512_shuffle_ps(a[4 * g], a[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
            b[4 * g + 2] = _mm512_shuffle_ps(a[4 * g + 1], a[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
            b[4 * g + 3] = _mm512_shuffle_ps(a[4 * g + 1], a[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        // Then the 4×4 transpose of 128-bit lanes, for each c.
        for (int c = 0; c < 4; ++c) {
            // 0x88 picks 128-bit lanes 0 and 2 of each operand, 0xDD lanes 1 and 3. So c0 holds
            // lanes 0 and 2, and its second shuffle separates columns c and 8 + c.
            const F c0 = _mm512_shuffle_f32x4(b[c], b[4 + c], 0x88), c1 = _mm512_shuffle_f32x4(b[c], b[4 + c], 0xDD);
            const F c2 = _mm512_shuffle_f32x4(b[8 + c], b[12 + c], 0x88);
            const F c3 = _mm512_shuffle_f32x4(b[8 + c], b[12 + c], 0xDD);
            r[c] = _mm512_shuffle_f32x4(c0, c2, 0x88);
            r[8 + c] = _mm512_shuffle_f32x4(c0, c2, 0xDD);
            r[4 + c] = _mm512_shuffle_f32x4(c1, c3, 0x88);
            r[12 + c] = _mm512_shuffle_f32x4(c1, c3, 0xDD);
        }
    }
};

}  // namespace quorlen::kernels::avx512
