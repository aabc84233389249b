/*
 * Checks the cascade from its integer helpers up to whole rows. Padded lengths and the
 * layer-to-filter schedule are compared with tables and tried at the 32-bit limits. Whole rows
 * then go through a filter source and an FFT plan built for the row's length, and the results are
 * held against printed digits, a hand-rolled product of gains, or the sign a magnitude must have.
 * The schedule also serves as a reference: the single-sample test uses it to pick the gains it
 * multiplies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <limits>
#include <vector>

#include "cascade.hpp"
#include "engine_kernels.hpp"
#include "fft_plan.hpp"
#include "filter_bank.hpp"
#include "filter_schedule.hpp"
#include "kernels/dispatch.hpp"
#include "float_bits.hpp"

// The engine under test.
using namespace quorlen;

TEST(Cascade, PaddedLength) {
    // The result is the least power of two not below N, with 0 giving 1. The largest N pads to
    // 2^31, which no int32 holds, hence the size_t column.
    const std::vector<std::pair<std::int32_t, std::size_t>> table = {{0, 1},
                                                                     {1, 1},
                                                                     {2, 2},
                                                                     {3, 4},
                                                                     {4, 4},
                                                                     {5, 8},
                                                                     {8, 8},
                                                                     {9, 16},
                                                                     {1000, 1024},
                                                                     {1024, 1024},
                                                                     {2147483647, std::size_t{1} << 31}};
    for (const auto &[N, P] : table) EXPECT_EQ(padded_length(N), P) << "N " << N;
}

TEST(Cascade, FilterSchedule) {
    struct Case {
        std::int32_t num_filters, depth;
        std::vector<std::int32_t> filters;
    };
    // Every row agrees with floor((layer + 1) * num_filters / (depth + 1)): 12 filters at depth 4
    // give 12/5, 24/5, 36/5 and 48/5, so 2, 4, 7 and 9. With more layers than filters, indices
    // repeat.
    const std::vector<Case> table = {
        {1, 1, {0}},
        {1, 3, {0, 0, 0}},
        {2, 1, {1}},
        {8, 1, {4}},
        {8, 2, {2, 5}},
        {8, 3, {2, 4, 6}},
        {8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {12, 4, {2, 4, 7, 9}},
        {16, 5, {2, 5, 8, 10, 13}},
        {3, 5, {0, 1, 1, 2, 2}},
        {40, 3, {10, 20, 30}},
        {64, 2, {21, 42}},
    };
    for (const Case &c : table) {
        std::vector<std::int32_t> got;
        for (std::int32_t layer = 0; layer < c.depth; ++layer)
            got.push_back(scheduled_filter(c.num_filters, c.depth, layer));
        EXPECT_EQ(got, c.filters) << "JQ " << c.num_filters << " depth " << c.depth;
    }
}

// Products depth·JQ far beyond 32 bits must still give in-range, non-decreasing indices.
TEST(Cascade, FilterScheduleNeverOverflows) {
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    for (const std::int32_t num_filters : {1, 7, 65536, big}) {
        for (const std::int32_t depth : {65536, 1000000007, big}) {
            std::int32_t previous = 0;
            // These layers must stay in ascending order, since each index is compared with the one
            // before; the smallest depth, 65536, keeps them so.
            for (const std::int32_t layer : {0, 1, depth / 3, depth / 2, depth - 2, depth - 1}) {
                const std::int32_t f = scheduled_filter(num_filters, depth, layer);
                EXPECT_GE(f, previous) << num_filters << " " << depth << " " << layer;
                EXPECT_LE(f, num_filters - 1) << num_filters << " " << depth << " " << layer;
                previous = f;
            }
        }
    }
    // Here big * big / (big + 1) is just above big - 1, so the last layer reaches the last filter
    // but does not pass it.
    EXPECT_EQ(scheduled_filter(big, big, big - 1), big - 1);
    EXPECT_EQ(scheduled_filter(big, big, 0), 0);
}

namespace {

// A budget that holds every filter a cascade reads.
constexpr std::size_t kHoldAll = std::numeric_limits<std::size_t>::max();

// The plan is sized by the padded length, while the filters and the cascade take N itself. The
// output starts at -123, a value no magnitude can have, so an unwritten element shows up in the
// checks.
std::vector<float> run(const std::vector<float> &row, std::int32_t J, std::int32_t Q, std::int32_t depth) {
    const auto N = static_cast<std::int32_t>(row.size());
    InterruptCheck check;
    FilterSource filters(J, Q, N, depth, kHoldAll, engine_kernels(), check);
    FftPlan plan(padded_length(N), kernels_for_length(padded_length(N)));
    std::vector<float> out(row.size(), -123.0f);
    wavelet_modulus_cascade(row.data(), out.data(), N, plan, filters, check);
    return out;
}

}  // namespace

// Known results to eight significant digits.
TEST(Cascade, WorkedRows) {
    struct Case {
        std::int32_t J, Q, depth;
        std::vector<std::string> expected;
    };
    // %g drops trailing zeros, so 0.1500034 stands for eight digits ending in 0.
    const std::vector<Case> table = {
        {1, 1, 1, {"0.64800185", "0.43259504", "0.27547461", "0.84664923"}},
        {2, 1, 2, {"0.1500034", "0.11800694", "0.12441953", "0.15727471"}},
    };
    for (const Case &c : table) {
        const std::vector<float> got = run({1, 2, 3, 4}, c.J, c.Q, c.depth);
        for (int i = 0; i < 4; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%.8g", static_cast<double>(got[i]));
            EXPECT_EQ(text, c.expected[i]) << "J " << c.J << " value " << i;
        }
    }
}

// A row of one sample has a transform of length 1, which changes nothing, so each layer reduces to
// a multiplication by gain 0 of its filter and an absolute value. Six filters at depth 3 schedule
// 1, 3 and 4.
TEST(Cascade, SingleSampleIsScaledByEachLayersGain) {
    const FilterBank bank = build_filter_bank(2, 3, 1, engine_kernels());
    const float x = -2.5f;
    float expected = x;
    for (std::int32_t layer = 0; layer < 3; ++layer)
        expected = std::abs(expected * bank.filter(scheduled_filter(6, 3, layer))[0]);
    float out = 0.0f;
    InterruptCheck check;
    FilterSource filters(2, 3, 1, 3, kHoldAll, engine_kernels(), check);
    FftPlan plan(1, kernels_for_length(1));
    wavelet_modulus_cascade(&x, &out, 1, plan, filters, check);
    EXPECT_EQ(bits(out), bits(expected));
}

// 37 samples pad to 64, so this row also covers padding. The comparison is false for NaN, which
// therefore fails too.
TEST(Cascade, EveryLayerLeavesMagnitudes) {
    TestRandom random(11);
    std::vector<float> row(37);
    for (float &x : row) x = random.uniform(1000.0f);
    for (const float y : run(row, 4, 3, 2)) EXPECT_TRUE(y >= 0.0f) << y;
}

// The list is ascending and without duplicates: 3 filters at depth 5 are scheduled as 0, 1, 1, 2,
// 2 but read as 0, 1, 2. No filters, or a depth of zero or less, gives an empty list.
TEST(Cascade, FiltersRead) {
    struct Case {
        std::int32_t num_filters, depth;
        std::vector<std::int32_t> read;
    };
    const std::vector<Case> table = {
        {8, 0, {}},           {8, -4, {}}, {96, 2, {32, 64}}, {3, 5, {0, 1, 2}},
        {4, 4, {0, 1, 2, 3}}, {1, 3, {0}}, {8, 3, {2, 4, 6}}, {0, 2, {}},
    };
    for (const Case &c : table)
        EXPECT_EQ(filters_read(c.num_filters, c.depth), c.read) << c.num_filters << " " << c.depth;
}
