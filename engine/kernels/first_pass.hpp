// The first pass of a transform: bit reversal fused with every stage whose
// blocks fit one lane's block of a tile (W·R values), the tile's lanes
// working side by side.
#pragma once

#include <cstddef>

#include "bit_order.hpp"
#include "butterflies.hpp"
#include "pass.hpp"
#include "target.hpp"
#include "tile_layout.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// R rows of W values to a lane's block: W (blocks of W² values) for rows of
// W³ or more; fewer for shorter rows that still have W such blocks
// (P >= W²·R), so that every lane of L stays busy on them and the stages
// after the first pass run at L's width too.
template <class L, class Mode, std::size_t R = L::width>
struct FirstPass {
    using F = Vec<L>;
    using M = typename L::M;
    using Tables = TwiddlesFor<L, Mode>;
    using B = Butterflies<L, Mode>;
    static constexpr std::size_t W = L::width;
    static constexpr unsigned kLog2W = log2_of(W);
    static constexpr std::size_t kRows = R;
    static constexpr std::size_t kTile = W * R;  // the values of one lane in the first pass
    // Addresses this many bytes apart fall in the same sets of a
    // first-level cache (4 KiB: 64 sets of 64-byte lines).
    static constexpr std::size_t kSetPeriod = 4096;

    // The butterflies of column k of one block of 4H values (from r, i) in
    // the stages of half length H and 2H.
    template <std::size_t H>
    [[gnu::always_inline]] static inline void tile_group(F *r, F *i, std::size_t k, const Tables &t, M &flag) noexcept {
        const F w1r = t.w_re_all(H + k), w1i = t.w_im_all(H + k);
        if (k == 0) {
            B::unit_butterfly(r[0], i[0], r[H], i[H], w1i, flag);
            B::unit_butterfly(r[2 * H], i[2 * H], r[3 * H], i[3 * H], w1i, flag);
            B::unit_butterfly(r[0], i[0], r[2 * H], i[2 * H], t.w_im_all(2 * H), flag);
        } else {
            B::butterfly(r[0], i[0], r[H], i[H], w1r, w1i, flag);
            B::butterfly(r[2 * H], i[2 * H], r[3 * H], i[3 * H], w1r, w1i, flag);
            B::butterfly(r[0], i[0], r[2 * H], i[2 * H], t.w_re_all(2 * H + k), t.w_im_all(2 * H + k), flag);
        }
        B::butterfly(r[H], i[H], r[3 * H], i[3 * H], t.w_re_all(3 * H + k), t.w_im_all(3 * H + k), flag);
    }

    // Three stages to a group where the registers hold a group's eight
    // values and its seven twiddles: 32 vectors, which AVX-512 has; the
    // narrower sets have 16 and would spill the group itself.
    static constexpr bool kThreeStageGroups = W >= 16;

