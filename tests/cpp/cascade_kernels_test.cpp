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
#include "plain_cascade.hpp"

// The engine under test.
using namespace quorlen;

namespace {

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
                wavelet_modulus_cascade(row.data(), out.data(), N, plan, filters, check);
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

// 2^21 is the shortest row whose first pass stages its cache blocks apart
// from the row (AVX-512 set).
TEST(CascadeKernels, LongRows) { check_rows({65536, 100000, std::size_t{1} << 20, std::size_t{1} << 21}, 8, 12, 2, 2); }
