// The cascade through every kernel set this CPU runs, against the cascade
// written the plain way (cpu_fft on an interleaved buffer, the C library's
// cabsf): the same bits for every row length up to 4096 and some far longer,
// on data with infinities, NaNs, extremes, signed zeros and subnormals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cascade.hpp"
#include "complex_buffer.hpp"
#include "engine_kernels.hpp"
#include "fft_plan.hpp"
#include "filter_bank.hpp"
#include "float_bits.hpp"
#include "kernels/dispatch.hpp"
#include "libm.hpp"
#include "plain_fft.hpp"

// The engine under test.
using namespace quorlen;

namespace {

std::vector<float> plain_cascade(const std::vector<float> &row, const FilterBank &bank, std::int32_t depth) {
    const std::size_t n = row.size(), P = padded_length(static_cast<std::int32_t>(n));
    ComplexBuffer buffer(P);
    for (std::size_t i = 0; i < n; ++i) buffer.re(i) = row[i];
    for (std::int32_t layer = 0;; ++layer) {
        cpu_fft(buffer, false);
        const float *g = bank.filter(scheduled_filter(bank.num_filters, depth, layer));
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
        out[i] = std::isnan(m) ? kCanonicalNaN : m;
    }
    return out;
}

// kind 0: Gaussian-like finite data; 1: a few specials; 2: values near the
// top of the range, whose sums overflow; 3: mostly signed zeros among a few
// small integers, so that exact zeros of either sign arise all through the
// transforms (the fast paths may give such a zero the other sign, which no
// modulus can show).
std::vector<float> test_row(std::size_t n, int kind, TestRandom &random) {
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
        if (kind == 3) {
            const std::uint32_t r = random.next();
            x = r % 8 == 0 ? static_cast<float>(static_cast<int>(r >> 8) % 5 - 2) : (r & 16 ? -0.0f : 0.0f);
        }
    }
    return row;
}

void check_rows(const std::vector<std::size_t> &lengths, std::int32_t J, std::int32_t Q, std::int32_t depth,
                int kinds) {
    TestRandom random(31);
    for (const std::size_t n : lengths) {
        const auto N = static_cast<std::int32_t>(n);
        const std::size_t P = padded_length(N);
        const FilterBank bank = build_filter_bank(J, Q, N, engine_kernels());
        for (int kind = 0; kind < kinds; ++kind) {
            const std::vector<float> row = test_row(n, kind, random);
            const std::vector<float> expected = plain_cascade(row, bank, depth);
            for (const quorlen::KernelSet *kernels : quorlen::supported_kernel_sets()) {
                if (P < kernels->min_length) continue;
                quorlen::FftPlan plan(P, *kernels);
                InterruptCheck check;
                FilterSource filters(J, Q, N, depth, std::numeric_limits<std::size_t>::max(), engine_kernels(), check);
                std::vector<float> out(n, -1.0f);
                wavelet_modulus_cascade(row.data(), out.data(), N, plan, filters, depth, check);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(bits(out[i]), bits(expected[i]))
                        << kernels->name << " kernels, N " << n << ", kind " << kind << ", value " << i << ": "
                        << out[i] << " instead of " << expected[i];
            }
        }
    }
}

}  // namespace

TEST(CascadeKernels, EveryRowLengthUpTo4096) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 4096; ++n) lengths.push_back(n);
    check_rows(lengths, 2, 3, 2, 4);
}

TEST(CascadeKernels, OverflowingRowsAndDeeperCascades) {
    check_rows({1, 3, 64, 100, 511, 512, 513, 4095, 4096, 4097}, 3, 4, 3, 4);
}

TEST(CascadeKernels, LongRows) { check_rows({65536, 100000, std::size_t{1} << 20}, 8, 12, 2, 2); }
