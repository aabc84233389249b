// The probes' code over a lane trait L, included by one unit per width with
// that width's flags and in that width's namespace, as the engine's kernel
// sets are.
#pragma once

#include <cstddef>

#include "kernel_probes.hpp"
#include "kernels/epilogues.hpp"
#include "kernels/vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L>
struct Probes {
    using F = Vec<L>;
    static constexpr std::size_t W = L::width;

    static void apply_gains(SplitComplex v, const float *gains, std::size_t N, std::size_t P) {
        std::size_t k = 0;
        for (; k + W <= N; k += W) {
            const F g = F::load(gains + k);
            (F::load(v.re + k) * g).store(v.re + k);
            (F::load(v.im + k) * g).store(v.im + k);
        }
        for (; k < N; ++k) {
            v.re[k] = v.re[k] * gains[k];
            v.im[k] = v.im[k] * gains[k];
        }
        const float zero_gain = 0.0f;
        const F zero = F::all(zero_gain);
        for (; k + W <= P; k += W) {
            (F::load(v.re + k) * zero).store(v.re + k);
            (F::load(v.im + k) * zero).store(v.im + k);
        }
        for (; k < P; ++k) {
            v.re[k] = v.re[k] * zero_gain;
            v.im[k] = v.im[k] * zero_gain;
        }
    }

    // W moduli of re + k, im + k into out + k (which may be re + k).
    template <bool Canonical>
    static void moduli(const float *re, const float *im, float *out) noexcept {
        Moduli<L>::template of<Canonical>(F::load(re), F::load(im)).store(out);
    }

    static void take_modulus(SplitComplex v, std::size_t P) {
        std::size_t k = 0;
        for (; k + W <= P; k += W) {
            moduli<false>(v.re + k, v.im + k, v.re + k);
            F::all(0.0f).store(v.im + k);
        }
        for (; k < P; ++k) {
            v.re[k] = libm::complex_abs(v.re[k], v.im[k]);
            v.im[k] = 0.0f;
        }
    }

    static void write_modulus(ConstSplitComplex v, float *out, std::size_t N) {
        std::size_t k = 0;
        for (; k + W <= N; k += W) moduli<true>(v.re + k, v.im + k, out + k);
        for (; k < N; ++k) out[k] = Moduli<L>::template scalar<true>(v.re[k], v.im[k]);
    }

    static constexpr KernelProbes table(const char *name) noexcept {
        return {name, &apply_gains, &take_modulus, &write_modulus};
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
