#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_kernels.hpp"
#include "filter_bank.hpp"
#include "float_bits.hpp"
#include "libm.hpp"

// The engine under test.
using namespace quorlen;

namespace {

std::string digits(float x, int count) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", count, static_cast<double>(x));
    return text;
}

std::string four_digits(float x) { return digits(x, 4); }

float largest_gain(const FilterBank &bank, int i) {
    const float *g = bank.filter(i);
    float m = 0.0f;
    for (int j = 0; j < bank.bins; ++j) m = std::max(m, g[j]);
    return m;
}

// 0.98 to within one unit in the last place.
void expect_near_peak(float m) {
    const float peak = 0.98f;
    EXPECT_LE(std::abs(static_cast<int>(bits(m)) - static_cast<int>(bits(peak))), 1) << m;
}

}  // namespace

TEST(FilterBank, EightBinsTwoOctavesTwoPerOctave) {
    const std::vector<std::vector<std::string>> expected = {
        {"0.04165", "0.1658", "0.445", "0.8045", "0.98", "6.175e-05", "0.0008037", "0.007048"},
        {"0.04214", "0.2649", "0.7561", "0.98", "0.5767", "1.486e-06", "9.979e-05", "0.003043"},
        {"0.04165", "0.445", "0.98", "0.445", "0.04165", "2.622e-09", "3.197e-06", "0.0008037"},
        {"0.05461", "0.98", "0.7474", "0.02423", "3.337e-05", "5.568e-14", "1.302e-08", "0.0001293"},
    };
    const FilterBank bank = build_filter_bank(2, 2, 8, engine_kernels());
    ASSERT_EQ(bank.num_filters, 4);
    EXPECT_EQ(bits(bank.peak), bits(0.98f));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(four_digits(bank.filter(i)[j]), expected[i][j]) << "filter " << i << " bin " << j;
}

TEST(FilterBank, WorkedRowGains) {
    const FilterBank bank = build_filter_bank(1, 1, 4, engine_kernels());
    const float expected[] = {0.041649062f, 0.44495991f, 0.98000002f, 0.00080367306f};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(bank.filter(0)[j]), bits(expected[j])) << "bin " << j;
}

TEST(FilterBank, LargestGainIsScaledToThePeak) {
    struct Case {
        int J, Q, N;
    };
    // Positive Q, a single bin, and negative J with negative Q (centres above pi).
    for (const Case c : {Case{8, 12, 1000}, Case{3, 4, 1}, Case{5, 1, 37}, Case{-2, -3, 64}}) {
        const FilterBank bank = build_filter_bank(c.J, c.Q, c.N, engine_kernels());
        ASSERT_EQ(bank.num_filters, c.J * c.Q);
        for (int i = 0; i < bank.num_filters; ++i) {
            SCOPED_TRACE("J " + std::to_string(c.J) + " Q " + std::to_string(c.Q) + " N " + std::to_string(c.N) +
                         " filter " + std::to_string(i));
            expect_near_peak(largest_gain(bank, i));
        }
    }
}

// Bin N/2 of an even N lands just above pi for these N below 1000 and folds
// to about -pi, far from filter 0's centre; for every other even N it stays
// at +pi, where filter 0 peaks.
TEST(FilterBank, MiddleBinFoldsForExactlyTheseLengths) {
    const std::set<int> folding = {22,  44,  88,  102, 176, 190, 204, 338, 352, 366, 380, 394, 408, 422, 674, 676, 678,
                                   702, 704, 730, 732, 758, 760, 786, 788, 814, 816, 842, 844, 870, 898, 926, 954, 982};
    for (int N = 2; N < 1000; N += 2) {
        const FilterBank bank = build_filter_bank(1, 1, N, engine_kernels());
        const float middle = bank.filter(0)[N / 2];
        EXPECT_EQ(middle < 0.5f, folding.count(N) == 1) << "N " << N << " middle gain " << middle;
    }
    const FilterBank n22 = build_filter_bank(1, 1, 22, engine_kernels());
    EXPECT_EQ(bits(largest_gain(n22, 0)), bits(n22.filter(0)[10]));
    EXPECT_EQ(four_digits(n22.filter(0)[10]), "0.98");
    EXPECT_EQ(digits(n22.filter(0)[11], 2), "3.3e-06");
}

