#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine_kernels.hpp"
#include "filter_bank.hpp"
#include "filter_schedule.hpp"
#include "filter_source.hpp"
#include "fingerprint.hpp"
#include "float_bits.hpp"
#include "interrupt_check.hpp"

// The engine under test.
using namespace quorlen;

namespace {

std::vector<std::uint32_t> gain_bits(const float *gains, std::int32_t N) {
    std::vector<std::uint32_t> out;
    for (std::int32_t j = 0; j < N; ++j) out.push_back(bits(gains[j]));
    return out;
}

}  // namespace

// Whether a filter was held or computed when asked for, its gains are the
// complete bank's, bit for bit; and what is held never exceeds the budget.
TEST(FilterSource, HeldAndComputedFiltersAreTheBanksOwn) {
    const std::int32_t J = 4, Q = 3, N = 97;
    const FilterBank complete = build_filter_bank(J, Q, N, engine_kernels());
    const std::size_t filter_bytes = N * sizeof(float) + sizeof(std::int32_t);
    for (const std::int32_t depth : {1, 5, 11, 12, 30}) {
        for (const std::size_t budget : {std::size_t{0}, filter_bytes, 3 * filter_bytes, std::size_t{1} << 30}) {
            InterruptCheck check;
            FilterSource source(J, Q, N, depth, budget, engine_kernels(), check);
            EXPECT_LE(source.held_bytes(), budget) << depth;
            EXPECT_EQ(source.peak(), 0.98f);
            // Layers in schedule order, then out of order: the scratch row
            // must never hand back a stale filter.
            std::vector<std::int32_t> asked = filters_read(J * Q, depth);
            asked.insert(asked.end(), asked.rbegin(), asked.rend());
            for (const std::int32_t f : asked)
                EXPECT_EQ(gain_bits(source.gains(f, &check), N), gain_bits(complete.filter(f), N))
                    << "depth " << depth << " budget " << budget << " filter " << f;
        }
    }
}

// Each layer gets the filter of the schedule, whether the source holds it
// or computes it, and a plan made apart serves as the one made inside.
TEST(FilterSource, EachLayerReadsItsScheduledFilter) {
    const std::int32_t J = 4, Q = 3, N = 50;
    const FilterBank complete = build_filter_bank(J, Q, N, engine_kernels());
    for (const std::int32_t depth : {1, 3, 12, 17}) {
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1} << 30}) {
            InterruptCheck check;
            const FilterPlan plan(J, Q, N, depth, budget);
            EXPECT_EQ(plan.num_filters(), J * Q);
            FilterSource source(plan, engine_kernels(), check);
            EXPECT_EQ(source.depth(), depth);
            for (std::int32_t layer = 0; layer < depth; ++layer)
                EXPECT_EQ(gain_bits(source.layer_gains(layer, &check), N),
                          gain_bits(complete.filter(scheduled_filter(J * Q, depth, layer)), N))
                    << "depth " << depth << " budget " << budget << " layer " << layer;
        }
    }
}

TEST(FilterSource, RefusesWhatTheBankRefuses) {
    InterruptCheck check;
    EXPECT_THROW(FilterSource(-1, 8, 16, 2, 0, engine_kernels(), check), std::length_error);
    EXPECT_THROW(FilterSource(65536, 32768, 4, 2, 0, engine_kernels(), check), std::overflow_error);
    EXPECT_THROW(FilterPlan(65536, 32768, 4, 2, 0), std::overflow_error);
}

// The budget of a vast schedule bounds the list of held filters too.
TEST(FilterSource, AVastScheduleHoldsWithinItsBudget) {
    InterruptCheck check;
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    FilterSource source(1, most, 4, most, std::size_t{1} << 12, engine_kernels(), check);
    EXPECT_LE(source.held_bytes(), std::size_t{1} << 12);
    const FilterBank one = build_filter_bank(1, most, 4, {most - 1}, engine_kernels());
    EXPECT_EQ(gain_bits(source.gains(most - 1, &check), 4), gain_bits(one.filter(most - 1), 4));
}

TEST(FilterHoldBudget, FollowsTheSignalsSize) {
    const std::size_t floor = kFilterBudgetFloor;
    struct Case {
        std::int32_t rows, N;
        bool copied;
        std::size_t budget;
    };
    const std::vector<Case> table = {
        {1, 1 << 22, false, 0},                      // one row: nothing worth holding
        {0, 1 << 10, false, 0},                      // no row
        {8, 0, false, 0},                            // no sample
        {2, 1 << 10, false, floor},                  // a small signal: the floor
        {2, 1 << 10, true, floor - 8192},            // less its copy
        {1 << 14, 1 << 12, false, std::size_t{1} << 28},  // a 256 MiB signal: its size
        {1 << 14, 1 << 12, true, 0},                 // whose copy takes it all
    };
    for (const Case &c : table)
        EXPECT_EQ(filter_hold_budget(c.rows, c.N, c.copied), c.budget) << c.rows << " x " << c.N;
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(filter_hold_budget(most, most, true), 0u);  // no overflow on the way
}
