// What every pass of a transform shares: the compile-time mode that selects
// its code, the state it hands from pass to pass, and its view of the
// twiddle tables.
#pragma once

#include <cstddef>

#include "kernels.hpp"
#include "target.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// Stages whose blocks are at most this long run block by block, so that a
// block's values stay in the first-level cache across the stages.
constexpr std::size_t kCacheBlock = 4096;
constexpr std::size_t kOuterCacheBlock = std::size_t{1} << 16;

// Careful: every product exactly as the plain transform forms it, with
// infinities recovered lane by lane wherever a product needs it.
//
// Otherwise products skip the recovery, and `suspect` notes every lane
// whose final value (before the epilogue) is not finite; if any is, the
// caller redoes the whole transform carefully. A value that is not finite
// never turns finite again (a product with an infinite or NaN operand is
// not finite, nor is a sum with one, and both outputs of a butterfly take
// it), and every value reaches some final value; so when none is
// flagged, no value anywhere was infinite or NaN, and then the recovery
// would have changed nothing.
//
// With all values finite, a product with a zero factor is a zero, and a
// zero's sign only ever decides the sign of a zero result. Where the
// transform feeds a modulus (the cascade's epilogues), the signs of zeros
// never reach a result, so the unit butterflies drop their products with
// the twiddle's ±0; with no epilogue every bit counts, and they stay.
//
// Chained: the passes form a pending twiddle chain's links beside their
// butterflies (PassState::chain), a copy of their code of its own so that
// the other transforms' loops hold no test for one.
template <bool Careful, bool Conjugate, Epilogue::Kind Kind, bool Chained = false>
struct PassMode {
    static constexpr bool kCareful = Careful;
    static constexpr bool kConjugate = Conjugate;
    static constexpr Epilogue::Kind kKind = Kind;
    static constexpr bool kChained = Chained;
    static constexpr bool kZeroSignsMatter = Careful || Kind == Epilogue::kNone;
    // A fast run's butterflies take a conjugated twiddle (c, -d) as (c, d)
    // with the signs of their products with d flipped: a·(-d) is -(a·d)
    // exactly, x - (-y) is x + y and -y + x is x - y, so every finite result
    // keeps its bits, zeros' signs included, and a NaN, whose sign could
    // differ, sends the transform to the careful run anyway. That saves a
    // negation (and, for a twiddle broadcast to every lane, a shuffle) per
    // twiddle. The careful run negates the twiddle, as its recovery of
    // infinities expects.
    static constexpr bool kFoldConjugate = Conjugate && !Careful;
};

// The mode of a pass that hands its values to no epilogue (a first pass, a
// sweep before the final one). The epilogue's kind reaches such a pass only
// through whether the signs of zeros matter, so the modes that agree on that
// share one copy of its code instead of one per kind.
template <class Mode>
using PlainMode = PassMode<Mode::kCareful, Mode::kConjugate,
                           Mode::kZeroSignsMatter ? Epilogue::kNone : Epilogue::kGains, Mode::kChained>;

// What one transform's passes read and the flag they accumulate.
template <class L>
struct PassState {
    const float *twiddle_re;
    const float *twiddle_im;
    Epilogue epilogue;
    typename L::M suspect;
    ChainInProgress *chain = nullptr;  // links to form before the final stage (see kernels.hpp)
};

// Links of a pending chain formed beside each group of a first pass's
// tiles (eight columns loaded, a group of the tile's sweeps, a row
// transposed): at P = 4096, 960 of the 1024 pending links. A sweep after the
// first pass has too few butterflies per group to hide a link's latency
// (one link every one or two groups made the transform slower), so what is
// left is formed before the final stage.
constexpr std::size_t kChainLinksPerTileGroup = 12;

// Vector stores may alias anything, so the loops work on local copies of
// the state (these tables, and a local suspect flag), which the compiler
// can keep in registers. With Negate, the imaginary parts come negated
// (a conjugated twiddle for a careful run; see PassMode).
template <class L, bool Negate>
struct Twiddles {
    using F = Vec<L>;

    const float *re;
    const float *im;

    F w_re(std::size_t i) const noexcept { return F::load(re + i); }
    F w_im(std::size_t i) const noexcept {
        const F x = F::load(im + i);
        return Negate ? -x : x;
    }
    F w_re_all(std::size_t i) const noexcept { return F::all(re[i]); }
    F w_im_all(std::size_t i) const noexcept {
        const float x = im[i];
        return F::all(Negate ? -x : x);
    }
};

// Whether passes over L fold the conjugation into their butterflies: not the
// 4-lane set, whose rows of 256 took 3.5 % longer with it.
template <class L, class Mode>
constexpr bool kFoldsConjugate = Mode::kFoldConjugate && L::width >= 8;

template <class L, class Mode>
using TwiddlesFor = Twiddles<L, Mode::kConjugate && !kFoldsConjugate<L, Mode>>;

template <class Mode, class L>
TwiddlesFor<L, Mode> twiddles_of(const PassState<L> &state) noexcept {
    return {state.twiddle_re, state.twiddle_im};
}

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
