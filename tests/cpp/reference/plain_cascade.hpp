// The cascade written the plain way (cpu_fft on an interleaved buffer, the
// C library's cabsf), the oracle every fast cascade is held to, and the rows
// the cascade tests feed both.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "cascade.hpp"
#include "complex_buffer.hpp"
#include "filter_bank.hpp"
#include "filter_schedule.hpp"
#include "../float_bits.hpp"
#include "libm.hpp"
#include "plain_fft.hpp"

inline std::vector<float> plain_cascade(const std::vector<float> &row, const quorlen::FilterBank &bank,
                                        std::int32_t depth) {
    const std::size_t n = row.size(), P = quorlen::padded_length(static_cast<std::int32_t>(n));
    ComplexBuffer buffer(P);
    for (std::size_t i = 0; i < n; ++i) buffer.re(i) = row[i];
    for (std::int32_t layer = 0;; ++layer) {
        cpu_fft(buffer, false);
        const float *g = bank.filter(quorlen::scheduled_filter(bank.num_filters, depth, layer));
        for (std::size_t k = 0; k < P; ++k) {
            const float gain = k < n ? g[k] : 0.0f;
            buffer.re(k) = buffer.re(k) * gain;
            buffer.im(k) = buffer.im(k) * gain;
        }
        cpu_fft(buffer, true);
        if (layer + 1 == depth) break;
        for (std::size_t k = 0; k < P; ++k) {
            buffer.re(k) = quorlen::libm::complex_abs(buffer.re(k), buffer.im(k));
            buffer.im(k) = 0.0f;
        }
    }
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float m = quorlen::libm::complex_abs(buffer.re(i), buffer.im(i));
        out[i] = std::isnan(m) ? quorlen::kCanonicalNaN : m;
    }
    return out;
}

// kind 0: Gaussian-like finite data; 1: a few specials; 2: values near the
// top of the range, whose sums overflow; 3: mostly signed zeros among a few
// small integers, so that exact zeros of either sign arise all through the
// transforms (the fast paths may give such a zero the other sign, which no
// modulus can show); 4: one of the specials in about one sample of four, so
// that even the shortest rows meet them; 5: the same with the finite ones
// alone (signed zeros, ±FLT_MAX, subnormals).
inline std::vector<float> test_row(std::size_t n, int kind, TestRandom &random) {
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              -1e-40f};
    std::vector<float> row(n);
    for (float &x : row) {
        x = random.uniform(kind == 2 ? 3e38f : 10.0f);
        if (kind == 1 && random.next() % 512 == 0) x = specials[random.next() % 9];
        if (kind == 4 && random.next() % 4 == 0) x = specials[random.next() % 9];
        const int finite_specials[] = {0, 1, 5, 6, 7, 8};
        if (kind == 5 && random.next() % 4 == 0) x = specials[finite_specials[random.next() % 6]];
        if (kind == 3) {
            const std::uint32_t r = random.next();
            x = r % 8 == 0 ? static_cast<float>(static_cast<int>(r >> 8) % 5 - 2) : (r & 16 ? -0.0f : 0.0f);
        }
    }
    return row;
}
