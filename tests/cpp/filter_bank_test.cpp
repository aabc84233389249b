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
    EXPECT_EQ(partial.psi.size(), wanted.size() * 301);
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
        const std::vector<float> grid = bin_frequencies(c.N, *sets[0]);
        const FilterBank bank = build_filter_bank(c.J, c.Q, c.N, *sets[0]);
        for (const KernelSet *set : sets) {
            const std::vector<float> other_grid = bin_frequencies(c.N, *set);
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
