// Where the first pass reads and writes: the address arithmetic of bit
// reversal by tiles, and the order in which long rows take their tiles.
#pragma once

#include <cstddef>

#include "bit_order.hpp"
#include "pass.hpp"
#include "target.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// A row of P = W·R·Q values as tiles of R rows of W. Bit reversal sends the
// index (a, b, q), a its top log2 W bits, b the next log2 R and q the q_bits
// below them, to (rev q, rev b, rev a). So the vector that reads the W tiles
// q0 … q0 + W - 1 (q0 a multiple of W) at a = rev c, b = rev r gives lane l
// the value that bit reversal puts at position r·W + c of the W·R values of
// block rev(q0 + l).
template <std::size_t W, std::size_t R>
struct TileLayout {
    static constexpr unsigned kLog2W = log2_of(W);
    static constexpr std::size_t kTile = W * R;

    unsigned q_bits;          // bits of a tile's index q
    std::size_t column_step;  // P / W: one step of a
    std::size_t row_step;     // P / (W·R) = Q: one step of b

    explicit TileLayout(std::size_t P) noexcept
        : q_bits(log2_of(P) - log2_of(kTile)), column_step(P >> kLog2W), row_step(P >> log2_of(kTile)) {}

    // Where the vector of tiles q0 … q0 + W - 1 reads row r, column c.
    std::size_t source(std::size_t q0, std::size_t r, std::size_t c) const noexcept {
        return kReversedLane<W>.of[c] * column_step + kReversedLane<R>.of[r] * row_step + q0;
    }

    std::size_t reversed(std::size_t q0) const noexcept { return reverse_bits(q0, q_bits); }

    // Where tile q0 + l's block starts, from reversed(q0): l's reversed bits
    // go above q0's own, since q0 is a multiple of W.
    std::size_t block(std::size_t q0_reversed, std::size_t l) const noexcept {
        return (q0_reversed | (kReversedLane<W>.of[l] << (q_bits - kLog2W))) * kTile;
    }
};

// The order in which a row long enough to leave the cache takes its tiles.
// A tile index splits, from the top, into `top` (the bits that pick a tile
// within a cache block), `mid` and the lane (log2 W bits). Tile q lands in
// cache block rev(q) / (kCacheBlock / (W·R)) = (rev lane, rev mid): the tiles
// of one mid, over every top and lane, fill W whole cache blocks, one per lane.
template <std::size_t W, std::size_t R>
struct CacheBlockOrder {
    static constexpr unsigned kLog2W = log2_of(W);

    unsigned top_shift;  // where `top` starts in a tile index
    unsigned mid_bits;
    std::size_t tops;    // tiles per cache block
    std::size_t mids;

    explicit CacheBlockOrder(std::size_t P) noexcept {
        const unsigned q_bits = log2_of(P) - log2_of(W * R);
        const unsigned top_bits = log2_of(kCacheBlock / (W * R));
        top_shift = q_bits - top_bits;
        mid_bits = q_bits - top_bits - kLog2W;
        tops = std::size_t{1} << top_bits;
        mids = std::size_t{1} << mid_bits;
    }

    // The first of the W tiles (top, mid, every lane).
    std::size_t first_tile(std::size_t top, std::size_t mid) const noexcept {
        return (top << top_shift) | (mid << kLog2W);
    }

    std::size_t reversed_mid(std::size_t mid) const noexcept { return reverse_bits(mid, mid_bits); }

    // Where the cache block that lane l of mid's tiles fill starts, from
    // reversed_mid(mid).
    std::size_t block(std::size_t mid_reversed, std::size_t l) const noexcept {
        return ((kReversedLane<W>.of[l] << mid_bits) | mid_reversed) * kCacheBlock;
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
