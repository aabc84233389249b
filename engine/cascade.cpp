#include "cascade.hpp"

#include <algorithm>
#include <cmath>

#include "complex_buffer.hpp"
#include "fft.hpp"
#include "libm.hpp"

namespace {

// The fixed cost of a layer or a row, in the units of InterruptCheck.
constexpr std::uint64_t kUnitsPerLayer = 64;

// Both parts of each bin below N are multiplied by that bin's gain. Bins from
// N on are multiplied by a zero gain rather than cleared, so an infinite or
// NaN value there becomes NaN, as a product with 0 makes it.
void apply_gains(ComplexBuffer &buffer, const float *gains, std::size_t N) noexcept {
    float *v = buffer.data();
    for (std::size_t k = 0; k < N; ++k) {
        v[2 * k] = v[2 * k] * gains[k];
        v[2 * k + 1] = v[2 * k + 1] * gains[k];
    }
    const float zero_gain = 0.0f;
    for (std::size_t i = 2 * N; i < 2 * buffer.size(); ++i) v[i] = v[i] * zero_gain;
}

// Between layers the padding positions take their modulus too: the next
// layer transforms all P values.
void take_modulus(ComplexBuffer &buffer) noexcept {
    float *v = buffer.data();
    for (std::size_t k = 0; k < buffer.size(); ++k) {
        v[2 * k] = quorlen::libm::complex_abs(v[2 * k], v[2 * k + 1]);
        v[2 * k + 1] = 0.0f;
    }
}

}  // namespace

std::size_t padded_length(std::int32_t N) noexcept {
    std::size_t P = 1;
    while (P < static_cast<std::size_t>(std::max<std::int32_t>(N, 0))) P *= 2;
    return P;
}

void wavelet_modulus_cascade(const float *input, float *output, std::int32_t N, std::size_t P,
                             FilterSource &filters, std::int32_t depth, InterruptCheck &check) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int32_t>(N, 0));
    if (depth <= 0) {
        std::copy(input, input + n, output);  // no layer: the row itself, bit for bit
        check.add(n + kUnitsPerLayer);
        return;
    }

    ComplexBuffer buffer(P);
    for (std::size_t i = 0; i < n; ++i) buffer.re(i) = input[i];
    for (std::int32_t layer = 0;; ++layer) {
        cpu_fft(buffer, false, &check);
        // With N = 0 no gain is read, so the filter index is not needed.
        const float *gains =
            n > 0 ? filters.gains(scheduled_filter(filters.num_filters(), depth, layer), &check) : nullptr;
        apply_gains(buffer, gains, n);
        cpu_fft(buffer, true, &check);
        // Even a layer over a single value costs something: without this a
        // cascade of millions of one-point layers would never be stopped.
        check.add(2 * P + kUnitsPerLayer);
        if (layer + 1 == depth) break;
        take_modulus(buffer);
    }
    // The last layer's moduli are needed only where the row keeps them.
    for (std::size_t i = 0; i < n; ++i) {
        const float magnitude = quorlen::libm::complex_abs(buffer.re(i), buffer.im(i));
        output[i] = std::isnan(magnitude) ? kCanonicalNaN : magnitude;
    }
}
