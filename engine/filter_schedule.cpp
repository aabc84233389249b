/*
 * Spreads a cascade's layers evenly over the filter indices and lists the distinct filters that
 * this spread reaches.
 */
#include "filter_schedule.hpp"

#include <algorithm>

namespace quorlen {

std::int32_t scheduled_filter(std::int32_t num_filters, std::int32_t depth, std::int32_t layer) noexcept {
    const std::int64_t spread = (static_cast<std::int64_t>(layer) + 1) * num_filters;
    // With 8 filters and depth 3, layers 0, 1 and 2 get 8/4 = 2, 16/4 = 4 and 24/4 = 6.
    const std::int64_t index = spread / (static_cast<std::int64_t>(depth) + 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(num_filters - 1, index));
}

std::vector<std::int32_t> filters_read(std::int32_t num_filters, std::int32_t depth, std::size_t limit) {
    std::vector<std::int32_t> read;
    // Here the unrounded index grows by less than one per layer, so no filter is skipped and the
    // layers need not be walked.
    if (depth >= num_filters) {
        for (std::int32_t i = 0; i < num_filters && read.size() < limit; ++i) read.push_back(i);
        return read;
    }
    // The schedule never decreases, so repeats are adjacent; below
    // num_filters layers it never repeats at all.
    for (std::int32_t layer = 0; layer < depth && read.size() < limit; ++layer) {
        const std::int32_t f = scheduled_filter(num_filters, depth, layer);
        if (read.empty() || read.back() != f) read.push_back(f);
    }
    return read;
}

}  // namespace quorlen
