// The Gaussian band-pass filter bank: J·Q real filters, each given by its
// gains at the N bins of an N-point DFT. Filter i is centred at pi·2^(-i/Q),
// so filter 0 sits at half the sampling rate and Q filters share an octave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FilterBank {
    std::vector<float> psi;   // num_filters rows of `bins` gains, row-major
    float peak = 0.0f;        // the value each filter's largest gain is scaled to
    std::int32_t num_filters = 0;
    std::int32_t bins = 0;    // N, the gains per filter

    const float *filter(std::int32_t i) const noexcept {
        return psi.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(bins);
    }
};

// J·Q in 64 bits; throws std::overflow_error when it does not fit the
// 32-bit signed filter count.
std::int32_t filter_count(std::int32_t J, std::int32_t Q);

// Throws std::length_error("vector::_M_fill_insert") for a negative J·Q and
// std::bad_alloc when the gains do not fit in memory. N must be >= 0.
FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N);
