// W short rows side by side: lane l of every vector belongs to row l, so a
// row far too short to fill the vectors on its own still runs at full width.
//
// A batch lives in lane order, P positions of W floats each: position j of
// row l at lanes[j·W + l]. Only the transposes between the rows and that
// order (`gather`, `scatter`) move values across lanes; every butterfly,
// scaling and epilogue works on whole positions, each lane doing exactly
// its own row's operations with the same twiddle, so each lane's bits are
// those of its row transformed alone. The bit reversal permutes whole
// positions.
#pragma once

#include <cstddef>

#include "bit_order.hpp"
#include "butterflies.hpp"
#include "epilogues.hpp"
#include "kernels.hpp"
#include "pass.hpp"
#include "target.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L, class Mode>
struct RowBatchPasses {
    using F = Vec<L>;
    using M = typename L::M;
    using B = Butterflies<L, Mode>;
    static constexpr std::size_t W = L::width;

    // Every lane is at the same point of the same transform, so each
    // twiddle is one value in every lane.
    using Tables = TwiddlesFor<L, Mode>;

    // The final stage's values at position j, as Epilogues::finish treats a
    // row's, with the gain of bin j the same in every lane. Without Counted,
    // every position lies below the epilogue's count (rows of exactly P
    // samples), so none is tested.
    template <bool Counted = true>
    [[gnu::always_inline]] static inline void finish(const Epilogue &e, SplitComplex v, std::size_t j, F re, F im,
                                                     F scale, M &flag) noexcept {
        if (!Mode::kCareful) flag = L::either(flag, L::either_nan((re - re).raw, (im - im).raw));
        re = re * scale;
        im = im * scale;
        float *at_re = v.re + j * W, *at_im = v.im + j * W;
        if constexpr (Mode::kKind == Epilogue::kGains) {
            const F g = F::all(!Counted || j < e.count ? e.gains[j] : 0.0f);
            re = re * g;
            im = im * g;
        } else if constexpr (Mode::kKind == Epilogue::kModulus) {
            Moduli<L>::template of<false>(re, im).store(at_re);
            return;
        } else if constexpr (Mode::kKind == Epilogue::kOutput) {
            if (!Counted || j < e.count) Moduli<L>::template of<true>(re, im).store(at_re);
            return;
        }
        re.store(at_re);
        im.store(at_im);
    }

    // The butterflies of positions x0 … x3 in the stages of half length h
    // and 2h, at column k of their block; column 0's twiddles are (1, ±0).
    [[gnu::always_inline]] static inline void four(F *r, F *i, std::size_t h, std::size_t k, const Tables &t,
                                                   M &flag) noexcept {
        if (k == 0) {
            B::unit_butterfly(r[0], i[0], r[1], i[1], t.w_im_all(h), flag);
            B::unit_butterfly(r[2], i[2], r[3], i[3], t.w_im_all(h), flag);
            B::unit_butterfly(r[0], i[0], r[2], i[2], t.w_im_all(2 * h), flag);
        } else {
            const F w1r = t.w_re_all(h + k), w1i = t.w_im_all(h + k);
            B::butterfly(r[0], i[0], r[1], i[1], w1r, w1i, flag);
            B::butterfly(r[2], i[2], r[3], i[3], w1r, w1i, flag);
            B::butterfly(r[0], i[0], r[2], i[2], t.w_re_all(2 * h + k), t.w_im_all(2 * h + k), flag);
        }
        B::butterfly(r[1], i[1], r[3], i[3], t.w_re_all(3 * h + k), t.w_im_all(3 * h + k), flag);
    }

    // Bit reversal fused with the stages of half length 1 and 2: the four
    // positions 4q … 4q + 3 come from rev(4q) + {0, 2, 1, 3}·P/4.
    template <bool RealInput>
    static void first_sweep(const Tables &t, const Epilogue &e, ConstSplitComplex from, SplitComplex to, std::size_t P,
                            F scale, M &flag) noexcept {
        const std::size_t Q = P / 4, quarter[4] = {0, 2 * Q, Q, 3 * Q};
        std::size_t source = 0;  // rev(4q): q's bits reversed, counted alongside q
        for (std::size_t q = 0; q < Q; ++q) {
            F r[4], i[4];
            for (int c = 0; c < 4; ++c) {
                const std::size_t at = (source + quarter[c]) * W;
                r[c] = F::load(from.re + at);
                i[c] = RealInput ? F::all(0.0f) : F::load(from.im + at);
            }
            four(r, i, 1, 0, t, flag);
            if (P == 4) {
                for (std::size_t c = 0; c < 4; ++c) finish(e, to, 4 * q + c, r[c], i[c], scale, flag);
            } else {
                for (std::size_t c = 0; c < 4; ++c) {
                    r[c].store(to.re + (4 * q + c) * W);
                    i[c].store(to.im + (4 * q + c) * W);
                }
            }
            std::size_t bit = Q >> 1;
            for (; source & bit; bit >>= 1) source ^= bit;
            source ^= bit;
        }
    }

