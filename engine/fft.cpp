#include "fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "complex_multiply.hpp"
#include "libm.hpp"

namespace {

using quorlen::Complex;
using quorlen::multiply;

// 2*pi rounded to single precision.
constexpr float kTwoPi = 6.2831855f;

// Twiddles are produced in runs of this many, kept on the stack, and each run
// serves the matching butterflies of every block of the stage. The twiddle
// sequence of a stage does not depend on the data, so this gives exactly the
// values of a block-by-block sweep that carries one running twiddle per
// block, without the serial product chain in every butterfly.
constexpr std::size_t kTwiddleRun = 256;

inline Complex load(const float *v, std::size_t k) noexcept { return {v[2 * k], v[2 * k + 1]}; }

inline void store(float *v, std::size_t k, Complex z) noexcept {
    v[2 * k] = z.re;
    v[2 * k + 1] = z.im;
}

void bit_reverse_permute(float *v, std::size_t n) noexcept {
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t bit = n >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j ^= bit;
        if (i < j) {
            std::swap(v[2 * i], v[2 * j]);
            std::swap(v[2 * i + 1], v[2 * j + 1]);
        }
    }
}

Complex stage_root(std::size_t length, bool inverse) noexcept {
    const float theta = (inverse ? kTwoPi : -kTwoPi) / static_cast<float>(length);
    Complex r;
    quorlen::libm::sincosf(theta, &r.im, &r.re);
    return r;
}

// u = lo[k], t = hi[k] × tw[k]; lo[k] = u + t, hi[k] = u - t, for k < count.
void butterflies_scalar(float *lo, float *hi, const float *tw, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const Complex u = load(lo, k);
        const Complex t = multiply(load(hi, k), load(tw, k));
        store(lo, k, {u.re + t.re, u.im + t.im});
        store(hi, k, {u.re - t.re, u.im - t.im});
    }
}

// The length-2 stage: one butterfly per block, with the twiddle (1, 0). Its
// product is still formed, since that is what turns an infinity into a NaN
// part (and -0 into +0) the same way in every butterfly.
void first_stage_scalar(float *v, std::size_t begin, std::size_t n) noexcept {
    const float one[2] = {1.0f, 0.0f};
    for (std::size_t b = begin; b < n; b += 2) butterflies_scalar(v + 2 * b, v + 2 * (b + 1), one, 1);
}

#if defined(__SSE2__)
// Two complex products x × w at once, by the plain four-product formula with
// each product and sum rounded on its own exactly as in multiply(). Returns
// false, leaving *t unset, when some product has both parts NaN: the scalar
// path must redo that pair, since it recovers infinities.
inline bool multiply_pair(__m128 x, __m128 w, __m128 *t) noexcept {
    // x = a0 b0 a1 b1, w = c0 d0 c1 d1
    const __m128 xw = _mm_mul_ps(x, w);                                           // ac bd
    const __m128 xs = _mm_mul_ps(x, _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 3, 0, 1)));  // ad bc
    const __m128 first = _mm_shuffle_ps(xw, xs, _MM_SHUFFLE(2, 0, 2, 0));         // ac0 ac1 ad0 ad1
    const __m128 second = _mm_shuffle_ps(xw, xs, _MM_SHUFFLE(3, 1, 3, 1));        // bd0 bd1 bc0 bc1
    const __m128 re = _mm_sub_ps(first, second);                                  // re0 re1 . .
    const __m128 im = _mm_add_ps(first, second);                                  // . . im0 im1
    const __m128 parts = _mm_shuffle_ps(re, im, _MM_SHUFFLE(3, 2, 1, 0));         // re0 re1 im0 im1
    const __m128 nan = _mm_cmpunord_ps(parts, parts);
    if (__builtin_expect((_mm_movemask_ps(_mm_and_ps(nan, _mm_movehl_ps(nan, nan))) & 3) != 0, 0)) return false;
    *t = _mm_shuffle_ps(parts, parts, _MM_SHUFFLE(3, 1, 2, 0));                   // re0 im0 re1 im1
    return true;
}

