// The one source of every kernel set, written once over a lane trait L (see
// lanes_*.hpp) and included by one translation unit per vector width, each
// compiled with that width's flags and never with FMA.
//
// Everything here has internal linkage: a vector unit's copy of a helper must
// never be what the linker picks for code that runs on any CPU. That is also
// why nothing here calls an inline function of another header; the rare
// scalar recovery goes through quorlen::multiply_with_recovery instead.
//
// Bits: every butterfly forms t = hi × w as (a·c − b·d, a·d + b·c), each
// product rounded on its own, then hi' = u − t and lo' = u + t, exactly as
// the plain transform does; the order in which the butterflies of a stage
// run does not change any result, since they share no operand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "complex_multiply.hpp"
#include "exponentials.hpp"
#include "kernels.hpp"

namespace {

using quorlen::ConstSplitComplex;
using quorlen::SplitComplex;
using quorlen::WorkReport;

extern "C" float kernel_cabsf(__complex__ float z) noexcept __asm__("cabsf");

float libm_modulus(float re, float im) noexcept {
    __complex__ float z;
    __real__ z = re;
    __imag__ z = im;
    return kernel_cabsf(z);
}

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

// Stages whose blocks are at most this long run block by block, so that a
// block's values stay in the first-level cache across the stages.
constexpr std::size_t kCacheBlock = 4096;
constexpr std::size_t kOuterCacheBlock = std::size_t{1} << 16;

template <class L>
struct Kernels {
    using F = typename L::F;
    using M = typename L::M;
    static constexpr std::size_t W = L::width;
    static constexpr unsigned kLog2W = log2_of(W);
    static constexpr std::size_t kTile = W * W;  // the values of one lane in the first pass

    // reverse_bits(l, kLog2W) for every lane l, so that the first pass's
    // addresses cost no bit loop.
    struct LaneOrder {
        std::size_t of[W];
    };
    static constexpr LaneOrder kReversedLane = [] {
        LaneOrder order{};
        for (std::size_t l = 0; l < W; ++l) order.of[l] = reverse_bits(l, kLog2W);
        return order;
    }();

    // Gains k … k + W - 1 of a filter with `count` gains, zero beyond them.
    static F gains_at(const float *gains, std::size_t count, std::size_t k) noexcept {
        if (k + W <= count) return L::load(gains + k);
        alignas(64) float lanes[W];
        for (std::size_t l = 0; l < W; ++l) lanes[l] = k + l < count ? gains[k + l] : 0.0f;
        return L::load(lanes);
    }

    // The moduli of W values. Only a part that is not finite can make a NaN
    // modulus; with Canonical every such NaN is the canonical quiet NaN.
    template <bool Canonical>
    [[gnu::always_inline]] static inline F moduli_of(F x, F y) noexcept {
#if defined(__GLIBC__)
        if (__builtin_expect(L::nonfinite_lanes(x, y) == 0, 1)) return L::modulus_of_finite(x, y);
#endif
        return moduli_with_library<Canonical>(x, y);
    }

    template <bool Canonical>
    [[gnu::noinline]] static F moduli_with_library(F x, F y) noexcept {
        alignas(64) float xs[W], ys[W], out[W];
        L::store(xs, x);
        L::store(ys, y);
#if defined(__GLIBC__)
        // glibc's hypotf differs from the formula only where a part is not
        // finite; those lanes take the library itself.
        const unsigned odd = L::nonfinite_lanes(x, y);
        L::store(out, L::modulus_of_finite(x, y));
        for (std::size_t l = 0; l < W; ++l)
            if ((odd >> l) & 1u) out[l] = scalar_modulus<Canonical>(xs[l], ys[l]);
#else
        for (std::size_t l = 0; l < W; ++l) out[l] = scalar_modulus<Canonical>(xs[l], ys[l]);
#endif
        return L::load(out);
    }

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
    template <bool Careful, bool Conjugate, quorlen::Epilogue::Kind Kind>
    struct Pass {
        const float *twiddle_re;
        const float *twiddle_im;
        quorlen::Epilogue epilogue;
        M suspect;

