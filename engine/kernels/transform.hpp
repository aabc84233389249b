// One whole transform: the first pass, then the stages block by block while
// the blocks fit a cache level, then the stages that sweep the whole row;
// run fast first, and again carefully only when the fast run saw a value
// that is not finite.
#pragma once

#include <cstddef>

#include "aligned_floats.hpp"
#include "bit_order.hpp"
#include "epilogues.hpp"
#include "first_pass.hpp"
#include "pass.hpp"
#include "stages.hpp"
#include "target.hpp"
#include "tile_layout.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// The fewest rows of W values in a lane's block that a first pass over L
// takes: a row of P values then needs W tiles of W·rows values. Sets of eight
// lanes or more take blocks down to W²/8 values per lane, so that rows of
// W³/8 to W³ keep every lane busy; narrower sets keep whole W × W blocks, and
// shorter rows take a narrower set.
template <class L>
constexpr std::size_t fewest_tile_rows() noexcept {
    return L::width >= 8 ? L::width / 8 : L::width;
}

// The smallest P a transform over L takes.
template <class L>
constexpr std::size_t shortest_transform() noexcept {
    return L::width * L::width * fewest_tile_rows<L>();
}

template <class L, class Mode>
struct TransformPasses {
    using F = Vec<L>;
    using M = typename L::M;
    using First = FirstPass<L, PlainMode<Mode>>;
    using Later = Stages<L, Mode>;
    using E = Epilogues<L, Mode>;
    static constexpr std::size_t W = L::width;
    static constexpr unsigned kLog2W = log2_of(W);
    static constexpr std::size_t kTile = First::kTile;
    static constexpr std::size_t kTilesPerLine = First::kTilesPerLine;

    // The first pass and the stages of the first cache level together, for
    // rows long enough to leave the cache: the tiles are taken in the order
    // that completes W cache blocks at a time (CacheBlockOrder), and those
    // blocks' stages run while the blocks are still cached. Needs
    // P >= kCacheBlock · W.
    //
    // With Staged (see kStagedBlocksFrom), the tiles write the W blocks into
    // a buffer of their own (512 KiB for AVX-512), which the second-level
    // cache holds across their stages, and each block then goes to the row
    // past the caches: the row's lines are written without being read
    // first, and nothing reads them again before the next pass.
    //
    // With AheadToSecondLevel (see kAheadToSecondLevelFrom), the tiles ask
    // for the next ones' input into the second-level cache only.
    template <bool RealInput, bool Staged, bool AheadToSecondLevel = false>
    static void first_pass_with_blocks(PassState<L> &s, ConstSplitComplex from, SplitComplex to, std::size_t P, F scale,
                                       const WorkReport &report) {
        const CacheBlockOrder<W, First::kRows> order(P);
        AlignedFloats staging = Staged ? AlignedFloats(2 * W * kCacheBlock) : AlignedFloats();
        const SplitComplex blocks = Staged ? SplitComplex{staging.data(), staging.data() + W * kCacheBlock} : to;
        // Tiles mid … mid + pair - 1 read the parts of the same cache lines,
        // so they run together where a whole line's worth fits.
        const std::size_t pair = order.mids >= kTilesPerLine ? kTilesPerLine : 1;
        for (std::size_t mid0 = 0; mid0 < order.mids; mid0 += pair) {
            for (std::size_t top = 0; top < order.tops; ++top) {
                const std::size_t q0 = order.first_tile(top, mid0);
                const std::size_t next = order.first_tile(top + 1 < order.tops ? top + 1 : top, mid0);
                if constexpr (Staged)
                    First::template tiles<RealInput, 1, true, AheadToSecondLevel>(s, from, blocks, P, q0, next);
                else if (pair == kTilesPerLine)
                    First::template tiles<RealInput, kTilesPerLine>(s, from, to, P, q0, next);
                else First::template tiles<RealInput, 1>(s, from, to, P, q0, next);
            }
            for (std::size_t mid = mid0; mid < mid0 + pair; ++mid) {
                const std::size_t mid_reversed = order.reversed_mid(mid);
                for (std::size_t l = 0; l < W; ++l) {
                    const std::size_t b = order.block(mid_reversed, l);
                    if constexpr (Staged) {
                        const std::size_t at = l * kCacheBlock;
                        Later::run(s, blocks, at, at + kCacheBlock, kTile, kCacheBlock, P, scale);
                        for (std::size_t k = 0; k < kCacheBlock; k += W) {
                            F::load(blocks.re + at + k).stream(to.re + b + k);
                            F::load(blocks.im + at + k).stream(to.im + b + k);
                        }
                    } else {
                        Later::run(s, to, b, b + kCacheBlock, kTile, kCacheBlock, P, scale);
                    }
                }
            }
            // A group's work, so that even the longest rows can be stopped
            // between two groups.
            report(pair * W * kCacheBlock * (1 + log2_of(kCacheBlock) - log2_of(kTile)));
        }
        if constexpr (Staged) L::fence();
    }