void butterflies(float *lo, float *hi, const float *tw, std::size_t count) noexcept {
    std::size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        __m128 t;
        if (!multiply_pair(_mm_loadu_ps(hi + 2 * k), _mm_loadu_ps(tw + 2 * k), &t)) {
            butterflies_scalar(lo + 2 * k, hi + 2 * k, tw + 2 * k, 2);
            continue;
        }
        const __m128 u = _mm_loadu_ps(lo + 2 * k);
        _mm_storeu_ps(lo + 2 * k, _mm_add_ps(u, t));
        _mm_storeu_ps(hi + 2 * k, _mm_sub_ps(u, t));
    }
    butterflies_scalar(lo + 2 * k, hi + 2 * k, tw + 2 * k, count - k);
}

// Two blocks of the length-2 stage at a time.
void first_stage(float *v, std::size_t n) noexcept {
    const __m128 one = _mm_setr_ps(1.0f, 0.0f, 1.0f, 0.0f);
    std::size_t b = 0;
    for (; b + 4 <= n; b += 4) {
        const __m128 a = _mm_loadu_ps(v + 2 * b);        // v0 v1
        const __m128 c = _mm_loadu_ps(v + 2 * b + 4);    // v2 v3
        __m128 t;
        if (!multiply_pair(_mm_movehl_ps(c, a), one, &t)) {  // x = v1 v3
            first_stage_scalar(v, b, b + 4);
            continue;
        }
        const __m128 u = _mm_movelh_ps(a, c);            // v0 v2
        const __m128 sum = _mm_add_ps(u, t), difference = _mm_sub_ps(u, t);
        _mm_storeu_ps(v + 2 * b, _mm_movelh_ps(sum, difference));
        _mm_storeu_ps(v + 2 * b + 4, _mm_movehl_ps(difference, sum));
    }
    first_stage_scalar(v, b, n);
}
#else
void butterflies(float *lo, float *hi, const float *tw, std::size_t count) noexcept {
    butterflies_scalar(lo, hi, tw, count);
}

void first_stage(float *v, std::size_t n) noexcept { first_stage_scalar(v, 0, n); }
#endif

// One butterfly stage of length L >= 4 over the whole buffer. Every block's
// twiddles run from (1, 0), each the previous one times the stage root.
void butterfly_stage(float *v, std::size_t n, std::size_t length, Complex root) noexcept {
    const std::size_t half = length / 2;
    alignas(16) float run[2 * kTwiddleRun];
    Complex w{1.0f, 0.0f};
    for (std::size_t k0 = 0; k0 < half; k0 += kTwiddleRun) {
        const std::size_t count = std::min(kTwiddleRun, half - k0);
        for (std::size_t j = 0; j < count; ++j) {
            store(run, j, w);
            w = multiply(w, root);
        }
        for (std::size_t b = 0; b < n; b += length) butterflies(v + 2 * (b + k0), v + 2 * (b + k0 + half), run, count);
    }
}

void scale(float *v, std::size_t n) noexcept {
    const float s = 1.0f / std::sqrt(static_cast<float>(n));
    for (std::size_t i = 0; i < 2 * n; ++i) v[i] = v[i] * s;
}

}  // namespace

void cpu_fft(ComplexBuffer &buffer, bool inverse) {
    const std::size_t n = buffer.size();
    if (n == 0 || (n & (n - 1)) != 0) throw std::runtime_error("cpu_fft: length must be a power of 2");
    float *v = buffer.data();
    if (n > 1) {
        bit_reverse_permute(v, n);
        // The length-2 stage's root would never reach the data.
        first_stage(v, n);
        for (std::size_t length = 4; length <= n; length *= 2)
            butterfly_stage(v, n, length, stage_root(length, inverse));
    }
    scale(v, n);
}