TEST(FilterBank, OverflowingPowersLeaveFiltersUnscaled) {
    const FilterBank bank = build_filter_bank(160, 1, 4, engine_kernels());
    // From i/Q = 128 on the width is infinite: every gain is 0.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(bank.filter(128)[j]), 0u) << "bin " << j;
    // Once the centre itself is 0, bin 0 computes 0·inf: NaN, which is never the maximum.
    EXPECT_TRUE(std::isnan(bank.filter(150)[0]));
    for (int j = 1; j < 4; ++j) EXPECT_EQ(bits(bank.filter(150)[j]), 0u) << "bin " << j;
    expect_near_peak(largest_gain(bank, 127));
}

TEST(FilterBank, EmptyBanksStillCarryThePeak) {
    struct Case {
        int J, Q, N, filters;
    };
    for (const Case c : {Case{0, 8, 16, 0}, Case{8, 0, 16, 0}, Case{3, 2, 0, 6}}) {
        const FilterBank bank = build_filter_bank(c.J, c.Q, c.N, engine_kernels());
        EXPECT_EQ(bank.num_filters, c.filters);
        EXPECT_EQ(bank.psi.size(), 0u);
        EXPECT_EQ(bits(bank.peak), bits(0.98f));
    }
}

TEST(FilterBank, RefusesNegativeAndOverflowingFilterCounts) {
    try {
        build_filter_bank(-1, 8, 16, engine_kernels());
        ADD_FAILURE() << "negative J*Q accepted";
    } catch (const std::length_error &e) {
        EXPECT_STREQ(e.what(), "vector::_M_fill_insert");
    }
    EXPECT_THROW(build_filter_bank(65536, 32768, 4, engine_kernels()), std::overflow_error);
    EXPECT_THROW(build_filter_bank(-65536, 32769, 4, engine_kernels()), std::overflow_error);
    EXPECT_EQ(filter_count(-65536, 32768), std::numeric_limits<std::int32_t>::min());
    // Far more gains than memory can hold.
    EXPECT_THROW(build_filter_bank(46340, 46340, 2147483647, engine_kernels()), std::bad_alloc);
}

TEST(FilterBank, PartialBankHoldsTheCompleteBanksFilters) {
    const FilterBank complete = build_filter_bank(8, 12, 301, engine_kernels());
    const std::vector<std::int32_t> wanted = {0, 5, 6, 47, 95};
    const FilterBank partial = build_filter_bank(8, 12, 301, wanted, engine_kernels());
    EXPECT_EQ(partial.num_filters, 96);
    EXPECT_EQ(partial.stride, 304u);  // whole cache lines
    EXPECT_EQ(partial.psi.size(), wanted.size() * 304);
    EXPECT_EQ(bits(partial.peak), bits(0.98f));
    for (const std::int32_t i : wanted)
        for (int j = 0; j < 301; ++j)
            ASSERT_EQ(bits(partial.filter(i)[j]), bits(complete.filter(i)[j])) << "filter " << i << " bin " << j;
    // The same errors as the complete bank, before anything is computed.
    EXPECT_THROW(build_filter_bank(-1, 8, 16, {}, engine_kernels()), std::length_error);
    EXPECT_THROW(build_filter_bank(65536, 32768, 4, {}, engine_kernels()), std::overflow_error);
}

// Every kernel set this CPU runs computes the bin grid and the gains with
// the same bits, on lengths with ragged tails and on filters whose powers
// overflow.
TEST(FilterBank, EveryKernelSetComputesTheSameBank) {
    struct Case {
        std::int32_t J, Q, N;
    };
    const std::vector<Case> cases = {{2, 3, 1}, {2, 3, 7}, {8, 12, 9}, {8, 12, 301}, {4, 4, 65541}, {160, 1, 37}};
    const std::vector<const KernelSet *> sets = supported_kernel_sets();
    for (const Case &c : cases) {
        const BinGrid grid = bin_frequencies(c.N, *sets[0]);
        const FilterBank bank = build_filter_bank(c.J, c.Q, c.N, *sets[0]);
        for (const KernelSet *set : sets) {
            const BinGrid other_grid = bin_frequencies(c.N, *set);
            for (std::int32_t j = 0; j < c.N; ++j)
                ASSERT_EQ(bits(other_grid[j]), bits(grid[j])) << set->name << " kernels, N " << c.N << ", bin " << j;
            const FilterBank other = build_filter_bank(c.J, c.Q, c.N, *set);
            ASSERT_EQ(other.psi.size(), bank.psi.size());
            for (std::size_t k = 0; k < bank.psi.size(); ++k)
                ASSERT_EQ(bits(other.psi[k]), bits(bank.psi[k]))
                    << set->name << " kernels, J " << c.J << ", Q " << c.Q << ", N " << c.N << ", gain " << k;
        }
    }
}

