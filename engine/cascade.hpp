// The wavelet-modulus cascade for one signal row: zero-pad to P, then
// `depth` layers of forward FFT, filter gains, inverse FFT and modulus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter_bank.hpp"

// The smallest power of two not below N (1 for N <= 1).
std::size_t padded_length(std::int32_t N) noexcept;

// The filter used by `layer` (0-based) of a cascade of `depth` layers over
// `num_filters` filters: min(JQ - 1, ((layer + 1)·JQ) div (depth + 1)),
// evaluated in 64 bits so that no 32-bit depth or JQ can overflow it. For
// JQ >= 1 and 0 <= layer < depth the result lies in 0 … JQ - 1.
std::int32_t scheduled_filter(std::int32_t num_filters, std::int32_t depth, std::int32_t layer) noexcept;

// The distinct filters such a cascade reads, in increasing order: none for
// depth <= 0, every one once depth >= num_filters.
std::vector<std::int32_t> filters_read(std::int32_t num_filters, std::int32_t depth);

// Transforms one row of N samples into N outputs. P must be padded_length(N);
// when depth >= 1 and N >= 1 the bank must hold every filter of filters_read.
void wavelet_modulus_cascade(const float *input, float *output, std::int32_t N, std::size_t P,
                             const FilterBank &bank, std::int32_t depth);
