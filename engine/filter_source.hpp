// Where the cascade gets the gains of the filter a layer uses.
//
// A filter read by many rows is worth keeping; but the filters a deep cascade
// reads over a long row can outgrow memory many times over. The source holds
// the filters it is to serve while they fit a byte budget and computes each
// of the others into one scratch row when a layer asks for it. The gains are
// the same either way: only where they come from changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter_bank.hpp"

namespace quorlen {

class InterruptCheck;

class FilterSource {
public:
    // Serves the filters that a cascade of `depth` layers reads from the J·Q
    // filters of N bins, holding the first of them while their gains (each
    // filter's in whole cache lines) and their place in the list of held
    // filters fit in `hold_budget` bytes.
    // The gains are computed by `kernels`, their buffers carved from `arena`
    // where one is given and has room.
    // Throws as build_filter_bank does: std::overflow_error when J·Q does not
    // fit in 32 bits, std::length_error for a negative J·Q, std::bad_alloc
    // when memory runs out; nothing is computed before those checks.
    FilterSource(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget,
                 const KernelSet &kernels, InterruptCheck &check, CallArena *arena = nullptr);

    // The floats such a source takes from an arena (for a J·Q that
    // filter_count accepts; saturates instead of overflowing).
    static std::size_t arena_floats(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth,
                                    std::size_t hold_budget);

    // The N gains of `filter`, which must be one of those served. The pointer
    // stays valid until the next call.
    const float *gains(std::int32_t filter, InterruptCheck *check = nullptr);

    std::int32_t num_filters() const noexcept { return held_.num_filters; }
    float peak() const noexcept { return held_.peak; }
    // The bytes of gains held for the whole call (the scratch row not counted).
    std::size_t held_bytes() const noexcept { return held_.psi.size() * sizeof(float); }

private:
    bool holds(std::int32_t filter) const;

    FilterBank held_;
    std::int32_t Q_ = 0;
    const KernelSet *kernels_ = nullptr;
    BinGrid omega_;               // the bin grid, kept when some filter is not held
    // The one filter computed on demand; compute_filter writes every bin.
    AlignedFloats scratch_;
    std::int32_t scratch_filter_ = -1;
};

}  // namespace quorlen