namespace {

// A filter as the bank computed it before any bin was left out: every bin's
// exponent and exponential, the largest gain, then the scaling of all bins.
std::vector<float> every_bin_filter(std::int32_t i, std::int32_t Q, const BinGrid &omega, const KernelSet &kernels) {
    const float t = static_cast<float>(i) / static_cast<float>(Q);
    const float centre = quorlen::libm::powf(2.0f, -t) * 3.1415927f;
    const float scale = quorlen::libm::powf(2.0f, t) * 0.8f;
    std::vector<float> gains(omega.size());
    kernels.gains.exponents(omega.data(), gains.data(), omega.size(), centre, scale, -0.5f);
    kernels.exponentials(gains.data(), gains.size());
    const float largest = kernels.gains.largest(gains.data(), gains.size());
    if (largest > 1e-12f) kernels.gains.scale(gains.data(), gains.size(), 0.98f / largest);
    return gains;
}

// Every bin's exponent, by the kernels' arithmetic.
std::vector<float> every_exponent(std::int32_t i, std::int32_t Q, const BinGrid &omega) {
    const float t = static_cast<float>(i) / static_cast<float>(Q);
    const float centre = quorlen::libm::powf(2.0f, -t) * 3.1415927f;
    const float scale = quorlen::libm::powf(2.0f, t) * 0.8f;
    std::vector<float> exponents(omega.size());
    engine_kernels().gains.exponents(omega.data(), exponents.data(), omega.size(), centre, scale, -0.5f);
    return exponents;
}

bool finite_shape(std::int32_t i, std::int32_t Q) {
    const float t = static_cast<float>(i) / static_cast<float>(Q);
    const float centre = quorlen::libm::powf(2.0f, -t) * 3.1415927f;
    const float scale = quorlen::libm::powf(2.0f, t) * 0.8f;
    return std::isfinite(centre) && std::isfinite(scale) && scale > 0.0f;
}

struct BandCase {
    std::int32_t J, Q, N;
    std::vector<std::int32_t> filters;  // all of them when empty
};

std::vector<std::int32_t> filters_of(const BandCase &c) {
    if (!c.filters.empty()) return c.filters;
    std::vector<std::int32_t> all;
    for (std::int32_t i = 0; i < c.J * c.Q; ++i) all.push_back(i);
    return all;
}

std::string describe(const BandCase &c, std::int32_t i) {
    return "J " + std::to_string(c.J) + " Q " + std::to_string(c.Q) + " N " + std::to_string(c.N) + " filter " +
           std::to_string(i);
}

// Narrow and wide filters, lengths whose middle bin folds (22) or not, one
// and a few bins, lengths past 2^24 (where the bin index is rounded),
// centres above pi (negative Q), vast Q, and the filters whose powers
// overflow or underflow.
const std::vector<BandCase> kBandCases = {
    {8, 12, 65536, {}},
    {8, 12, 44100, {}},
    {8, 12, 65541, {0, 1, 47, 94, 95}},
    {8, 12, 22, {}},
    {8, 12, 1, {}},
    {8, 12, 2, {}},
    {8, 12, 3, {}},
    {2, 2, 8, {}},
    {24, 1, 1 << 20, {0, 11, 12, 23}},
    {160, 1, 37, {}},
    {160, 1, 4096, {}},
    {-160, -1, 301, {}},
    {-2, -3, 64, {}},
    {1, 2147483647, 1000, {0}},
    {2, 1000, 1024, {0, 1, 999, 1000, 1999}},
    {8, 12, (1 << 24) + 5, {0, 47, 95}},
};

}  // namespace