        static constexpr bool kZeroSignsMatter = Careful || Kind == quorlen::Epilogue::kNone;

        // The final stage's W values from position at: scaled, then what
        // the caller asked to follow the transform, then stored.
        [[gnu::always_inline]] inline void finish(SplitComplex v, std::size_t at, F re, F im, F scale,
                                                  M &flag) const noexcept {
            // x - x is NaN exactly where x is infinite or NaN.
            if (!Careful) flag = L::either(flag, L::either_nan(L::sub(re, re), L::sub(im, im)));
            re = L::mul(re, scale);
            im = L::mul(im, scale);
            // The kind is a template argument, so that the final stage's loop
            // holds only its own epilogue's code.
            if constexpr (Kind == quorlen::Epilogue::kGains) {
                const F g = gains_at(epilogue.gains, epilogue.count, at);
                re = L::mul(re, g);
                im = L::mul(im, g);
            } else if constexpr (Kind == quorlen::Epilogue::kModulus) {
                L::store(v.re + at, moduli_of<false>(re, im));
                return;
            } else if constexpr (Kind == quorlen::Epilogue::kOutput) {
                if (at < epilogue.count) {
                    const F m = moduli_of<true>(re, im);
                    if (at + W <= epilogue.count) {
                        L::store(epilogue.out + at, m);
                    } else {
                        alignas(64) float lanes[W];
                        L::store(lanes, m);
                        for (std::size_t l = 0; at + l < epilogue.count; ++l) epilogue.out[at + l] = lanes[l];
                    }
                }
                return;
            }
            L::store(v.re + at, re);
            L::store(v.im + at, im);
        }

        // Vector stores may alias anything, so the loops below work on local
        // copies of these fields (Tables, and a local suspect flag), which the
        // compiler can keep in registers.
        struct Tables {
            const float *re;
            const float *im;
            F w_re(std::size_t i) const noexcept { return L::load(re + i); }
            F w_im(std::size_t i) const noexcept {
                const F x = L::load(im + i);
                return Conjugate ? L::negate(x) : x;
            }
            F w_re_all(std::size_t i) const noexcept { return L::set1(re[i]); }
            F w_im_all(std::size_t i) const noexcept {
                const float x = im[i];
                return L::set1(Conjugate ? -x : x);
            }
        };
        Tables tables() const noexcept { return {twiddle_re, twiddle_im}; }

        static void recover(F &t_re, F &t_im, F a, F b, F c, F d) noexcept {
            alignas(64) float tr[W], ti[W], av[W], bv[W], cv[W], dv[W];
            L::store(tr, t_re);
            L::store(ti, t_im);
            L::store(av, a);
            L::store(bv, b);
            L::store(cv, c);
            L::store(dv, d);
            for (std::size_t l = 0; l < W; ++l) {
                const quorlen::Complex z = quorlen::multiply_with_recovery({av[l], bv[l]}, {cv[l], dv[l]});
                tr[l] = z.re;
                ti[l] = z.im;
            }
            t_re = L::load(tr);
            t_im = L::load(ti);
        }

        // The butterfly whose twiddle is (1, ±0), the first of every block:
        // a·1 is a and b·1 is b exactly, so only the products with ±0 remain,
        // and only where the signs of zeros matter (see above).
        [[gnu::always_inline]] static inline void unit_butterfly(F &lo_re, F &lo_im, F &hi_re, F &hi_im, F d, M &suspect) noexcept {
            if (Careful) {
                butterfly(lo_re, lo_im, hi_re, hi_im, L::set1(1.0f), d, suspect);
                return;
            }
            const F a = hi_re, b = hi_im;
            F t_re = a, t_im = b;
            if constexpr (kZeroSignsMatter) {
                t_re = L::sub(a, L::mul(b, d));
                t_im = L::add(L::mul(a, d), b);
            }
            hi_re = L::sub(lo_re, t_re);
            hi_im = L::sub(lo_im, t_im);
            lo_re = L::add(lo_re, t_re);
            lo_im = L::add(lo_im, t_im);
        }

