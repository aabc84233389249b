// The butterfly stages after the first pass, over a range of blocks: one
// stage per sweep (radix 2) or two (radix 4); the transform's final stage
// hands its values to the epilogue.
#pragma once

#include <cstddef>

#include "butterflies.hpp"
#include "epilogues.hpp"
#include "pass.hpp"
#include "target.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L, class Mode>
struct Stages {
    using F = Vec<L>;
    using M = typename L::M;
    using Tables = TwiddlesFor<L, Mode>;
    using B = Butterflies<L, Mode>;
    using E = Epilogues<L, Mode>;
    // The sweeps before the final one, shared by the modes that differ only
    // in the epilogue.
    using Plain = Stages<L, PlainMode<Mode>>;
    static constexpr std::size_t W = L::width;

    // With Whole (for the final stage), every position of the row lies
    // below the epilogue's count, so that no position is looked at.
    template <bool Last, bool Whole = false>
    static void radix2(PassState<L> &s, SplitComplex v, std::size_t begin, std::size_t end, std::size_t h,
                       F scale) noexcept {
        const Tables t = twiddles_of<Mode>(s);
        M flag = s.suspect;
        for (std::size_t b = begin; b < end; b += 2 * h) {
            float *lr = v.re + b, *li = v.im + b, *hr = v.re + b + h, *hi = v.im + b + h;
            for (std::size_t k = 0; k < h; k += W) {
                F x0r = F::load(lr + k), x0i = F::load(li + k), x1r = F::load(hr + k), x1i = F::load(hi + k);
                B::butterfly(x0r, x0i, x1r, x1i, t.w_re(h + k), t.w_im(h + k), flag);
                if (Last) {
                    E::template finish<Whole>(s.epilogue, v, b + k, x0r, x0i, scale, flag);
                    E::template finish<Whole>(s.epilogue, v, b + h + k, x1r, x1i, scale, flag);
                    continue;
                }
                x0r.store(lr + k);
                x0i.store(li + k);
                x1r.store(hr + k);
                x1i.store(hi + k);
            }
        }
        s.suspect = flag;
    }

    // A sweep over a row of this many values or more whose four operands
    // lie at least kOuterCacheBlock apart asks for its values' and
    // twiddles' lines kRequestAhead values ahead (the values' for writing),
    // into the first-level cache: 14 streams whose lines share one set of
    // each cache. Only the AVX-512 set does (cascade 1 x 2^20 1.02 to
    // 1.07 faster, 2^21 1.02, 2^22 1.02 to 1.04); 1 x 2^18 (0.98) and 2^19
    // (0.995) lost with it, and other distances (64 to 1024 values, or
    // into the second level) paid less or lost.
    static constexpr std::size_t kRequestsAheadFrom = std::size_t{1} << 20;
    static constexpr std::size_t kRequestAhead = 256;

    // The stages of half length h and 2h in one sweep. The test for the
    // requests ahead is made once, outside the loop: inside it, it cost
    // rows of 4096 about 2.5 %.
    template <bool Last, bool Whole = false>
    static void radix4(PassState<L> &s, SplitComplex v, std::size_t begin, std::size_t end, std::size_t h,
                       F scale) noexcept {
        if constexpr (W >= 16) {
            if (h >= kOuterCacheBlock && end - begin >= kRequestsAheadFrom)
                return radix4_sweep<Last, Whole, true>(s, v, begin, end, h, scale);
        }
        radix4_sweep<Last, Whole, false>(s, v, begin, end, h, scale);
    }