// Outside its bands every bin's exponent is at or below expf's zero bound
// (so its gain is +0), and each band's first and last bins are above it:
// the bands are exactly the bins that can be positive.
TEST(FilterBank, GainBandsAreTheBinsAboveTheZeroBound) {
    if (!quorlen::libm::kExpfZeroBoundKnown) GTEST_SKIP() << "expf's zero bound is known only for glibc";
    for (const BandCase &c : kBandCases) {
        const BinGrid omega = bin_frequencies(c.N, engine_kernels());
        for (const std::int32_t i : filters_of(c)) {
            SCOPED_TRACE(describe(c, i));
            const GainBands bands = gain_bands(i, c.Q, omega);
            const std::size_t bins = omega.size();
            if (!finite_shape(i, c.Q)) {
                EXPECT_EQ(bands.ranges[0].begin, 0u);
                EXPECT_EQ(bands.ranges[0].end, bins);
                EXPECT_EQ(bands.ranges[1].begin, bands.ranges[1].end);
                continue;
            }
            const std::vector<float> exponents = every_exponent(i, c.Q, omega);
            const auto above = [&](std::size_t j) { return !(exponents[j] <= quorlen::libm::kExpfZeroBound); };
            std::size_t at = 0;
            for (const BinRange &range : bands.ranges) {
                ASSERT_LE(at, range.begin);
                ASSERT_LE(range.begin, range.end);
                for (; at < range.begin; ++at) ASSERT_FALSE(above(at)) << "bin " << at << " " << exponents[at];
                if (range.begin < range.end) {
                    EXPECT_TRUE(above(range.begin)) << "first bin " << range.begin;
                    EXPECT_TRUE(above(range.end - 1)) << "last bin " << range.end - 1;
                }
                at = range.end;
            }
            ASSERT_LE(at, bins);
            for (; at < bins; ++at) ASSERT_FALSE(above(at)) << "bin " << at << " " << exponents[at];
        }
    }
}

// The bank, and a filter computed into a row that held other values, are
// bit for bit the filters computed over every bin, on every kernel set.
TEST(FilterBank, BandsChangeNoGain) {
    const std::vector<const KernelSet *> sets = supported_kernel_sets();
    for (const BandCase &c : kBandCases) {
        // The longest rows on the engine's own set alone.
        const bool long_row = c.N >= (1 << 20);
        for (const KernelSet *set : sets) {
            if (long_row && set != &engine_kernels()) continue;
            const BinGrid omega = bin_frequencies(c.N, *set);
            const std::vector<std::int32_t> filters = filters_of(c);
            const FilterBank bank = build_filter_bank(c.J, c.Q, c.N, filters, *set);
            std::vector<float> row(omega.size());
            for (const std::int32_t i : filters) {
                SCOPED_TRACE(describe(c, i) + " " + set->name + " kernels");
                const std::vector<float> expected = every_bin_filter(i, c.Q, omega, *set);
                std::fill(row.begin(), row.end(), std::numeric_limits<float>::quiet_NaN());
                compute_filter(row.data(), i, c.Q, omega, *set);
                for (std::size_t j = 0; j < omega.size(); ++j) {
                    ASSERT_EQ(bits(bank.filter(i)[j]), bits(expected[j])) << "bank, bin " << j;
                    ASSERT_EQ(bits(row[j]), bits(expected[j])) << "computed, bin " << j;
                }
            }
        }
    }
}

// A grid other than the bank's own is not described by the bands: every bin
// is computed.
TEST(FilterBank, OtherGridsTakeEveryBin) {
    BinGrid shifted = bin_frequencies(4096, engine_kernels());
    for (float &w : shifted) w = w + 0.25f;
    BinGrid reversed = bin_frequencies(4096, engine_kernels());
    std::reverse(reversed.begin(), reversed.end());
    for (const BinGrid *grid : {&shifted, &reversed})
        for (const std::int32_t i : {0, 40, 95}) {
            const GainBands bands = gain_bands(i, 12, *grid);
            EXPECT_EQ(bands.ranges[0].begin, 0u);
            EXPECT_EQ(bands.ranges[0].end, grid->size());
            std::vector<float> row(grid->size(), 1.0f);
            compute_filter(row.data(), i, 12, *grid, engine_kernels());
            const std::vector<float> expected = every_bin_filter(i, 12, *grid, engine_kernels());
            for (std::size_t j = 0; j < grid->size(); ++j) ASSERT_EQ(bits(row[j]), bits(expected[j])) << j;
        }
}
