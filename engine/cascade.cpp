#include "cascade.hpp"

#include <algorithm>

#include "complex_buffer.hpp"
#include "fft.hpp"
#include "libm.hpp"

namespace {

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

std::int32_t scheduled_filter(std::int32_t num_filters, std::int32_t depth, std::int32_t layer) noexcept {
    const std::int64_t spread = (static_cast<std::int64_t>(layer) + 1) * num_filters;
    const std::int64_t index = spread / (static_cast<std::int64_t>(depth) + 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(num_filters - 1, index));
}

std::vector<std::int32_t> filters_read(std::int32_t num_filters, std::int32_t depth) {
    std::vector<std::int32_t> read;
    if (depth >= num_filters) {
        for (std::int32_t i = 0; i < num_filters; ++i) read.push_back(i);
        return read;
    }
    // The schedule never decreases, so repeats are adjacent.
    for (std::int32_t layer = 0; layer < depth; ++layer) {
        const std::int32_t f = scheduled_filter(num_filters, depth, layer);
        if (read.empty() || read.back() != f) read.push_back(f);
    }
    return read;
}

void wavelet_modulus_cascade(const float *input, float *output, std::int32_t N, std::size_t P,
                             const FilterBank &bank, std::int32_t depth) {
    const std::size_t n = static_cast<std::size_t>(std::max<std::int32_t>(N, 0));
    if (depth <= 0) {
        std::copy(input, input + n, output);  // no layer: the row itself, bit for bit
        return;
    }

    ComplexBuffer buffer(P);
    for (std::size_t i = 0; i < n; ++i) buffer.re(i) = input[i];
    for (std::int32_t layer = 0;; ++layer) {
        cpu_fft(buffer, false);
        // With N = 0 no gain is read, so the filter index is not needed.
        const float *gains = n > 0 ? bank.filter(scheduled_filter(bank.num_filters, depth, layer)) : nullptr;
        apply_gains(buffer, gains, n);
        cpu_fft(buffer, true);
        if (layer + 1 == depth) break;
        take_modulus(buffer);
    }
    // The last layer's moduli are needed only where the row keeps them.
    for (std::size_t i = 0; i < n; ++i) output[i] = quorlen::libm::complex_abs(buffer.re(i), buffer.im(i));
}
