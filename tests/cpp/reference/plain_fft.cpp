#include "plain_fft.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "complex_multiply.hpp"
#include "fft_plan.hpp"

namespace {

using quorlen::Complex;
using quorlen::multiply;

Complex element(ComplexBuffer &buffer, std::size_t k) { return {buffer.re(k), buffer.im(k)}; }

void set_element(ComplexBuffer &buffer, std::size_t k, Complex z) {
    buffer.re(k) = z.re;
    buffer.im(k) = z.im;
}

// j runs as a reversed counter beside i.
void bit_reverse_permute(ComplexBuffer &buffer) {
    const std::size_t n = buffer.size();
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(buffer.re(i), buffer.re(j));
            std::swap(buffer.im(i), buffer.im(j));
        }
    }
}

// Every block of a stage runs its own twiddle from (1, 0), each the one
// before times the stage root; the product with it is formed even where it
// is (1, 0), since that decides how infinities and zeros' signs come out.
void butterfly_stage(ComplexBuffer &buffer, std::size_t length, bool inverse) {
    const Complex root = quorlen::stage_root(length, inverse);
    const std::size_t half = length / 2;
    for (std::size_t b = 0; b < buffer.size(); b += length) {
        Complex w{1.0f, 0.0f};
        for (std::size_t k = 0; k < half; ++k) {
            const Complex u = element(buffer, b + k);
            const Complex t = multiply(element(buffer, b + k + half), w);
            set_element(buffer, b + k, {u.re + t.re, u.im + t.im});
            set_element(buffer, b + k + half, {u.re - t.re, u.im - t.im});
            w = multiply(w, root);
        }
    }
}

}  // namespace

void cpu_fft(ComplexBuffer &buffer, bool inverse) {
    const std::size_t n = buffer.size();
    if (n == 0 || (n & (n - 1)) != 0) throw std::runtime_error("cpu_fft: length must be a power of 2");
    bit_reverse_permute(buffer);
    for (std::size_t length = 2; length <= n; length *= 2) butterfly_stage(buffer, length, inverse);
    const float s = 1.0f / std::sqrt(static_cast<float>(n));
    for (std::size_t k = 0; k < n; ++k) {
        buffer.re(k) = buffer.re(k) * s;
        buffer.im(k) = buffer.im(k) * s;
    }
}