    template <bool Last, bool Counted = true>
    static void radix4(const Tables &t, const Epilogue &e, SplitComplex v, std::size_t P, std::size_t h, F scale,
                       M &flag) noexcept {
        for (std::size_t b = 0; b < P; b += 4 * h) {
            for (std::size_t k = 0; k < h; ++k) {
                F r[4], i[4];
                for (std::size_t c = 0; c < 4; ++c) {
                    r[c] = F::load(v.re + (b + k + c * h) * W);
                    i[c] = F::load(v.im + (b + k + c * h) * W);
                }
                four(r, i, h, k, t, flag);
                for (std::size_t c = 0; c < 4; ++c) {
                    if (Last) {
                        finish<Counted>(e, v, b + k + c * h, r[c], i[c], scale, flag);
                    } else {
                        r[c].store(v.re + (b + k + c * h) * W);
                        i[c].store(v.im + (b + k + c * h) * W);
                    }
                }
            }
        }
    }

    // The final stage alone, where the stages after the first sweep are odd
    // in number.
    template <bool Counted>
    static void last_radix2(const Tables &t, const Epilogue &e, SplitComplex v, std::size_t h, F scale,
                            M &flag) noexcept {
        for (std::size_t k = 0; k < h; ++k) {
            F r0 = F::load(v.re + k * W), i0 = F::load(v.im + k * W);
            F r1 = F::load(v.re + (k + h) * W), i1 = F::load(v.im + (k + h) * W);
            if (k == 0) B::unit_butterfly(r0, i0, r1, i1, t.w_im_all(h), flag);
            else B::butterfly(r0, i0, r1, i1, t.w_re_all(h + k), t.w_im_all(h + k), flag);
            finish<Counted>(e, v, k, r0, i0, scale, flag);
            finish<Counted>(e, v, k + h, r1, i1, scale, flag);
        }
    }

    // One batch's transform.
    static void one(const Tables &t, const Epilogue &e, ConstSplitComplex from, SplitComplex to, std::size_t P, F scale,
                    M &flag, const WorkReport &report) {
        const bool real = from.im == nullptr;
        if (P == 1) {
            finish(e, to, 0, F::load(from.re), real ? F::all(0.0f) : F::load(from.im), scale, flag);
            return;
        }
        if (P == 2) {
            F r0 = F::load(from.re), r1 = F::load(from.re + W);
            F i0 = real ? F::all(0.0f) : F::load(from.im), i1 = real ? F::all(0.0f) : F::load(from.im + W);
            B::unit_butterfly(r0, i0, r1, i1, t.w_im_all(1), flag);
            finish(e, to, 0, r0, i0, scale, flag);
            finish(e, to, 1, r1, i1, scale, flag);
            return;
        }
        // The widest set's batches of four positions or more take `apart`.
        if constexpr (W < 16) sweeps<true>(t, e, from, to, P, scale, flag, report);
    }

    // The sweeps of a batch of at least four positions; without Counted,
    // every position lies below the epilogue's count, so none is tested.
    template <bool Counted>
    [[gnu::always_inline]] static inline void sweeps(const Tables &t, const Epilogue &e, ConstSplitComplex from,
                                                     SplitComplex to, std::size_t P, F scale, M &flag,
                                                     const WorkReport &report) {
        if (from.im == nullptr) first_sweep<true>(t, e, from, to, P, scale, flag);
        else first_sweep<false>(t, e, from, to, P, scale, flag);
        report(P * W);
        std::size_t h = 4;
        for (; 4 * h <= P; h *= 4) {
            if (4 * h < P) radix4<false>(t, e, to, P, h, scale, flag);
            else radix4<true, Counted>(t, e, to, P, h, scale, flag);
            report(P * W);
        }
        if (h < P) {
            last_radix2<Counted>(t, e, to, h, scale, flag);
            report(P * W);
        }
    }

    // The transforms of `batches` batches, each P·W floats after the one
    // before; the return value says whether some lane's final value was not
    // finite (only ever in the fast mode).
    static bool run(const TransformTables &tables, ConstSplitComplex from, SplitComplex to, std::size_t batches,
                    const WorkReport &report) {
        const std::size_t P = tables.size;
        // Only the widest set takes a second copy of the sweeps, for rows of
        // exactly P samples; the narrower ones were slower with it. Both
        // copies run apart from the batches of one or two positions, many
        // to a call, which would pay for their registers.
        if constexpr (W >= 16) {
            if (P > 2) {
                if (tables.epilogue.count < P) return apart<true>(tables, from, to, batches, report);
                return apart<false>(tables, from, to, batches, report);
            }
        }
        const std::size_t step = P * W;
        const Tables t{tables.twiddle_re, tables.twiddle_im};
        const F scale = F::all(tables.scale);
        M flag = L::no_lanes();
        for (std::size_t g = 0; g < batches; ++g) {
            const std::size_t at = g * step;
            const ConstSplitComplex source{from.re + at, from.im == nullptr ? nullptr : from.im + at};
            one(t, tables.epilogue, source, {to.re + at, to.im + at}, P, scale, flag, report);
        }
        return L::any(flag);
    }

