// Which filter each layer of a cascade reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorlen {

// The filter used by `layer` (0-based) of a cascade of `depth` layers over
// `num_filters` filters: min(JQ - 1, ((layer + 1)·JQ) div (depth + 1)),
// evaluated in 64 bits so that no 32-bit depth or JQ can overflow it. For
// JQ >= 1 and 0 <= layer < depth the result lies in 0 … JQ - 1.
std::int32_t scheduled_filter(std::int32_t num_filters, std::int32_t depth, std::int32_t layer) noexcept;

// The distinct filters such a cascade reads, in increasing order: none for
// depth <= 0, every one once depth >= num_filters. Only the first `limit`
// of them are listed, so that the list of a vast schedule stays small.
std::vector<std::int32_t> filters_read(std::int32_t num_filters, std::int32_t depth,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quorlen
