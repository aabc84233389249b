#include "filter_source.hpp"

#include <algorithm>

#include "filter_schedule.hpp"
#include "interrupt_check.hpp"

namespace quorlen {

FilterPlan::FilterPlan(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget)
    : J_(J), Q_(Q), N_(N), depth_(depth), num_filters_(filter_count(J, Q)) {
    if (N <= 0 || num_filters_ <= 0) return;  // no gain is ever read
    // A held filter costs its gains and its entry in the list of held ones.
    const std::size_t cost = filter_stride(N) * sizeof(float) + sizeof(std::int32_t);
    const std::size_t fitting = hold_budget / cost;
    // One more than fits tells whether the budget holds them all.
    held_ = filters_read(num_filters_, depth, fitting + 1);
    holds_all_read_ = held_.size() <= fitting;
    if (!holds_all_read_) held_.pop_back();
}

std::size_t FilterPlan::arena_floats() const noexcept {
    std::size_t floats = bank_arena_floats(held_.size(), N_);
    if (!holds_all_read_) {
        const std::size_t rows = 2 * CallArena::room(static_cast<std::size_t>(N_));
        floats = floats > SIZE_MAX - rows ? SIZE_MAX : floats + rows;
    }
    return floats;
}

FilterSource::FilterSource(const FilterPlan &plan, const KernelSet &kernels, InterruptCheck &check, CallArena *arena)
    : Q_(plan.Q_), depth_(plan.depth_), kernels_(&kernels) {
    // The bank's own checks (overflow, negative count) run before any gain
    // is computed.
    held_ = build_filter_bank(plan.J_, plan.Q_, plan.N_, plan.held_, kernels, &check, arena);
    if (!plan.holds_all_read_) {
        omega_ = bin_frequencies(plan.N_, kernels, arena);
        scratch_ = AlignedFloats(static_cast<std::size_t>(plan.N_), arena);
    }
}

FilterSource::FilterSource(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget,
                           const KernelSet &kernels, InterruptCheck &check, CallArena *arena)
    : FilterSource(FilterPlan(J, Q, N, depth, hold_budget), kernels, check, arena) {}

const float *FilterSource::layer_gains(std::int32_t layer, InterruptCheck *check) {
    return gains(scheduled_filter(held_.num_filters, depth_, layer), check);
}

bool FilterSource::holds(std::int32_t filter) const {
    return held_.holds_all || std::binary_search(held_.held.begin(), held_.held.end(), filter);
}

const float *FilterSource::gains(std::int32_t filter, InterruptCheck *check) {
    if (holds(filter)) return held_.filter(filter);
    if (scratch_filter_ != filter) {
        // Marked stale first: an interrupted computation leaves no half filter
        // that a later call could take for finished.
        scratch_filter_ = -1;
        compute_filter(scratch_.data(), filter, Q_, omega_, *kernels_, check);
        scratch_filter_ = filter;
    }
    return scratch_.data();
}

}  // namespace quorlen