    template <bool Last, bool Whole, bool Far>
    static void radix4_sweep(PassState<L> &s, SplitComplex v, std::size_t begin, std::size_t end, std::size_t h,
                             F scale) noexcept {
        const Tables t = twiddles_of<Mode>(s);
        M flag = s.suspect;
        for (std::size_t b = begin; b < end; b += 4 * h) {
            float *r0 = v.re + b, *i0 = v.im + b;
            for (std::size_t k = 0; k < h; k += W) {
                if constexpr (Far) {
                    const std::size_t a = k + kRequestAhead;
                    for (std::size_t q = 0; q < 4; ++q) {
                        __builtin_prefetch(r0 + a + q * h, 1, 3);
                        __builtin_prefetch(i0 + a + q * h, 1, 3);
                    }
                    for (std::size_t q = 1; q < 4; ++q) {
                        __builtin_prefetch(s.twiddle_re + q * h + a, 0, 3);
                        __builtin_prefetch(s.twiddle_im + q * h + a, 0, 3);
                    }
                }
                F x0r = F::load(r0 + k), x0i = F::load(i0 + k);
                F x1r = F::load(r0 + k + h), x1i = F::load(i0 + k + h);
                F x2r = F::load(r0 + k + 2 * h), x2i = F::load(i0 + k + 2 * h);
                F x3r = F::load(r0 + k + 3 * h), x3i = F::load(i0 + k + 3 * h);
                const F w1r = t.w_re(h + k), w1i = t.w_im(h + k);
                B::butterfly(x0r, x0i, x1r, x1i, w1r, w1i, flag);
                B::butterfly(x2r, x2i, x3r, x3i, w1r, w1i, flag);
                B::butterfly(x0r, x0i, x2r, x2i, t.w_re(2 * h + k), t.w_im(2 * h + k), flag);
                B::butterfly(x1r, x1i, x3r, x3i, t.w_re(3 * h + k), t.w_im(3 * h + k), flag);
                if (Last) {
                    E::template finish<Whole>(s.epilogue, v, b + k, x0r, x0i, scale, flag);
                    E::template finish<Whole>(s.epilogue, v, b + k + h, x1r, x1i, scale, flag);
                    E::template finish<Whole>(s.epilogue, v, b + k + 2 * h, x2r, x2i, scale, flag);
                    E::template finish<Whole>(s.epilogue, v, b + k + 3 * h, x3r, x3i, scale, flag);
                    continue;
                }
                x0r.store(r0 + k);
                x0i.store(i0 + k);
                x1r.store(r0 + k + h);
                x1i.store(i0 + k + h);
                x2r.store(r0 + k + 2 * h);
                x2i.store(i0 + k + 2 * h);
                x3r.store(r0 + k + 3 * h);
                x3i.store(i0 + k + 3 * h);
            }
        }
        s.suspect = flag;
    }

    // The stages of half length h_first … h_end / 2 over [begin, end), two
    // per sweep where two remain; the transform's final stage also applies
    // the scale.
    static void run(PassState<L> &s, SplitComplex v, std::size_t begin, std::size_t end, std::size_t h_first,
                    std::size_t h_end, std::size_t P, F scale) noexcept {
        // A row of N = P (or an epilogue that counts nothing) has no
        // position past the count, which the final stage then skips looking for.
        const bool whole = Mode::kKind == Epilogue::kModulus || s.epilogue.count >= P;
        for (std::size_t h = h_first; h < h_end;) {
            // The final stage reads the pending chain's links.
            if (Mode::kChained && s.chain != nullptr && (4 * h <= h_end ? 4 * h == P : 2 * h == P)) {
                s.chain->finish();
                s.chain = nullptr;
            }
            if (4 * h <= h_end) {
                if (4 * h != P) Plain::template radix4<false>(s, v, begin, end, h, scale);
                else if (whole) radix4<true, true>(s, v, begin, end, h, scale);
                else radix4<true>(s, v, begin, end, h, scale);
                h *= 4;
            } else {
                if (2 * h != P) Plain::template radix2<false>(s, v, begin, end, h, scale);
                else if (whole) radix2<true, true>(s, v, begin, end, h, scale);
                else radix2<true>(s, v, begin, end, h, scale);
                h *= 2;
            }
        }
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