        [[gnu::always_inline]] static inline void butterfly(F &lo_re, F &lo_im, F &hi_re, F &hi_im, F c, F d, M &) noexcept {
            const F a = hi_re, b = hi_im;
            const F ac = L::mul(a, c), bd = L::mul(b, d), ad = L::mul(a, d), bc = L::mul(b, c);
            F t_re = L::sub(ac, bd), t_im = L::add(ad, bc);
            if (Careful) {
                // Recovery changes a product only when something in it is
                // infinite; a NaN product of finite operands stays NaN.
                const unsigned both = L::both_nan_lanes(t_re, t_im);
                if (both != 0 && (both & (L::infinite_lanes(a, b, c, d) | L::infinite_lanes(ac, bd, ad, bc))) != 0)
                    recover(t_re, t_im, a, b, c, d);
            }
            hi_re = L::sub(lo_re, t_re);
            hi_im = L::sub(lo_im, t_im);
            lo_re = L::add(lo_re, t_re);
            lo_im = L::add(lo_im, t_im);
        }

        // The butterflies of column k of one block of 4H values (from r, i) in
        // the stages of half length H and 2H.
        template <std::size_t H>
        [[gnu::always_inline]] static inline void tile_group(F *r, F *i, std::size_t k, const Tables &t,
                                                             M &flag) noexcept {
            const F w1r = t.w_re_all(H + k), w1i = t.w_im_all(H + k);
            if (k == 0) {
                unit_butterfly(r[0], i[0], r[H], i[H], w1i, flag);
                unit_butterfly(r[2 * H], i[2 * H], r[3 * H], i[3 * H], w1i, flag);
                unit_butterfly(r[0], i[0], r[2 * H], i[2 * H], t.w_im_all(2 * H), flag);
            } else {
                butterfly(r[0], i[0], r[H], i[H], w1r, w1i, flag);
                butterfly(r[2 * H], i[2 * H], r[3 * H], i[3 * H], w1r, w1i, flag);
                butterfly(r[0], i[0], r[2 * H], i[2 * H], t.w_re_all(2 * H + k), t.w_im_all(2 * H + k), flag);
            }
            butterfly(r[H], i[H], r[3 * H], i[3 * H], t.w_re_all(3 * H + k), t.w_im_all(3 * H + k), flag);
        }

        // The stages of half length H, 2H, … below kTile on one tile, two per
        // sweep, with trip counts known at compile time so that they unroll.
        template <std::size_t H>
        [[gnu::always_inline]] static inline void tile_stages(F *re, F *im, const Tables &t, M &flag) noexcept {
            if constexpr (H < kTile) {
                if constexpr (4 * H <= kTile) {
                    for (std::size_t b = 0; b < kTile; b += 4 * H) {
#pragma GCC unroll 4
                        for (std::size_t k = 0; k < H; ++k) tile_group<H>(re + b + k, im + b + k, k, t, flag);
                    }
                    tile_stages<4 * H>(re, im, t, flag);
                } else {
                    for (std::size_t b = 0; b < kTile; b += 2 * H) {
#pragma GCC unroll 4
                        for (std::size_t k = 0; k < H; ++k)
                            butterfly(re[b + k], im[b + k], re[b + k + H], im[b + k + H], t.w_re_all(H + k),
                                      t.w_im_all(H + k), flag);
                    }
                }
            }
        }