    // The butterflies of column k of one block of 8H values (from r, i) in
    // the stages of half length H, 2H and 4H, each with the twiddle and the
    // kind of butterfly the two-stage groups give it.
    template <std::size_t H>
    [[gnu::always_inline]] static inline void tile_group8(F *r, F *i, std::size_t k, const Tables &t,
                                                          M &flag) noexcept {
        if (k == 0) {
            const F w1i = t.w_im_all(H);
            B::unit_butterfly(r[0], i[0], r[H], i[H], w1i, flag);
            B::unit_butterfly(r[2 * H], i[2 * H], r[3 * H], i[3 * H], w1i, flag);
            B::unit_butterfly(r[4 * H], i[4 * H], r[5 * H], i[5 * H], w1i, flag);
            B::unit_butterfly(r[6 * H], i[6 * H], r[7 * H], i[7 * H], w1i, flag);
            const F w2i = t.w_im_all(2 * H);
            B::unit_butterfly(r[0], i[0], r[2 * H], i[2 * H], w2i, flag);
            B::unit_butterfly(r[4 * H], i[4 * H], r[6 * H], i[6 * H], w2i, flag);
            B::unit_butterfly(r[0], i[0], r[4 * H], i[4 * H], t.w_im_all(4 * H), flag);
        } else {
            const F w1r = t.w_re_all(H + k), w1i = t.w_im_all(H + k);
            B::butterfly(r[0], i[0], r[H], i[H], w1r, w1i, flag);
            B::butterfly(r[2 * H], i[2 * H], r[3 * H], i[3 * H], w1r, w1i, flag);
            B::butterfly(r[4 * H], i[4 * H], r[5 * H], i[5 * H], w1r, w1i, flag);
            B::butterfly(r[6 * H], i[6 * H], r[7 * H], i[7 * H], w1r, w1i, flag);
            const F w2r = t.w_re_all(2 * H + k), w2i = t.w_im_all(2 * H + k);
            B::butterfly(r[0], i[0], r[2 * H], i[2 * H], w2r, w2i, flag);
            B::butterfly(r[4 * H], i[4 * H], r[6 * H], i[6 * H], w2r, w2i, flag);
            B::butterfly(r[0], i[0], r[4 * H], i[4 * H], t.w_re_all(4 * H + k), t.w_im_all(4 * H + k), flag);
        }
        const F w3r = t.w_re_all(3 * H + k), w3i = t.w_im_all(3 * H + k);
        B::butterfly(r[H], i[H], r[3 * H], i[3 * H], w3r, w3i, flag);
        B::butterfly(r[5 * H], i[5 * H], r[7 * H], i[7 * H], w3r, w3i, flag);
        for (std::size_t m = 1; m < 4; ++m)
            B::butterfly(r[m * H], i[m * H], r[(m + 4) * H], i[(m + 4) * H], t.w_re_all(4 * H + m * H + k),
                         t.w_im_all(4 * H + m * H + k), flag);
    }

    // The stages of half length H, 2H, … below End on one tile, with trip
    // counts known at compile time so that they unroll: three per sweep
    // where the registers hold such groups and that leaves no lone stage at
    // the end, else two, and one where one alone is left.
    template <std::size_t H, std::size_t End = kTile>
    [[gnu::always_inline]] static inline void tile_stages(F *re, F *im, const Tables &t, M &flag,
                                                          ChainInProgress *chain) noexcept {
        if constexpr (H < End) {
            constexpr unsigned kLeft = log2_of(End) - log2_of(H);
            if constexpr (kThreeStageGroups && (kLeft == 3 || kLeft >= 5)) {
                for (std::size_t b = 0; b < kTile; b += 8 * H) {
#pragma GCC unroll 2
                    for (std::size_t k = 0; k < H; ++k) {
                        tile_group8<H>(re + b + k, im + b + k, k, t, flag);
                        if (Mode::kChained && chain != nullptr) chain->advance(kChainLinksPerTileGroup);
                    }
                }
                tile_stages<8 * H, End>(re, im, t, flag, chain);
            } else if constexpr (kLeft >= 2) {
                for (std::size_t b = 0; b < kTile; b += 4 * H) {
#pragma GCC unroll 4
                    for (std::size_t k = 0; k < H; ++k) {
                        tile_group<H>(re + b + k, im + b + k, k, t, flag);
                        if (Mode::kChained && chain != nullptr) chain->advance(kChainLinksPerTileGroup / 2);
                    }
                }
                tile_stages<4 * H, End>(re, im, t, flag, chain);
            } else {
                for (std::size_t b = 0; b < kTile; b += 2 * H) {
#pragma GCC unroll 4
                    for (std::size_t k = 0; k < H; ++k)
                        B::butterfly(re[b + k], im[b + k], re[b + k + H], im[b + k + H], t.w_re_all(H + k),
                                     t.w_im_all(H + k), flag);
                }
            }
        }
    }

    // A tile written out block by block (see tiles) takes its last two
    // stages after the transposes, on the way out: a stage of half length
    // H >= W pairs rows H/W apart column by column, so once each row is
    // transposed (vector l of row r holding lane l's columns) it is a
    // butterfly of whole vectors whose twiddles, one per column, lie side
    // by side in the table. Each butterfly has the operands and the twiddle
    // it has in tile_stages (the first of a block the general one with the
    // twiddle (1, ±0), whose bits are the unit one's wherever they count;
    // see pass.hpp), and the tile goes through memory once less.
    static constexpr bool kLastTwoAfterTranspose = W >= 16 && R == W;

