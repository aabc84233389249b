#include "cascade.hpp"

#include <algorithm>

namespace quorlen {

std::size_t padded_length(std::int32_t N) noexcept {
    std::size_t P = 1;
    while (P < static_cast<std::size_t>(std::max<std::int32_t>(N, 0))) P *= 2;
    return P;
}

// The row's values live in buffer 0 (a row of exactly P samples is read
// where it lies instead); each forward transform writes buffer 1 and the
// inverse brings the layer back to buffer 0. Every step is the plain
// one's, in its order: forward transform with its scaling, gains (a zero gain
// for bins N … P - 1), inverse transform with its scaling, modulus of all P
// values between layers. The gains and moduli ride on the transforms' final
// stages, which saves two passes over the row per layer. A layer's input is
// real (the samples, then moduli), so its imaginary parts, all +0, are
// neither stored nor read.
void wavelet_modulus_cascade(const float *input, float *output, std::int32_t N, FftPlan &plan, FilterSource &filters,
                             InterruptCheck &check, const float *next_input) {
    const std::size_t n = static_cast<std::size_t>(N);
    const std::size_t P = plan.size();
    const WorkReport report{&add_to_check, &check};
    const SplitComplex row = plan.buffer(0), spectrum = plan.buffer(1);
    // A row that needs no padding is transformed where it lies; the first
    // transform only reads it.
    const float *layer_input = input;
    if (n < P) {
        std::copy(input, input + n, row.re);
        std::fill(row.re + n, row.re + P, 0.0f);
        layer_input = row.re;
    }
    for (std::int32_t layer = 0;; ++layer) {
        Epilogue then_gains;
        then_gains.kind = Epilogue::kGains;
        then_gains.gains = filters.layer_gains(layer, &check);
        then_gains.count = n;
        plan.transform({layer_input, nullptr}, spectrum, false, report, then_gains);
        layer_input = row.re;
        // The last layer's moduli are needed only where the row keeps them;
        // the kernel writes every NaN among them as kCanonicalNaN. Between
        // layers the padding positions take their modulus too: the next
        // layer transforms all P values.
        const bool last = layer + 1 == filters.depth();
        // The next row's samples are requested while the last inverse
        // transform runs (it reads neither them nor the memory they would
        // displace much of), so that the next row starts from the cache.
        if (last && next_input != nullptr)
            for (std::size_t k = 0; k < n; k += kFloatsPerLine) __builtin_prefetch(next_input + k);
        Epilogue then_modulus;
        then_modulus.kind = last ? Epilogue::kOutput : Epilogue::kModulus;
        then_modulus.count = n;
        then_modulus.out = output;
        plan.transform({spectrum.re, spectrum.im}, row, true, report, then_modulus);
        check.add(2 * P + kUnitsPerLayer);
        if (last) break;
    }
}

}  // namespace quorlen