        // Bit reversal fused with the stages of half length 1 … W²/2. Lane l
        // of the vectors loaded for one q0 holds a whole block of W² values
        // (the block that bit reversal fills from q0 + l), so these stages
        // run lane-parallel with each twiddle the same in every lane; a W×W
        // transpose per row of the tile puts each block back in order.
        //
        // One call takes Count tiles side by side, the lanes q0 … q0 +
        // Count·W - 1: the W² rows a tile reads lie a power of two apart and
        // compete for the same cache sets, so a line that one tile fetched is
        // gone before a neighbouring tile could use its other half; tiles
        // that together fill whole lines read each line once.
        // `next` is the group that follows (or q0 itself): its values are
        // requested from memory while this one is transformed, since no
        // hardware prefetcher follows W² streams at once.
        // With RealInput, from.im is not read: every imaginary part is +0.
        template <bool RealInput, std::size_t Count>
        void first_pass_tiles(ConstSplitComplex from, SplitComplex to, std::size_t P, std::size_t q0,
                              std::size_t next) noexcept {
            const unsigned q_bits = log2_of(P) - 2 * kLog2W;
            const std::size_t column_step = P >> kLog2W, row_step = P >> (2 * kLog2W);
            alignas(64) F re[Count][kTile], im[Count][kTile];
            const Tables t = tables();
            M flag = suspect;
            constexpr std::size_t kGroup = W >= 4 ? 4 : 1;
            for (std::size_t r = 0; r < W; ++r) {
                for (std::size_t c0 = 0; c0 < W; c0 += kGroup) {
                    F gr[Count][kGroup], gi[Count][kGroup];
#pragma GCC unroll 4
                    for (std::size_t c = 0; c < kGroup; ++c) {
                        const std::size_t at =
                            kReversedLane.of[c0 + c] * column_step + kReversedLane.of[r] * row_step + q0;
                        for (std::size_t j = 0; j < Count; ++j) gr[j][c] = L::load(from.re + at + j * W);
                        __builtin_prefetch(from.re + at - q0 + next);
                        if constexpr (RealInput) {
                            for (std::size_t j = 0; j < Count; ++j) gi[j][c] = L::set1(0.0f);
                        } else {
                            for (std::size_t j = 0; j < Count; ++j) gi[j][c] = L::load(from.im + at + j * W);
                            __builtin_prefetch(from.im + at - q0 + next);
                        }
                    }
                    // The first two stages while the group is in registers.
                    for (std::size_t j = 0; j < Count; ++j) {
                        if constexpr (kGroup == 4) tile_group<1>(gr[j], gi[j], 0, t, flag);
                        for (std::size_t c = 0; c < kGroup; ++c) {
                            re[j][r * W + c0 + c] = gr[j][c];
                            im[j][r * W + c0 + c] = gi[j][c];
                        }
                    }
                }
            }
            for (std::size_t j = 0; j < Count; ++j) {
                if constexpr (kGroup == 4) tile_stages<4>(re[j], im[j], t, flag);
                else tile_stages<1>(re[j], im[j], t, flag);
                std::size_t block[W];
                // q0 + j·W is a multiple of W, so reversing it plus l puts
                // l's reversed bits above its own reversed ones.
                const std::size_t q_reversed = reverse_bits(q0 + j * W, q_bits);
                for (std::size_t l = 0; l < W; ++l)
                    block[l] = (q_reversed | (kReversedLane.of[l] << (q_bits - kLog2W))) * kTile;
                for (std::size_t r = 0; r < W; ++r) {
                    L::transpose(re[j] + r * W);
                    L::transpose(im[j] + r * W);
                    for (std::size_t l = 0; l < W; ++l) {
                        L::store(to.re + block[l] + r * W, re[j][r * W + l]);
                        L::store(to.im + block[l] + r * W, im[j][r * W + l]);
                    }
                }
            }
            suspect = flag;
        }

        // Tiles whose W lanes together fill a 64-byte cache line.
        static constexpr std::size_t kTilesPerLine = W * sizeof(float) >= 64 ? 1 : 64 / (W * sizeof(float));

        template <bool RealInput>
        void first_pass(ConstSplitComplex from, SplitComplex to, std::size_t P) noexcept {
            const std::size_t Q = P >> (2 * kLog2W);
            if (Q >= kTilesPerLine * W) {
                constexpr std::size_t step = kTilesPerLine * W;
                for (std::size_t q0 = 0; q0 < Q; q0 += step)
                    first_pass_tiles<RealInput, kTilesPerLine>(from, to, P, q0, q0 + step < Q ? q0 + step : q0);
            } else {
                for (std::size_t q0 = 0; q0 < Q; q0 += W)
                    first_pass_tiles<RealInput, 1>(from, to, P, q0, q0 + W < Q ? q0 + W : q0);
            }
        }