    [[gnu::always_inline]] static inline void last_two_after_transpose(F *re, F *im, SplitComplex to,
                                                                       const std::size_t *block, const Tables &t,
                                                                       M &flag, ChainInProgress *chain) noexcept {
        tile_stages<kThreeStageGroups ? 8 : 4, kTile / 4>(re, im, t, flag, chain);
        for (std::size_t r = 0; r < R; ++r) {
            transpose(re + r * W);
            transpose(im + r * W);
        }
        last_two_on_the_way_out(re, im, to, block, t, flag, chain);
    }

    // The last two stages of a tile whose rows are transposed, each block's
    // values going out as they are made.
    [[gnu::always_inline]] static inline void last_two_on_the_way_out(F *re, F *im, SplitComplex to,
                                                                      const std::size_t *block, const Tables &t,
                                                                      M &flag, ChainInProgress *chain) noexcept {
        constexpr std::size_t H = kTile / 4;  // the first of the two stages
        constexpr std::size_t kApart = R / 4;  // rows between its operands
        if constexpr (kApart == 1) {
            // One twiddle vector per butterfly of every block: loaded once,
            // where the stores would have them reloaded for each block.
            const F w1r = t.w_re(H), w1i = t.w_im(H), w2r = t.w_re(2 * H), w2i = t.w_im(2 * H);
            const F w3r = t.w_re(3 * H), w3i = t.w_im(3 * H);
            for (std::size_t l = 0; l < W; ++l) {
                float *out_re = to.re + block[l], *out_im = to.im + block[l];
                F xr[4], xi[4];
                for (std::size_t q = 0; q < 4; ++q) {
                    xr[q] = re[q * W + l];
                    xi[q] = im[q * W + l];
                }
                B::butterfly(xr[0], xi[0], xr[1], xi[1], w1r, w1i, flag);
                B::butterfly(xr[2], xi[2], xr[3], xi[3], w1r, w1i, flag);
                B::butterfly(xr[0], xi[0], xr[2], xi[2], w2r, w2i, flag);
                B::butterfly(xr[1], xi[1], xr[3], xi[3], w3r, w3i, flag);
                for (std::size_t q = 0; q < 4; ++q) {
                    xr[q].store(out_re + q * W);
                    xi[q].store(out_im + q * W);
                }
                if (Mode::kChained && chain != nullptr && l % 2 == 1) chain->advance(kChainLinksPerTileGroup);
            }
            return;
        }
        for (std::size_t l = 0; l < W; ++l) {
            float *out_re = to.re + block[l], *out_im = to.im + block[l];
            for (std::size_t r = 0; r < kApart; ++r) {
                F xr[4], xi[4];
                for (std::size_t q = 0; q < 4; ++q) {
                    xr[q] = re[(r + q * kApart) * W + l];
                    xi[q] = im[(r + q * kApart) * W + l];
                }
                const std::size_t k = r * W;
                const F w1r = t.w_re(H + k), w1i = t.w_im(H + k);
                B::butterfly(xr[0], xi[0], xr[1], xi[1], w1r, w1i, flag);
                B::butterfly(xr[2], xi[2], xr[3], xi[3], w1r, w1i, flag);
                B::butterfly(xr[0], xi[0], xr[2], xi[2], t.w_re(2 * H + k), t.w_im(2 * H + k), flag);
                B::butterfly(xr[1], xi[1], xr[3], xi[3], t.w_re(3 * H + k), t.w_im(3 * H + k), flag);
                for (std::size_t q = 0; q < 4; ++q) {
                    xr[q].store(out_re + (r + q * kApart) * W);
                    xi[q].store(out_im + (r + q * kApart) * W);
                }
            }
            if (Mode::kChained && chain != nullptr && l % 2 == 1) chain->advance(kChainLinksPerTileGroup);
        }
    }

    // A tile row of sixteen columns (the AVX-512 set) takes its first four
    // stages in registers: the first three on each group of eight columns
    // as it is loaded, the fourth (half length 8) pairing the two groups;
    // then its transposes, and it is stored once. The stages that pair
    // rows follow on the transposed rows as butterflies of whole vectors
    // (twiddles side by side in the table): two in radix-4 groups in place
    // where more than two are left (R = 8, 16), the last one or two on the
    // way out. A tile of R = 4 (P = 1024 and 4096) goes through memory
    // twice where its sweep took it four times. Every butterfly keeps its
    // operands, its twiddle and its kind, but for the first of each block
    // of the stages after the transposes (see last_two_after_transpose).
    static constexpr bool kRowByRow = W == 16 && R >= 2 && kThreeStageGroups;

