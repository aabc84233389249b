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

// What a call's source serves and holds, settled before any memory is taken:
// the call sizes its one block from it and then makes the source from it, so
// neither the filter count nor the schedule is worked out twice.
class FilterPlan {
public:
    // The filters that a cascade of `depth` layers reads from the J·Q filters
    // of N bins, the first of them held while their gains (each filter's in
    // whole cache lines) and their place in the list of held filters fit in
    // `hold_budget` bytes. Throws std::overflow_error when J·Q does not fit
    // in 32 bits; a negative J·Q is the bank's to refuse (see FilterSource).
    FilterPlan(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget);

    std::int32_t num_filters() const noexcept { return num_filters_; }
    std::int32_t depth() const noexcept { return depth_; }

    // The floats the source takes from an arena; saturates instead of
    // overflowing.
    std::size_t arena_floats() const noexcept;

private:
    friend class FilterSource;

    std::int32_t J_, Q_, N_, depth_;
    std::int32_t num_filters_;         // J·Q
    std::vector<std::int32_t> held_;   // the filters held for the whole call, increasing
    bool holds_all_read_ = true;       // whether they are all that the layers read
};

class FilterSource {
public:
    // Serves the filters of `plan`, holding those it holds. The gains are
    // computed by `kernels`, their buffers carved from `arena` where one is
    // given and has room. Throws as build_filter_bank does:
    // std::length_error for a negative J·Q, std::bad_alloc when memory runs
    // out; nothing is computed before those checks.
    FilterSource(const FilterPlan &plan, const KernelSet &kernels, InterruptCheck &check, CallArena *arena = nullptr);

    // The same with the plan made here, for a caller that sizes no arena
    // first (std::overflow_error when J·Q does not fit in 32 bits).
    FilterSource(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget,
                 const KernelSet &kernels, InterruptCheck &check, CallArena *arena = nullptr);

    // The N gains that `layer` (0 … depth() - 1) multiplies by, for N >= 1.
    // The pointer stays valid until the next call.
    const float *layer_gains(std::int32_t layer, InterruptCheck *check = nullptr);

    // The N gains of `filter`, which must be one of those the layers read.
    // The pointer stays valid until the next call.
    const float *gains(std::int32_t filter, InterruptCheck *check = nullptr);

    // The layers whose filters the source serves.
    std::int32_t depth() const noexcept { return depth_; }
    std::int32_t num_filters() const noexcept { return held_.num_filters; }
    float peak() const noexcept { return held_.peak; }
    // The bytes of gains held for the whole call (the scratch row not counted).
    std::size_t held_bytes() const noexcept { return held_.psi.size() * sizeof(float); }

private:
    bool holds(std::int32_t filter) const;

    FilterBank held_;
    std::int32_t Q_ = 0;
    std::int32_t depth_ = 0;
    const KernelSet *kernels_ = nullptr;
    BinGrid omega_;               // the bin grid, kept when some filter is not held
    // The one filter computed on demand; compute_filter writes every bin.
    AlignedFloats scratch_;
    std::int32_t scratch_filter_ = -1;
};

}  // namespace quorlen