        // The first pass and the stages of the first cache level together,
        // for rows long enough to leave the cache: tile q lands in block
        // reverse(q) / (block / W²), so the tiles are taken in the order that
        // completes W blocks at a time, and those blocks' stages run while
        // the blocks are still cached. Needs P >= kCacheBlock · W.
        template <bool RealInput>
        void first_pass_with_blocks(ConstSplitComplex from, SplitComplex to, std::size_t P, F scale,
                                    const WorkReport &report) {
            const unsigned q_bits = log2_of(P) - 2 * kLog2W;
            const unsigned u = log2_of(kCacheBlock / kTile);  // bits of q that pick a tile within a block
            const unsigned mid_bits = q_bits - u - kLog2W;
            // Tiles mid … mid + pair - 1 read the parts of the same cache
            // lines, so they run together where a whole line's worth fits.
            const std::size_t mids = std::size_t{1} << mid_bits;
            const std::size_t pair = mids >= kTilesPerLine ? kTilesPerLine : 1;
            for (std::size_t mid0 = 0; mid0 < mids; mid0 += pair) {
                for (std::size_t top = 0; top < (std::size_t{1} << u); ++top) {
                    const std::size_t q0 = (top << (q_bits - u)) | (mid0 << kLog2W);
                    const std::size_t next_top = top + 1 < (std::size_t{1} << u) ? top + 1 : top;
                    const std::size_t next = (next_top << (q_bits - u)) | (mid0 << kLog2W);
                    if (pair == kTilesPerLine) first_pass_tiles<RealInput, kTilesPerLine>(from, to, P, q0, next);
                    else first_pass_tiles<RealInput, 1>(from, to, P, q0, next);
                }
                for (std::size_t mid = mid0; mid < mid0 + pair; ++mid) {
                    const std::size_t low = reverse_bits(mid, mid_bits);
                    for (std::size_t l = 0; l < W; ++l) {
                        const std::size_t b = ((kReversedLane.of[l] << mid_bits) | low) * kCacheBlock;
                        stages(to, b, b + kCacheBlock, kTile, kCacheBlock, P, scale);
                    }
                }
                // A group's work, so that even the longest rows can be
                // stopped between two groups.
                report(pair * W * kCacheBlock * (1 + log2_of(kCacheBlock) - 2 * kLog2W));
            }
        }

        template <bool Last>
        void radix2(SplitComplex v, std::size_t begin, std::size_t end, std::size_t h, F scale) noexcept {
            const Tables t = tables();
            M flag = suspect;
            for (std::size_t b = begin; b < end; b += 2 * h) {
                float *lr = v.re + b, *li = v.im + b, *hr = v.re + b + h, *hi = v.im + b + h;
                for (std::size_t k = 0; k < h; k += W) {
                    F x0r = L::load(lr + k), x0i = L::load(li + k), x1r = L::load(hr + k), x1i = L::load(hi + k);
                    butterfly(x0r, x0i, x1r, x1i, t.w_re(h + k), t.w_im(h + k), flag);
                    if (Last) {
                        finish(v, b + k, x0r, x0i, scale, flag);
                        finish(v, b + h + k, x1r, x1i, scale, flag);
                        continue;
                    }
                    L::store(lr + k, x0r);
                    L::store(li + k, x0i);
                    L::store(hr + k, x1r);
                    L::store(hi + k, x1i);
                }
            }
            suspect = flag;
        }

