// Index arithmetic of the bit-reversal permutation, evaluated at compile
// time where the operands allow.
#pragma once

#include <cstddef>

#include "target.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

constexpr unsigned log2_of(std::size_t n) noexcept {
    unsigned b = 0;
    while ((std::size_t{1} << b) < n) ++b;
    return b;
}

constexpr std::size_t reverse_bits(std::size_t x, unsigned bits) noexcept {
    std::size_t r = 0;
    for (unsigned i = 0; i < bits; ++i, x >>= 1) r = (r << 1) | (x & 1);
    return r;
}

// reverse_bits(l, log2 W) for every lane l of a W-lane vector, so that the
// first pass's addresses cost no bit loop.
template <std::size_t W>
struct LaneOrder {
    std::size_t of[W];
};

template <std::size_t W>
constexpr LaneOrder<W> reversed_lanes() noexcept {
    LaneOrder<W> order{};
    for (std::size_t l = 0; l < W; ++l) order.of[l] = reverse_bits(l, log2_of(W));
    return order;
}

template <std::size_t W>
constexpr LaneOrder<W> kReversedLane = reversed_lanes<W>();

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