    // The last stage of a tile whose rows are transposed, on the way out.
    [[gnu::always_inline]] static inline void last_one_on_the_way_out(F *re, F *im, SplitComplex to,
                                                                      const std::size_t *block, const Tables &t,
                                                                      M &flag, ChainInProgress *chain) noexcept {
        constexpr std::size_t H = kTile / 2;
        constexpr std::size_t kApart = R / 2;
        for (std::size_t l = 0; l < W; ++l) {
            float *out_re = to.re + block[l], *out_im = to.im + block[l];
            for (std::size_t r = 0; r < kApart; ++r) {
                F ar = re[r * W + l], ai = im[r * W + l], br = re[(r + kApart) * W + l], bi = im[(r + kApart) * W + l];
                B::butterfly(ar, ai, br, bi, t.w_re(H + r * W), t.w_im(H + r * W), flag);
                ar.store(out_re + r * W);
                ai.store(out_im + r * W);
                br.store(out_re + (r + kApart) * W);
                bi.store(out_im + (r + kApart) * W);
            }
            if (Mode::kChained && chain != nullptr && l % 2 == 1) chain->advance(kChainLinksPerTileGroup);
        }
    }

    // Stages of half length W and 2W on a tile whose rows are transposed:
    // radix-4 groups of four rows, in place.
    [[gnu::always_inline]] static inline void rows_radix4(F *re, F *im, const Tables &t, M &flag) noexcept {
        constexpr std::size_t H = W;
        const F w1r = t.w_re(H), w1i = t.w_im(H), w2r = t.w_re(2 * H), w2i = t.w_im(2 * H);
        const F w3r = t.w_re(3 * H), w3i = t.w_im(3 * H);
        for (std::size_t g = 0; g < R; g += 4) {
            for (std::size_t l = 0; l < W; ++l) {
                F xr[4], xi[4];
                for (std::size_t q = 0; q < 4; ++q) {
                    xr[q] = re[(g + q) * W + l];
                    xi[q] = im[(g + q) * W + l];
                }
                B::butterfly(xr[0], xi[0], xr[1], xi[1], w1r, w1i, flag);
                B::butterfly(xr[2], xi[2], xr[3], xi[3], w1r, w1i, flag);
                B::butterfly(xr[0], xi[0], xr[2], xi[2], w2r, w2i, flag);
                B::butterfly(xr[1], xi[1], xr[3], xi[3], w3r, w3i, flag);
                for (std::size_t q = 0; q < 4; ++q) {
                    re[(g + q) * W + l] = xr[q];
                    im[(g + q) * W + l] = xi[q];
                }
            }
        }
    }

    template <bool RealInput>
    [[gnu::always_inline]] static inline void
    row_by_row(F *re, F *im, ConstSplitComplex from, const TileLayout<W, R> &layout, std::size_t q0, std::size_t next,
               const Tables &t, M &flag, ChainInProgress *chain) noexcept {
        constexpr std::size_t G = 8;
        for (std::size_t r = 0; r < R; ++r) {
            F xr[W], xi[W];
#pragma GCC unroll 16
            for (std::size_t c = 0; c < W; ++c) {
                const std::size_t at = layout.source(q0, r, c), ahead = layout.source(next, r, c);
                xr[c] = F::load(from.re + at);
                __builtin_prefetch(from.re + ahead);
                if constexpr (RealInput) {
                    xi[c] = F::all(0.0f);
                } else {
                    xi[c] = F::load(from.im + at);
                    __builtin_prefetch(from.im + ahead);
                }
            }
            tile_group8<1>(xr, xi, 0, t, flag);
            tile_group8<1>(xr + G, xi + G, 0, t, flag);
            if (Mode::kChained && chain != nullptr) chain->advance(2 * kChainLinksPerTileGroup);
            B::unit_butterfly(xr[0], xi[0], xr[G], xi[G], t.w_im_all(G), flag);
#pragma GCC unroll 8
            for (std::size_t k = 1; k < G; ++k)
                B::butterfly(xr[k], xi[k], xr[G + k], xi[G + k], t.w_re_all(G + k), t.w_im_all(G + k), flag);
            transpose(xr);
            for (std::size_t c = 0; c < W; ++c) re[r * W + c] = xr[c];
            transpose(xi);
            for (std::size_t c = 0; c < W; ++c) im[r * W + c] = xi[c];
            if (Mode::kChained && chain != nullptr) chain->advance(2 * kChainLinksPerTileGroup);
        }
    }

