// A call's buffers carved from one block: each part where a block of its own
// would start (a line, or a huge page from 2 MiB on), none overlapping the
// next, and the sizes the engine asks for its calls covering every part the
// call then takes, so that nothing falls back to an allocation of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "call_arena.hpp"
#include "cascade.hpp"
#include "engine_kernels.hpp"
#include "fft_plan.hpp"
#include "filter_source.hpp"
#include "fingerprint.hpp"
#include "interrupt_check.hpp"
#include "kernels/dispatch.hpp"
#include "row_batch.hpp"

// The engine under test.
using namespace quorlen;

namespace {

constexpr std::size_t kHugeFloats = kHugePageBytes / sizeof(float);

std::uintptr_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

TEST(CallArena, PartsStartOnALineOrAHugePageAndDoNotOverlap) {
    const std::vector<std::size_t> sizes = {1, 17, 4096, 5, kHugeFloats + 3, 100, kHugeFloats, 33};
    std::size_t floats = 0;
    for (const std::size_t count : sizes) floats += CallArena::room(count);
    CallArena arena(floats);
    std::vector<AlignedFloats> parts;
    for (const std::size_t count : sizes) {
        parts.emplace_back(count, &arena);
        const AlignedFloats &part = parts.back();
        ASSERT_TRUE(arena.holds(part.data())) << count;
        EXPECT_TRUE(arena.holds(part.data() + count - 1)) << count;
        EXPECT_EQ(address(part.data()) % kBufferAlignment, 0u) << count;
        if (count >= kHugeFloats) {
            EXPECT_EQ(address(part.data()) % kHugePageBytes, 0u) << count;
        }
    }
    EXPECT_FALSE(arena.overflowed());
    // Each part filled with its own value keeps it: no part overlaps another.
    for (std::size_t k = 0; k < parts.size(); ++k) std::fill(parts[k].begin(), parts[k].end(), static_cast<float>(k));
    for (std::size_t k = 0; k < parts.size(); ++k)
        for (const float x : parts[k]) ASSERT_EQ(x, static_cast<float>(k)) << "part " << k;
}

// A part that does not fit, and any part of a null arena or of one too
// large to be kept, takes a block of its own, still on a line; the arena
// says so.
TEST(CallArena, PartsBeyondTheBlockTakeBlocksOfTheirOwn) {
    CallArena arena(CallArena::room(100));
    const AlignedFloats first(100, &arena);
    EXPECT_TRUE(arena.holds(first.data()));
    EXPECT_FALSE(arena.overflowed());
    const AlignedFloats second(1, &arena);
    EXPECT_FALSE(arena.holds(second.data()));
    EXPECT_EQ(address(second.data()) % kBufferAlignment, 0u);
    EXPECT_TRUE(arena.overflowed());
    const AlignedFloats alone(1000, nullptr);
    EXPECT_EQ(address(alone.data()) % kBufferAlignment, 0u);
    EXPECT_EQ(alone.size(), 1000u);
    CallArena none(0);
    EXPECT_TRUE(AlignedFloats(0, &none).empty());
    EXPECT_FALSE(none.overflowed());
    // Beyond what glibc keeps between calls no block is taken at all.
    CallArena too_large(CallArena::kMostFloats + 1);
    const AlignedFloats part(1000, &too_large);
    EXPECT_FALSE(too_large.holds(part.data()));
    EXPECT_EQ(address(part.data()) % kBufferAlignment, 0u);
    EXPECT_TRUE(too_large.overflowed());
}

// For calls of every kind (single rows that hold no filter, many rows that
// hold them all, a budget that holds some, rows in batches, lengths that are
// and are not powers of two), the room the engine reserves covers every part
// the filters, the plan and the rows loop take.
TEST(CallArena, ReservedRoomCoversEveryPartOfACall) {
    struct Case {
        std::int32_t rows, N, depth;
        std::size_t budget;
    };
    const std::size_t all = std::numeric_limits<std::size_t>::max();
    const std::vector<Case> cases = {{1, 1, 2, 0},       {1, 1000, 2, 0},     {1, 4096, 2, 0},   {1, 65536, 8, 0},
                                     {3, 100, 2, all},   {64, 300, 3, 3000},  {256, 64, 2, all}, {17, 1, 2, all},
                                     {40, 2048, 1, all}, {2, 1 << 19, 2, all}};
    for (const Case &c : cases) {
        const std::string where = std::to_string(c.rows) + " x " + std::to_string(c.N) + ", depth " +
                                  std::to_string(c.depth) + ", budget " + std::to_string(c.budget);
        const std::size_t P = padded_length(c.N);
        const KernelSet *batched = kernels_for_batches(P);
        const FilterPlan filter_plan(8, 12, c.N, c.depth, c.budget);
        CallArena arena(filter_plan.arena_floats() + FftPlan::arena_floats(P) +
                        batches_arena_floats(c.rows, P, batched));
        InterruptCheck check;
        FilterSource filters(filter_plan, engine_kernels(), check, &arena);
        FftPlan plan(P, kernels_for_length(P), &arena);
        const std::vector<float> input(static_cast<std::size_t>(c.rows) * c.N, 0.5f);
        std::vector<float> output(input.size());
        cascade_rows(input.data(), output.data(), c.rows, c.N, plan, batched, filters, check, &arena);
        EXPECT_FALSE(arena.overflowed()) << where;
        EXPECT_TRUE(arena.holds(plan.buffer(0).re)) << where;
        EXPECT_TRUE(arena.holds(plan.tables(false).twiddle_re)) << where;
        for (std::int32_t layer = 0; layer < c.depth; ++layer)
            EXPECT_TRUE(arena.holds(filters.layer_gains(layer))) << where << ", layer " << layer;
    }
}