    // Rows from this long on take the first pass with cache blocks Staged,
    // in sets whose tiles each fill whole lines (AVX-512): there the row's
    // two buffers and the twiddles outgrow a last-level cache of 32 MiB,
    // and the reads of lines about to be overwritten went to memory. Rows
    // that stay in that cache were slower with it (2^20: 0.87 to 0.97, 2^19: 0.78).
    static constexpr std::size_t kStagedBlocksFrom = std::size_t{1} << 21;

    // Staged rows from this long on ask for their tiles' input ahead into
    // the second-level cache, not the first: a tile's 256 input lines share
    // one set of each, and those asked for the first level pushed the
    // tile's own out (1 x 2^22 1.107; 1 x 2^21 0.960, so it keeps the first).
    static constexpr std::size_t kAheadToSecondLevelFrom = std::size_t{1} << 22;

    // Rows to a lane's block for first-pass blocks of W²/D values: W/D
    // where L takes blocks that small, else L's own W.
    template <std::size_t D>
    static constexpr std::size_t kRowsFor = D <= W / fewest_tile_rows<L>() ? W / D : W;

    // The first pass with R rows to a lane's block; returns the length of
    // the blocks it leaves transformed.
    template <std::size_t R = W>
    static std::size_t first_pass(PassState<L> &s, ConstSplitComplex from, SplitComplex to, std::size_t P) {
        using Pass = FirstPass<L, PlainMode<Mode>, R>;
        if (from.im == nullptr) Pass::template run<true>(s, from, to, P);
        else Pass::template run<false>(s, from, to, P);
        return Pass::kTile;
    }

    // A row of exactly W³ has one tile of L's own, as large as the row: where
    // that fills a first-level cache (32 KiB, the AVX-512 set's 4096 values),
    // it takes its first pass with a quarter of the rows to a lane's block
    // (4·W tiles of a quarter of the row each), which the cache holds beside
    // the row's two buffers (a cascade of 256 × 4096 rows 1 to 6 % faster). Smaller
    // rows fit anyway, and are faster with whole blocks.
    static constexpr bool kSmallerTileForCube = kTile * W * 2 * sizeof(float) >= 32 * 1024;

