#include "filter_source.hpp"

#include <algorithm>

#include "filter_schedule.hpp"
#include "interrupt_check.hpp"

namespace quorlen {

namespace {

// The filters a source holds for the whole call, and whether they are all
// it serves.
struct Holding {
    std::vector<std::int32_t> kept;
    bool all_held = true;
};

Holding holding(std::int32_t num_filters, std::int32_t N, std::int32_t depth, std::size_t hold_budget) {
    Holding h;
    if (N > 0 && depth > 0 && num_filters > 0) {  // otherwise no gain is ever read
        // A held filter costs its gains and its entry in the list of held ones.
        const std::size_t cost = filter_stride(N) * sizeof(float) + sizeof(std::int32_t);
        const std::size_t fitting = hold_budget / cost;
        // One more than fits tells whether the budget holds them all.
        h.kept = filters_read(num_filters, depth, fitting + 1);
        h.all_held = h.kept.size() <= fitting;
        if (!h.all_held) h.kept.pop_back();
    }
    return h;
}

}  // namespace

FilterSource::FilterSource(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth, std::size_t hold_budget,
                           const KernelSet &kernels, InterruptCheck &check, CallArena *arena)
    : Q_(Q), kernels_(&kernels) {
    const Holding h = holding(filter_count(J, Q), N, depth, hold_budget);
    // The bank's own checks (overflow, negative count) run before any gain
    // is computed.
    held_ = build_filter_bank(J, Q, N, h.kept, kernels, &check, arena);
    if (!h.all_held) {
        omega_ = bin_frequencies(N, kernels, arena);
        scratch_ = AlignedFloats(static_cast<std::size_t>(N), arena);
    }
}

std::size_t FilterSource::arena_floats(std::int32_t J, std::int32_t Q, std::int32_t N, std::int32_t depth,
                                       std::size_t hold_budget) {
    const Holding h = holding(filter_count(J, Q), N, depth, hold_budget);
    std::size_t floats = bank_arena_floats(h.kept.size(), N);
    if (!h.all_held) {
        const std::size_t rows = 2 * CallArena::room(static_cast<std::size_t>(N));
        floats = floats > SIZE_MAX - rows ? SIZE_MAX : floats + rows;
    }
    return floats;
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
