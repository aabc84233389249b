// The wavelet-modulus cascade for one signal row: zero-pad to P, then
// `depth` layers of forward FFT, filter gains, inverse FFT and modulus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "constants.hpp"
#include "fft_plan.hpp"
#include "filter_source.hpp"
#include "interrupt_check.hpp"

namespace quorlen {

// The smallest power of two not below N (1 for N <= 1).
std::size_t padded_length(std::int32_t N) noexcept;

// Transforms one row of N >= 1 samples into N outputs through a plan for
// P = padded_length(N), whose buffers every row of a call reuses: no
// allocation per row or layer. Runs the filters.depth() >= 1 layers whose
// gains `filters` serves. Every NaN of the row comes out as kCanonicalNaN.
// `next_input`, when not null, is the N samples of the row to come, asked
// from memory ahead. Reports its work to `check`, whose callback may throw
// to abandon the row.
void wavelet_modulus_cascade(const float *input, float *output, std::int32_t N, FftPlan &plan, FilterSource &filters,
                             InterruptCheck &check, const float *next_input = nullptr);

}  // namespace quorlen
