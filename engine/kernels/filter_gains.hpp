// The filter bank's arithmetic around the exponentials, W bins at a time:
// the bin grid, the Gaussian's exponents, the largest gain and the scaling
// to the peak. Every lane rounds as the scalar operation would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "constants.hpp"
#include "kernels.hpp"
#include "target.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L>
struct FilterGains {
    using F = Vec<L>;
    static constexpr std::size_t W = L::width;

    static void bin_grid(float *omega, std::int32_t N) noexcept {
        const float n = static_cast<float>(N);
        std::int32_t j = 0;
        for (; j + static_cast<std::int32_t>(W) <= N; j += static_cast<std::int32_t>(W)) {
            const F w = (F::indices(j) * F::all(kTwoPi)) / F::all(n);
            select_greater(w, F::all(kPi), w - F::all(kTwoPi), w).store(omega + j);
        }
        for (; j < N; ++j) {
            const float w = (static_cast<float>(j) * kTwoPi) / n;
            omega[j] = w > kPi ? w - kTwoPi : w;
        }
    }

    static void exponents(const float *omega, float *out, std::size_t n, float centre, float scale,
                          float factor) noexcept {
        std::size_t j = 0;
        for (; j + W <= n; j += W) {
            const F d = (F::load(omega + j) - F::all(centre)) * F::all(scale);
            (d * (F::all(factor) * d)).store(out + j);
        }
        for (; j < n; ++j) {
            const float d = (omega[j] - centre) * scale;
            out[j] = d * (factor * d);
        }
    }

    // The lanes keep W running maxima; which lane saw a value does not
    // change the largest.
    static float largest(const float *values, std::size_t n) noexcept {
        F top = F::all(0.0f);
        std::size_t j = 0;
        for (; j + W <= n; j += W) top = keep_greater(F::load(values + j), top);
        alignas(64) float lanes[W];
        top.store(lanes);
        float largest = 0.0f;
        for (const float t : lanes)
            if (t > largest) largest = t;
        for (; j < n; ++j)
            if (values[j] > largest) largest = values[j];
        return largest;
    }

    static void scale(float *values, std::size_t n, float k) noexcept {
        std::size_t j = 0;
        for (; j + W <= n; j += W) (F::load(values + j) * F::all(k)).store(values + j);
        for (; j < n; ++j) values[j] = values[j] * k;
    }

    static constexpr GainKernels set() noexcept { return {&bin_grid, &exponents, &largest, &scale}; }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
