#include "filter_source.hpp"

#include <algorithm>

#include "filter_schedule.hpp"
#include "interrupt_check.hpp"

namespace quorlen {

FilterSource::FilterSource(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget,
                           const KernelSet &kernels, InterruptCheck &check)
    : Q_(Q), kernels_(&kernels) {
    const std::int32_t num_filters = filter_count(J, Q);
    std::vector<std::int32_t> kept;
    bool all_held = true;
    if (N > 0 && depth > 0 && num_filters > 0) {  // otherwise no gain is ever read
        // A held filter costs its gains and its entry in the list of held ones.
        const std::size_t cost = filter_stride(N) * sizeof(float) + sizeof(std::int32_t);
        const std::size_t fitting = hold_budget / cost;
        // One more than fits tells whether the budget holds them all.
        kept = filters_read(num_filters, depth, fitting + 1);
        all_held = kept.size() <= fitting;
        if (!all_held) kept.pop_back();
    }
    // The bank's own checks (overflow, negative count) run before any gain
    // is computed.
    held_ = build_filter_bank(J, Q, N, kept, kernels, &check);
    if (!all_held) {
        omega_ = bin_frequencies(N, kernels);
        scratch_ = AlignedFloats(static_cast<std::size_t>(N));
    }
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