        // The stages of half length h and 2h in one sweep.
        template <bool Last>
        void radix4(SplitComplex v, std::size_t begin, std::size_t end, std::size_t h, F scale) noexcept {
            const Tables t = tables();
            M flag = suspect;
            for (std::size_t b = begin; b < end; b += 4 * h) {
                float *r0 = v.re + b, *i0 = v.im + b;
                for (std::size_t k = 0; k < h; k += W) {
                    F x0r = L::load(r0 + k), x0i = L::load(i0 + k);
                    F x1r = L::load(r0 + k + h), x1i = L::load(i0 + k + h);
                    F x2r = L::load(r0 + k + 2 * h), x2i = L::load(i0 + k + 2 * h);
                    F x3r = L::load(r0 + k + 3 * h), x3i = L::load(i0 + k + 3 * h);
                    const F w1r = t.w_re(h + k), w1i = t.w_im(h + k);
                    butterfly(x0r, x0i, x1r, x1i, w1r, w1i, flag);
                    butterfly(x2r, x2i, x3r, x3i, w1r, w1i, flag);
                    butterfly(x0r, x0i, x2r, x2i, t.w_re(2 * h + k), t.w_im(2 * h + k), flag);
                    butterfly(x1r, x1i, x3r, x3i, t.w_re(3 * h + k), t.w_im(3 * h + k), flag);
                    if (Last) {
                        finish(v, b + k, x0r, x0i, scale, flag);
                        finish(v, b + k + h, x1r, x1i, scale, flag);
                        finish(v, b + k + 2 * h, x2r, x2i, scale, flag);
                        finish(v, b + k + 3 * h, x3r, x3i, scale, flag);
                        continue;
                    }
                    L::store(r0 + k, x0r);
                    L::store(i0 + k, x0i);
                    L::store(r0 + k + h, x1r);
                    L::store(i0 + k + h, x1i);
                    L::store(r0 + k + 2 * h, x2r);
                    L::store(i0 + k + 2 * h, x2i);
                    L::store(r0 + k + 3 * h, x3r);
                    L::store(i0 + k + 3 * h, x3i);
                }
            }
            suspect = flag;
        }

        // The stages of half length h_first … h_end / 2 over [begin, end),
        // two per sweep where two remain; the transform's final stage also
        // applies the scale.
        void stages(SplitComplex v, std::size_t begin, std::size_t end, std::size_t h_first, std::size_t h_end,
                    std::size_t P, F scale) noexcept {
            for (std::size_t h = h_first; h < h_end;) {
                if (4 * h <= h_end) {
                    if (4 * h == P) radix4<true>(v, begin, end, h, scale);
                    else radix4<false>(v, begin, end, h, scale);
                    h *= 4;
                } else {
                    if (2 * h == P) radix2<true>(v, begin, end, h, scale);
                    else radix2<false>(v, begin, end, h, scale);
                    h *= 2;
                }
            }
        }

        void run(ConstSplitComplex from, SplitComplex to, std::size_t P, float scale_value, const WorkReport &report) {
            const F scale = L::set1(scale_value);
            std::size_t h_first = kTile;
            const bool real = from.im == nullptr;
            if (P >= kCacheBlock * W && kCacheBlock > kTile) {
                if (real) first_pass_with_blocks<true>(from, to, P, scale, report);
                else first_pass_with_blocks<false>(from, to, P, scale, report);
                h_first = kCacheBlock;
            } else {
                if (real) first_pass<true>(from, to, P);
                else first_pass<false>(from, to, P);
                report(P);
            }
            if (kTile >= P) {  // no stage left (only for P = 1 with one lane)
                M flag = suspect;
                for (std::size_t k = 0; k < P; k += W) {
                    F re = L::load(to.re + k), im = L::load(to.im + k);
                    finish(to, k, re, im, scale, flag);
                }
                suspect = flag;
                return;
            }
            // Stages whose blocks fit the first-level cache, block by block,
            // then those whose blocks fit the second level.
            const std::size_t levels[] = {kCacheBlock, kOuterCacheBlock};
            for (const std::size_t level : levels) {
                const std::size_t block = P < level ? P : level;
                if (block <= h_first) continue;
                for (std::size_t b = 0; b < P; b += block) {
                    stages(to, b, b + block, h_first, block, P, scale);
                    report(block * (log2_of(block) - log2_of(h_first)));
                }
                h_first = block;
            }
            // Longer stages sweep the whole row, two per sweep.
            for (std::size_t h = h_first; h < P;) {
                const std::size_t h_end = 4 * h <= P ? 4 * h : 2 * h;
                stages(to, 0, P, h, h_end, P, scale);
                report(P);
                h = h_end;
            }
        }
    };