    template <bool Counted>
    [[gnu::noinline]] static bool apart(const TransformTables &tables, ConstSplitComplex from, SplitComplex to,
                                        std::size_t batches, const WorkReport &report) {
        const std::size_t P = tables.size, step = P * W;
        const Tables t{tables.twiddle_re, tables.twiddle_im};
        const F scale = F::all(tables.scale);
        M flag = L::no_lanes();
        for (std::size_t g = 0; g < batches; ++g) {
            const std::size_t at = g * step;
            const ConstSplitComplex source{from.re + at, from.im == nullptr ? nullptr : from.im + at};
            sweeps<Counted>(t, tables.epilogue, source, {to.re + at, to.im + at}, P, scale, flag, report);
        }
        return L::any(flag);
    }
};

template <class L>
struct RowBatch {
    using F = Vec<L>;
    static constexpr std::size_t W = L::width;

    // Fast first; again carefully only when a lane saw a value that is not
    // finite (see pass.hpp), every batch of the call with it: the careful
    // bits of a finite lane are its fast ones.
    template <bool Conjugate, Epilogue::Kind Kind>
    static void in_mode(const TransformTables &t, ConstSplitComplex from, SplitComplex to, std::size_t batches,
                        const WorkReport &report) {
        if (!RowBatchPasses<L, PassMode<false, Conjugate, Kind>>::run(t, from, to, batches, report)) return;
        RowBatchPasses<L, PassMode<true, Conjugate, Kind>>::run(t, from, to, batches, report);
    }

    template <bool Conjugate>
    static void with_epilogue(const TransformTables &t, ConstSplitComplex from, SplitComplex to, std::size_t batches,
                              const WorkReport &report) {
        switch (t.epilogue.kind) {
            case Epilogue::kNone:
                return in_mode<Conjugate, Epilogue::kNone>(t, from, to, batches, report);
            case Epilogue::kGains:
                return in_mode<Conjugate, Epilogue::kGains>(t, from, to, batches, report);
            case Epilogue::kModulus:
                return in_mode<Conjugate, Epilogue::kModulus>(t, from, to, batches, report);
            case Epilogue::kOutput:
                return in_mode<Conjugate, Epilogue::kOutput>(t, from, to, batches, report);
        }
    }

    static void transform(const TransformTables &t, ConstSplitComplex from, SplitComplex to, std::size_t batches,
                          const WorkReport &report) {
        if (t.conjugate) with_epilogue<true>(t, from, to, batches, report);
        else with_epilogue<false>(t, from, to, batches, report);
    }

    // W rows of n samples, `stride` floats apart, into lane order, zero
    // from position n to P.
    static void gather(const float *input, std::size_t stride, std::size_t n, std::size_t P, float *lanes) noexcept {
        std::size_t j = 0;
        alignas(64) F block[W];
        for (; j + W <= n; j += W) {
            for (std::size_t r = 0; r < W; ++r) block[r] = F::load(input + r * stride + j);
            transpose(block);
            for (std::size_t c = 0; c < W; ++c) block[c].store(lanes + (j + c) * W);
        }
        for (; j < n; ++j)
            for (std::size_t r = 0; r < W; ++r) lanes[j * W + r] = input[r * stride + j];
        for (std::size_t k = n * W; k < P * W; k += W) F::all(0.0f).store(lanes + k);
    }

    // Positions 0 … n - 1 of lane order back into W rows, `stride` floats
    // apart. With more rows than a first-level cache set has ways, rows a
    // power of two of lines apart would evict each other's lines (split
    // ones too, where the rows do not start on a line) if a block's W rows
    // were stored as soon as it is transposed: the blocks are then
    // transposed in place first, and each row goes out in one run.
    static void scatter(float *lanes, std::size_t n, float *output, std::size_t stride) noexcept {
        std::size_t j = 0;
        alignas(64) F block[W];
        if constexpr (W >= 16) {
            for (; j + W <= n; j += W) {
                for (std::size_t c = 0; c < W; ++c) block[c] = F::load(lanes + (j + c) * W);
                transpose(block);
                for (std::size_t c = 0; c < W; ++c) block[c].store(lanes + (j + c) * W);
            }
            for (std::size_t r = 0; r < W; ++r)
                for (std::size_t k = 0; k < j; k += W) F::load(lanes + (k + r) * W).store(output + r * stride + k);
        } else {
            for (; j + W <= n; j += W) {
                for (std::size_t c = 0; c < W; ++c) block[c] = F::load(lanes + (j + c) * W);
                transpose(block);
                for (std::size_t r = 0; r < W; ++r) block[r].store(output + r * stride + j);
            }
        }
        for (; j < n; ++j)
            for (std::size_t r = 0; r < W; ++r) output[r * stride + j] = lanes[j * W + r];
    }

    static constexpr RowBatchKernels set() noexcept {
        if constexpr (W == 1) return {};
        else return {W, &gather, &transform, &scatter};
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
