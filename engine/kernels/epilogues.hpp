// What follows a transform's final stage, W values at a time: the filter
// gains, or the moduli (in place, or written out with NaNs canonical).
#pragma once

#include <cstddef>

#include "constants.hpp"
#include "libm.hpp"
#include "pass.hpp"
#include "target.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// The moduli of W values. Only a part that is not finite can make a NaN
// modulus; with Canonical every such NaN is the canonical quiet NaN.
template <class L>
struct Moduli {
    using F = Vec<L>;
    static constexpr std::size_t W = L::width;

    template <bool Canonical>
    [[gnu::always_inline]] static inline F of(F x, F y) noexcept {
#if defined(__GLIBC__)
        if (__builtin_expect(L::nonfinite_lanes(x.raw, y.raw) == 0, 1)) return {L::modulus_of_finite(x.raw, y.raw)};
#endif
        return with_library<Canonical>(x, y);
    }

    template <bool Canonical>
    [[gnu::noinline]] static F with_library(F x, F y) noexcept {
        alignas(64) float xs[W], ys[W], out[W];
        x.store(xs);
        y.store(ys);
#if defined(__GLIBC__)
        // glibc's hypotf differs from the formula only where a part is not
        // finite; those lanes take the library itself.
        const unsigned odd = L::nonfinite_lanes(x.raw, y.raw);
        F{L::modulus_of_finite(x.raw, y.raw)}.store(out);
        for (std::size_t l = 0; l < W; ++l)
            if ((odd >> l) & 1u) out[l] = scalar<Canonical>(xs[l], ys[l]);
#else
        for (std::size_t l = 0; l < W; ++l) out[l] = scalar<Canonical>(xs[l], ys[l]);
#endif
        return F::load(out);
    }

    template <bool Canonical>
    static float scalar(float re, float im) noexcept {
        const float m = libm::complex_abs(re, im);
        return Canonical && m != m ? kCanonicalNaN : m;
    }
};

template <class L, class Mode>
struct Epilogues {
    using F = Vec<L>;
    using M = typename L::M;
    static constexpr std::size_t W = L::width;

    // Gains k … k + W - 1 of a filter with `count` gains, zero beyond them.
    static F gains_at(const float *gains, std::size_t count, std::size_t k) noexcept {
        if (k + W <= count) return F::load(gains + k);
        alignas(64) float lanes[W];
        for (std::size_t l = 0; l < W; ++l) lanes[l] = k + l < count ? gains[k + l] : 0.0f;
        return F::load(lanes);
    }

    // The final stage's W values from position at: scaled, then what the
    // caller asked to follow the transform, then stored. With Whole, the
    // caller knows that all W lie below the epilogue's count.
    template <bool Whole = false>
    [[gnu::always_inline]] static inline void finish(const Epilogue &epilogue, SplitComplex v, std::size_t at, F re,
                                                     F im, F scale, M &flag) noexcept {
        // x - x is NaN exactly where x is infinite or NaN.
        if (!Mode::kCareful) flag = L::either(flag, L::either_nan((re - re).raw, (im - im).raw));
        re = re * scale;
        im = im * scale;
        // The kind is a template argument, so that the final stage's loop
        // holds only its own epilogue's code.
        if constexpr (Mode::kKind == Epilogue::kGains) {
            const F g = Whole ? F::load(epilogue.gains + at) : gains_at(epilogue.gains, epilogue.count, at);
            re = re * g;
            im = im * g;
        } else if constexpr (Mode::kKind == Epilogue::kModulus) {
            Moduli<L>::template of<false>(re, im).store(v.re + at);
            return;
        } else if constexpr (Mode::kKind == Epilogue::kOutput) {
            if (Whole || at < epilogue.count) {
                const F m = Moduli<L>::template of<true>(re, im);
                if (Whole || at + W <= epilogue.count) {
                    m.store(epilogue.out + at);
                } else {
                    alignas(64) float lanes[W];
                    m.store(lanes);
                    for (std::size_t l = 0; at + l < epilogue.count; ++l) epilogue.out[at + l] = lanes[l];
                }
            }
            return;
        }
        re.store(v.re + at);
        im.store(v.im + at);
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