    template <bool Conjugate, quorlen::Epilogue::Kind Kind>
    static void transform_in(const quorlen::TransformTables &t, ConstSplitComplex from, SplitComplex to,
                             const WorkReport &report) {
        Pass<false, Conjugate, Kind> fast{t.twiddle_re, t.twiddle_im, t.epilogue, L::no_lanes()};
        fast.run(from, to, t.size, t.scale, report);
        if (!L::any(fast.suspect)) return;
        Pass<true, Conjugate, Kind> careful{t.twiddle_re, t.twiddle_im, t.epilogue, L::no_lanes()};
        careful.run(from, to, t.size, t.scale, report);
    }

    template <bool Conjugate>
    static void transform_with(const quorlen::TransformTables &t, ConstSplitComplex from, SplitComplex to,
                               const WorkReport &report) {
        switch (t.epilogue.kind) {
            case quorlen::Epilogue::kNone:
                return transform_in<Conjugate, quorlen::Epilogue::kNone>(t, from, to, report);
            case quorlen::Epilogue::kGains:
                return transform_in<Conjugate, quorlen::Epilogue::kGains>(t, from, to, report);
            case quorlen::Epilogue::kModulus:
                return transform_in<Conjugate, quorlen::Epilogue::kModulus>(t, from, to, report);
            case quorlen::Epilogue::kOutput:
                return transform_in<Conjugate, quorlen::Epilogue::kOutput>(t, from, to, report);
        }
    }

    static void transform(const quorlen::TransformTables &t, ConstSplitComplex from, SplitComplex to,
                          const WorkReport &report) {
        if (t.conjugate) transform_with<true>(t, from, to, report);
        else transform_with<false>(t, from, to, report);
    }

    static void apply_gains(SplitComplex v, const float *gains, std::size_t N, std::size_t P) {
        std::size_t k = 0;
        for (; k + W <= N; k += W) {
            const F g = L::load(gains + k);
            L::store(v.re + k, L::mul(L::load(v.re + k), g));
            L::store(v.im + k, L::mul(L::load(v.im + k), g));
        }
        for (; k < N; ++k) {
            v.re[k] = v.re[k] * gains[k];
            v.im[k] = v.im[k] * gains[k];
        }
        const float zero_gain = 0.0f;
        const F zero = L::set1(zero_gain);
        for (; k + W <= P; k += W) {
            L::store(v.re + k, L::mul(L::load(v.re + k), zero));
            L::store(v.im + k, L::mul(L::load(v.im + k), zero));
        }
        for (; k < P; ++k) {
            v.re[k] = v.re[k] * zero_gain;
            v.im[k] = v.im[k] * zero_gain;
        }
    }

    // W moduli of re + k, im + k into out + k (which may be re + k).
    template <bool Canonical>
    static void moduli(const float *re, const float *im, float *out) noexcept {
        L::store(out, moduli_of<Canonical>(L::load(re), L::load(im)));
    }

    template <bool Canonical>
    static float scalar_modulus(float re, float im) noexcept {
        const float m = libm_modulus(re, im);
        return Canonical && m != m ? __builtin_nanf("") : m;
    }

    static void take_modulus(SplitComplex v, std::size_t P) {
        std::size_t k = 0;
        for (; k + W <= P; k += W) {
            moduli<false>(v.re + k, v.im + k, v.re + k);
            L::store(v.im + k, L::set1(0.0f));
        }
        for (; k < P; ++k) {
            v.re[k] = libm_modulus(v.re[k], v.im[k]);
            v.im[k] = 0.0f;
        }
    }

    static void write_modulus(ConstSplitComplex v, float *out, std::size_t N) {
        std::size_t k = 0;
        for (; k + W <= N; k += W) moduli<true>(v.re + k, v.im + k, out + k);
        for (; k < N; ++k) out[k] = scalar_modulus<true>(v.re[k], v.im[k]);
    }

    static constexpr quorlen::KernelSet set(const char *name) noexcept {
        return {name, W, W * W * W, &transform, &apply_gains, &take_modulus, &write_modulus, &Exponentials<W>::run};
    }
};

}  // namespace
