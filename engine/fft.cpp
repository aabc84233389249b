#include "fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "complex_multiply.hpp"
#include "libm.hpp"

namespace {

using quorlen::Complex;
using quorlen::multiply;

// 2*pi rounded to single precision.
constexpr float kTwoPi = 6.2831855f;

// Butterfly stages shorter than this many values are swept chunk by chunk,
// twiddle-major: each twiddle is produced once per chunk and used by every
// block in it. The twiddle sequence of a stage does not depend on the data,
// so this yields exactly the values a block-by-block sweep would, with far
// fewer twiddle products. 2048 values (16 KiB) keep a chunk in L1.
constexpr std::size_t kChunkValues = 2048;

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

// One butterfly stage of length L over the whole buffer. Every block starts
// its twiddle at (1, 0) and advances it by one product with the root after
// each butterfly; the product with the twiddle is formed even when it is
// (1, 0), since that is what carries infinities and NaNs the same way in
// every butterfly.
void butterfly_stage(float *v, std::size_t n, std::size_t length, Complex root) noexcept {
    const std::size_t half = length / 2;
    const std::size_t span = std::max(length, std::min(n, kChunkValues));
    for (std::size_t chunk = 0; chunk < n; chunk += span) {
        Complex w{1.0f, 0.0f};
        for (std::size_t k = 0; k < half; ++k) {
            for (std::size_t b = chunk; b < chunk + span; b += length) {
                const Complex u = load(v, b + k);
                const Complex t = multiply(load(v, b + k + half), w);
                store(v, b + k, {u.re + t.re, u.im + t.im});
                store(v, b + k + half, {u.re - t.re, u.im - t.im});
            }
            w = multiply(w, root);
        }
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
        // In the length-2 stage every block has one butterfly with the
        // twiddle (1, 0), so its root would never reach the data.
        butterfly_stage(v, n, 2, Complex{1.0f, 0.0f});
        for (std::size_t length = 4; length <= n; length *= 2)
            butterfly_stage(v, n, length, stage_root(length, inverse));
    }
    scale(v, n);
}