    static void run(PassState<L> &s, ConstSplitComplex from, SplitComplex to, std::size_t P, float scale_value,
                    const WorkReport &report) {
        const F scale = F::all(scale_value);
        std::size_t h_first = kTile;
        // Pending links go beside the passes of rows that stay cached; a
        // longer row's passes run as they did.
        if (Mode::kChained && s.chain != nullptr && P > kCacheBlock) {
            s.chain->finish();
            s.chain = nullptr;
        }
        const bool real = from.im == nullptr;
        if (P < kTile * W || (kSmallerTileForCube && P == kTile * W)) {
            // A row too short for L's own tiles takes its first pass with
            // fewer rows to a lane's block: half, a quarter or an eighth, the
            // most that give W tiles (P >= shortest_transform<L>()). The row
            // is left in bit-reversed order with every block of that pass's
            // length transformed, as the stages that follow expect, and each
            // butterfly is the same arithmetic under any tiling. A row of
            // exactly W³ may take a quarter too (see kSmallerTileForCube).
            if (2 * P == kTile * W) h_first = first_pass<kRowsFor<2>>(s, from, to, P);
            else if (8 * P == kTile * W) h_first = first_pass<kRowsFor<8>>(s, from, to, P);
            else h_first = first_pass<kRowsFor<4>>(s, from, to, P);
            report(P);
        } else if (P >= kCacheBlock * W && kCacheBlock > kTile) {
            constexpr bool kMayStage = kTilesPerLine == 1;
            if (kMayStage && P >= kAheadToSecondLevelFrom) {
                if (real) first_pass_with_blocks<true, kMayStage, true>(s, from, to, P, scale, report);
                else first_pass_with_blocks<false, kMayStage, true>(s, from, to, P, scale, report);
            } else if (kMayStage && P >= kStagedBlocksFrom) {
                if (real) first_pass_with_blocks<true, kMayStage>(s, from, to, P, scale, report);
                else first_pass_with_blocks<false, kMayStage>(s, from, to, P, scale, report);
            } else if (real) first_pass_with_blocks<true, false>(s, from, to, P, scale, report);
            else first_pass_with_blocks<false, false>(s, from, to, P, scale, report);
            h_first = kCacheBlock;
        } else {
            h_first = first_pass(s, from, to, P);
            report(P);
        }
        // No stage after the first pass, whose tiles took every stage but left
        // the epilogue (only for P = 1 with one lane).
        if (P <= kTile && P <= h_first) {
            if (Mode::kChained && s.chain != nullptr) s.chain->finish();
            M flag = s.suspect;
            for (std::size_t k = 0; k < P; k += W) {
                F re = F::load(to.re + k), im = F::load(to.im + k);
                E::finish(s.epilogue, to, k, re, im, scale, flag);
            }
            s.suspect = flag;
            return;
        }
        // Stages whose blocks fit the first-level cache, block by block, then
        // those whose blocks fit the second level.
        const std::size_t levels[] = {kCacheBlock, kOuterCacheBlock};
        for (const std::size_t level : levels) {
            const std::size_t block = P < level ? P : level;
            if (block <= h_first) continue;
            for (std::size_t b = 0; b < P; b += block) {
                Later::run(s, to, b, b + block, h_first, block, P, scale);
                report(block * (log2_of(block) - log2_of(h_first)));
            }
            h_first = block;
        }
        // Longer stages sweep the whole row, two per sweep.
        for (std::size_t h = h_first; h < P;) {
            const std::size_t h_end = 4 * h <= P ? 4 * h : 2 * h;
            Later::run(s, to, 0, P, h, h_end, P, scale);
            report(P);
            h = h_end;
        }
    }
};

// The transform entry of a kernel set: the mode picked from the tables at
// run time, so that each mode's loops hold only their own code.
template <class L>
struct Transform {
    // Only the first transform of a call, a forward one with gains, forms a
    // pending chain's links (see FftPlan), and only in sets of 16 lanes or
    // more: the narrower sets' first passes (16 registers, groups of four)
    // hid too little of the links' latency and were slower with them. Any
    // other transform forms the links first.
    template <bool Conjugate, Epilogue::Kind Kind>
    static void in_mode(const TransformTables &t, ConstSplitComplex from, SplitComplex to, const WorkReport &report) {
        PassState<L> fast{t.twiddle_re, t.twiddle_im, t.epilogue, L::no_lanes(), t.chain};
        constexpr bool kChains = L::width >= kFewestLanesChained && !Conjugate && Kind == Epilogue::kGains;
        if (t.chain != nullptr && !kChains) t.chain->finish();
        if (kChains && t.chain != nullptr)
            TransformPasses<L, PassMode<false, Conjugate, Kind, kChains>>::run(fast, from, to, t.size, t.scale, report);
        else TransformPasses<L, PassMode<false, Conjugate, Kind>>::run(fast, from, to, t.size, t.scale, report);
        if (!L::any(fast.suspect)) return;
        // The fast run formed every pending link before its final stage.
        PassState<L> careful{t.twiddle_re, t.twiddle_im, t.epilogue, L::no_lanes(), nullptr};
        TransformPasses<L, PassMode<true, Conjugate, Kind>>::run(careful, from, to, t.size, t.scale, report);
    }

    template <bool Conjugate>
    static void with_epilogue(const TransformTables &t, ConstSplitComplex from, SplitComplex to,
                              const WorkReport &report) {
        switch (t.epilogue.kind) {
            case Epilogue::kNone:
                return in_mode<Conjugate, Epilogue::kNone>(t, from, to, report);
            case Epilogue::kGains:
                return in_mode<Conjugate, Epilogue::kGains>(t, from, to, report);
            case Epilogue::kModulus:
                return in_mode<Conjugate, Epilogue::kModulus>(t, from, to, report);
            case Epilogue::kOutput:
                return in_mode<Conjugate, Epilogue::kOutput>(t, from, to, report);
        }
    }

    static void run(const TransformTables &t, ConstSplitComplex from, SplitComplex to, const WorkReport &report) {
        if (t.conjugate) with_epilogue<true>(t, from, to, report);
        else with_epilogue<false>(t, from, to, report);
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
