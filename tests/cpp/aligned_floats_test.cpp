// Every buffer the kernels load and store starts on a cache line, whatever
// the size and whatever the heap held before: glibc serves small sizes from
// its heap at offsets that depend on what was allocated and freed before,
// larger ones from fresh mappings 16 bytes past a page (until a freed
// mapping raises its threshold and the same sizes come from the heap), so
// the alignment must not depend on which of these answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aligned_floats.hpp"
#include "engine_kernels.hpp"
#include "fft_plan.hpp"
#include "filter_bank.hpp"
#include "filter_source.hpp"
#include "interrupt_check.hpp"
#include "kernels/dispatch.hpp"

// The engine under test.
using namespace quorlen;

namespace {

constexpr std::size_t kHugeFloats = kHugePageBytes / sizeof(float);

std::uintptr_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

struct FreeBlock {
    void operator()(void *block) const noexcept { std::free(block); }
};
using Block = std::unique_ptr<void, FreeBlock>;

Block take(std::size_t bytes) {
    Block block(std::malloc(bytes));
    if (!block) throw std::bad_alloc();
    return block;
}

// What the heap holds when a buffer is asked for: each state keeps its
// blocks alive until the next one is made.
struct HeapState {
    const char *name;
    std::function<std::vector<Block>()> make;
};

const std::vector<HeapState> &heap_states() {
    static const std::vector<HeapState> states = {
        {"as it was", [] { return std::vector<Block>{}; }},
        {"odd sizes held",
         [] {
             std::vector<Block> held;
             for (const std::size_t bytes : {1, 24, 40, 100, 1000, 4100, 70000}) held.push_back(take(bytes));
             return held;
         }},
        {"holes between odd sizes",
         [] {
             std::vector<Block> held;
             for (std::size_t k = 0; k < 24; ++k) held.push_back(take(8 + 56 * k));
             for (std::size_t k = 0; k < held.size(); k += 2) held[k].reset();
             return held;
         }},
        // Freeing a mapped block raises glibc's threshold for mapping, so
        // sizes that were mapped before now come from the heap.
        {"after a mapped block was freed",
         [] {
             take(std::size_t{3} << 20).reset();
             std::vector<Block> held;
             held.push_back(take(12));
             return held;
         }},
    };
    return states;
}

// Small heap sizes, the sizes glibc maps by default (from 128 KiB on),
// and huge-page sizes on either side of 2 MiB.
const std::size_t kSizes[] = {1,
                              3,
                              15,
                              16,
                              17,
                              100,
                              1000,
                              4097,
                              8192,
                              30000,
                              32768 + 5,
                              65536,
                              6 * (8192 + 1024),
                              6 * (65536 + 1024),
                              kHugeFloats - 1,
                              kHugeFloats,
                              kHugeFloats + 17,
                              3 * kHugeFloats / 2 + 3};

}  // namespace

// Each size in each heap state: the start on a line (on a huge page from
// 2 MiB on), and every float of it the buffer's own to write.
TEST(AlignedFloats, EverySizeClassStartsOnALineInEveryHeapState) {
    for (const HeapState &state : heap_states()) {
        const std::vector<Block> held = state.make();
        std::vector<AlignedFloats> alive;  // kept, so that each size meets the heap the ones before left
        for (const std::size_t count : kSizes) {
            AlignedFloats floats(count);
            const std::string where = std::string(state.name) + ", " + std::to_string(count) + " floats";
            ASSERT_EQ(floats.size(), count) << where;
            EXPECT_EQ(address(floats.data()) % kBufferAlignment, 0u) << where;
            if (count * sizeof(float) >= kHugePageBytes) {
                EXPECT_EQ(address(floats.data()) % kHugePageBytes, 0u) << where;
            }
            std::fill(floats.begin(), floats.end(), 1.0f);
            EXPECT_EQ(floats[count - 1], 1.0f) << where;
            if (count % 3 == 0) alive.push_back(std::move(floats));
        }
    }
}

TEST(AlignedFloats, EmptyAndMovedFromOwnNothing) {
    const AlignedFloats none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_TRUE(AlignedFloats(0).empty());

    AlignedFloats first(100);
    float *const data = first.data();
    AlignedFloats second(std::move(first));
    EXPECT_EQ(second.data(), data);
    EXPECT_EQ(second.size(), 100u);
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_EQ(first.data(), nullptr);
    AlignedFloats third(7);
    third = std::move(second);
    EXPECT_EQ(third.data(), data);
    EXPECT_EQ(third.size(), 100u);
    EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(AlignedFloats, SizesBeyondMemoryThrowBadAlloc) {
    EXPECT_THROW(AlignedFloats(AlignedFloats::max_size() + 1), std::bad_alloc);
    EXPECT_THROW(AlignedFloats(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
}

// The parts of a plan (its two buffers and the twiddles every transform
// reads) for every padded length up to 2^16 and one on huge pages, in every
// heap state: each part on a line.
TEST(AlignedFloats, PlanPartsStartOnALine) {
    std::vector<std::size_t> lengths;
    for (std::size_t P = 1; P <= (std::size_t{1} << 16); P *= 2) lengths.push_back(P);
    lengths.push_back(std::size_t{1} << 19);
    for (const HeapState &state : heap_states()) {
        const std::vector<Block> held = state.make();
        for (const std::size_t P : lengths) {
            FftPlan plan(P, kernels_for_length(P));
            const std::string where = std::string(state.name) + ", P = " + std::to_string(P);
            for (const int which : {0, 1}) {
                EXPECT_EQ(address(plan.buffer(which).re) % kBufferAlignment, 0u) << where;
                EXPECT_EQ(address(plan.buffer(which).im) % kBufferAlignment, 0u) << where;
            }
            for (const bool inverse : {false, true}) {
                const TransformTables tables = plan.tables(inverse);
                EXPECT_EQ(address(tables.twiddle_re) % kBufferAlignment, 0u) << where;
                EXPECT_EQ(address(tables.twiddle_im) % kBufferAlignment, 0u) << where;
            }
        }
    }
}

// The gains a layer reads, held for the call or computed into the scratch
// row, and the bin grid they are computed on.
TEST(AlignedFloats, FilterGainsAndBinGridStartOnALine) {
    for (const HeapState &state : heap_states()) {
        const std::vector<Block> held = state.make();
        for (const std::int32_t N : {1, 97, 4096, 44100, 65536}) {
            const std::string where = std::string(state.name) + ", N = " + std::to_string(N);
            EXPECT_EQ(address(bin_frequencies(N, engine_kernels()).data()) % kBufferAlignment, 0u) << where;
            for (const std::size_t budget : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
                InterruptCheck check;
                FilterSource source(8, 12, N, 2, budget, engine_kernels(), check);
                for (const std::int32_t layer : {0, 1})
                    EXPECT_EQ(address(source.layer_gains(layer)) % kBufferAlignment, 0u)
                        << where << ", budget " << budget << ", layer " << layer;
            }
        }
    }
}
