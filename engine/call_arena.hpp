// The memory of one call in one block: its filters' gains and their bin
// grid, its plan, its row batches and the copy of a strided input, carved
// from a single allocation that is made when the call starts and given back
// when it returns.
//
// Buffers taken and freed one by one let glibc's heap shrink below the
// call's needs between calls (it gives its top back to the system once more
// than its trim threshold is free) and grow again inside the next, each time
// at the cost of fresh, zeroed pages: a call over one row of 4096 samples
// took twice as long as with the heap kept. One block as large as the whole
// call is mapped afresh the first time, and glibc then raises its
// thresholds to that block's size, so later calls find the memory where the
// last one left it. Nothing of the engine's own outlives the call.
//
// That holds up to glibc's largest threshold for mapping, 32 MiB on 64-bit
// systems: a larger block is mapped afresh on every call, its pages faulted
// and zeroed each time, where the call's parts taken one by one may each
// still be kept. A call that needs more than kMostFloats takes no block.
#pragma once

#include <cstddef>

#include "aligned_floats.hpp"

namespace quorlen {

class CallArena {
public:
    // The floats a block needs for a part of `count` floats: whole lines,
    // and the room to start on a huge page where AlignedFloats would.
    static constexpr std::size_t room(std::size_t count) noexcept {
        return whole_lines(count) + (count * sizeof(float) >= kHugePageBytes ? kHugePageBytes / sizeof(float) : 0);
    }

    static constexpr std::size_t kMostFloats = (std::size_t{32} << 20) / sizeof(float);

    // One block of `floats` (the sum of room() over the parts to come), or
    // none above kMostFloats, so that every part takes a block of its own;
    // throws std::bad_alloc when it cannot be had.
    explicit CallArena(std::size_t floats);
    CallArena(const CallArena &) = delete;
    CallArena &operator=(const CallArena &) = delete;

    // `count` floats, unset, starting where AlignedFloats(count) would (on a
    // line, on a huge page from 2 MiB on), or null when the block has no
    // room for them left: the part is then the caller's to allocate.
    float *carve(std::size_t count) noexcept;

    // Whether `p` lies in the block.
    bool holds(const float *p) const noexcept { return p >= block_.begin() && p < block_.end(); }
    // Whether some part did not fit (and so took a block of its own).
    bool overflowed() const noexcept { return overflowed_; }

private:
    AlignedFloats block_;
    std::size_t used_ = 0;
    bool overflowed_ = false;
};

}  // namespace quorlen