    // Bit reversal fused with the stages of half length 1 … W·R/2. Lane l
    // of the vectors loaded for one q0 holds a whole block of W·R values
    // (the block that bit reversal fills from q0 + l), so these stages
    // run lane-parallel with each twiddle the same in every lane; a W×W
    // transpose per row of the tile puts each block back in order.
    //
    // One call takes Count tiles side by side, the lanes q0 … q0 +
    // Count·W - 1: the W·R rows a tile reads lie a power of two apart and
    // compete for the same cache sets, so a line that one tile fetched is
    // gone before a neighbouring tile could use its other half; tiles
    // that together fill whole lines read each line once.
    // `next` is the group that follows (or q0 itself): its values are
    // requested from memory while this one is transformed, since no
    // hardware prefetcher follows W·R streams at once.
    // With RealInput, from.im is not read: every imaginary part is +0.
    //
    // With Staged, `to` holds only the W cache blocks that lanes 0 … W - 1
    // fill, one after the other (see CacheBlockOrder), instead of the row.
    // With AheadToSecondLevel the next group's values are asked for into the
    // second-level cache only.
    template <bool RealInput, std::size_t Count, bool Staged = false, bool AheadToSecondLevel = false>
    static void tiles(PassState<L> &s, ConstSplitComplex from, SplitComplex to, std::size_t P, std::size_t q0,
                      std::size_t next) noexcept {
        const TileLayout<W, R> layout(P);
        alignas(64) F re[Count][kTile], im[Count][kTile];
        const Tables t = twiddles_of<Mode>(s);
        M flag = s.suspect;
        ChainInProgress *const chain = s.chain;
        // The columns loaded together, whose first stages run while they are
        // in registers.
        constexpr std::size_t kGroup = kThreeStageGroups ? 8 : W >= 4 ? 4 : 1;
        // Tiles that go out block by block (see below) keep their sweep: row
        // by row, 64 x 2^14 and 1 x 2^16 gained nothing and 1 x 2^20 lost 3 %.
        const bool apart = layout.column_step * sizeof(float) >= kSetPeriod;
        if (kRowByRow && Count == 1 && (R < W || !apart)) {
            std::size_t block[W];
            const std::size_t q_reversed = layout.reversed(q0);
            for (std::size_t l = 0; l < W; ++l) block[l] = layout.block(q_reversed, l);
            row_by_row<RealInput>(re[0], im[0], from, layout, q0, next, t, flag, chain);
            if constexpr (R >= 8) rows_radix4(re[0], im[0], t, flag);
            if constexpr (R == 4 || R == 16) last_two_on_the_way_out(re[0], im[0], to, block, t, flag, chain);
            else last_one_on_the_way_out(re[0], im[0], to, block, t, flag, chain);
            s.suspect = flag;
            return;
        }
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t c0 = 0; c0 < W; c0 += kGroup) {
                F gr[Count][kGroup], gi[Count][kGroup];
#pragma GCC unroll 8
                for (std::size_t c = 0; c < kGroup; ++c) {
                    const std::size_t at = layout.source(q0, r, c0 + c), ahead = layout.source(next, r, c0 + c);
                    for (std::size_t j = 0; j < Count; ++j) gr[j][c] = F::load(from.re + at + j * W);
                    __builtin_prefetch(from.re + ahead, 0, AheadToSecondLevel ? 2 : 3);
                    if constexpr (RealInput) {
                        for (std::size_t j = 0; j < Count; ++j) gi[j][c] = F::all(0.0f);
                    } else {
                        for (std::size_t j = 0; j < Count; ++j) gi[j][c] = F::load(from.im + at + j * W);
                        __builtin_prefetch(from.im + ahead, 0, AheadToSecondLevel ? 2 : 3);
                    }
                }
                // The group's first stages while it is in registers.
                for (std::size_t j = 0; j < Count; ++j) {
                    if constexpr (kGroup == 8) tile_group8<1>(gr[j], gi[j], 0, t, flag);
                    else if constexpr (kGroup == 4) tile_group<1>(gr[j], gi[j], 0, t, flag);
                    for (std::size_t c = 0; c < kGroup; ++c) {
                        re[j][r * W + c0 + c] = gr[j][c];
                        im[j][r * W + c0 + c] = gi[j][c];
                    }
                }
                if (Mode::kChained && chain != nullptr) chain->advance(kChainLinksPerTileGroup);
            }
        }
        for (std::size_t j = 0; j < Count; ++j) {
            std::size_t block[W];
            const std::size_t q_reversed = layout.reversed(q0 + j * W);
            for (std::size_t l = 0; l < W; ++l) {
                block[l] = layout.block(q_reversed, l);
                if (Staged) block[l] = l * kCacheBlock + (block[l] & (kCacheBlock - 1));
            }
            const bool by_blocks = W > 8 && layout.column_step * sizeof(float) >= kSetPeriod;
            if constexpr (kLastTwoAfterTranspose) {
                if (by_blocks) {
                    last_two_after_transpose(re[j], im[j], to, block, t, flag, chain);
                    continue;
                }
            }
            tile_stages<kGroup>(re[j], im[j], t, flag, chain);
            if (!by_blocks) {
                for (std::size_t r = 0; r < R; ++r) {
                    transpose(re[j] + r * W);
                    transpose(im[j] + r * W);
                    if (Mode::kChained && chain != nullptr) chain->advance(kChainLinksPerTileGroup);
                    for (std::size_t l = 0; l < W; ++l) {
                        re[j][r * W + l].store(to.re + block[l] + r * W);
                        im[j][r * W + l].store(to.im + block[l] + r * W);
                    }
                }
                continue;
            }
            // Blocks a multiple of kSetPeriod apart compete for the same
            // cache sets: a row that went out as soon as it is transposed
            // would put W lines in one set, more than the 8 to 12 ways of a
            // first-level cache once W is 16. The tile goes out block by
            // block instead, each block's rows one after the other.
            for (std::size_t r = 0; r < R; ++r) {
                transpose(re[j] + r * W);
                transpose(im[j] + r * W);
            }
            for (std::size_t l = 0; l < W; ++l) {
                float *out_re = to.re + block[l], *out_im = to.im + block[l];
#pragma GCC unroll 4
                for (std::size_t r = 0; r < R; ++r) {
                    re[j][r * W + l].store(out_re + r * W);
                    im[j][r * W + l].store(out_im + r * W);
                }
            }
        }
        s.suspect = flag;
    }

    // Tiles whose W lanes together fill a 64-byte cache line.
    static constexpr std::size_t kTilesPerLine = W * sizeof(float) >= 64 ? 1 : 64 / (W * sizeof(float));

    // Rows from this long on that take the pass below find their input in
    // the second-level cache, from which the loads of a tile fetch it soon
    // enough; asking for the next tile's lines ahead would only have them
    // displace the tile's own from the first level.
    static constexpr std::size_t kNoRequestsAheadFrom = 8192;

    // The whole first pass of a row short enough to stay cached.
    template <bool RealInput>
    static void run(PassState<L> &s, ConstSplitComplex from, SplitComplex to, std::size_t P) noexcept {
        const std::size_t Q = P >> log2_of(kTile);
        const bool ahead = P < kNoRequestsAheadFrom;
        // Blocks of fewer than W rows serve only rows of at most W³ values.
        // Tiles share lines only in sets of fewer than 16 lanes, whose W³
        // (512 values at most) stays in the first-level cache whole, so
        // running them together would gain nothing there.
        if constexpr (R == W && kTilesPerLine > 1) {
            if (Q >= kTilesPerLine * W) {
                constexpr std::size_t step = kTilesPerLine * W;
                for (std::size_t q0 = 0; q0 < Q; q0 += step)
                    tiles<RealInput, kTilesPerLine>(s, from, to, P, q0, ahead && q0 + step < Q ? q0 + step : q0);
                return;
            }
        }
        for (std::size_t q0 = 0; q0 < Q; q0 += W)
            tiles<RealInput, 1>(s, from, to, P, q0, ahead && q0 + W < Q ? q0 + W : q0);
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
