// The Gaussian band-pass filter bank: J·Q real filters, each given by its
// gains at the N bins of an N-point DFT. Filter i is centred at pi·2^(-i/Q),
// so filter 0 sits at half the sampling rate and Q filters share an octave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/kernels.hpp"
#include "aligned_floats.hpp"
#include "call_arena.hpp"

namespace quorlen {

class InterruptCheck;

// The angular frequency of each bin; every bin is set before it is read.
using BinGrid = AlignedFloats;

struct FilterBank {
    // The gains of the filters held, `bins` each, in filter order, `stride`
    // floats apart; each filter writes all of its bins, so they start unset.
    AlignedFloats psi;
    std::vector<std::int32_t> held;  // which filters psi holds, increasing (when !holds_all)
    bool holds_all = true;           // psi holds every filter 0 … num_filters - 1
    float peak = 0.0f;               // the value each filter's largest gain is scaled to
    std::int32_t num_filters = 0;    // J·Q, whether held or not
    std::int32_t bins = 0;           // N, the gains per filter
    std::size_t stride = 0;          // filter_stride(bins)

    // The N gains of filter i, which the bank must hold.
    const float *filter(std::int32_t i) const noexcept;
};

// The floats from one held filter's gains to the next's: N rounded up to
// whole cache lines, so that every filter starts on one. The floats past
// the N gains are +0.
std::size_t filter_stride(std::int32_t N) noexcept;

// J·Q in 64 bits; throws std::overflow_error when it does not fit the
// 32-bit signed filter count.
std::int32_t filter_count(std::int32_t J, std::int32_t Q);

// Every one of the J·Q filters, their arithmetic done by `kernels` (any
// set's: all give the same bits, the C library's expf among them). Throws
// std::length_error("vector::_M_fill_insert") for a negative J·Q and
// std::bad_alloc when the gains do not fit in memory. N must be >= 0.
FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N, const KernelSet &kernels);

// Only the filters listed in `wanted` (increasing, each in 0 … J·Q - 1), for
// a caller that knows which it will read. Each is computed exactly as in the
// complete bank; the errors are the same. Reports its work to `check` when
// one is given.
// The gains and the bin grid they are computed on come from `arena` where
// one is given and has room.
FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N, const std::vector<std::int32_t> &wanted,
                             const KernelSet &kernels, InterruptCheck *check = nullptr, CallArena *arena = nullptr);

// The floats such a bank of `filters` filters takes from an arena, its bin
// grid included; saturates instead of overflowing.
std::size_t bank_arena_floats(std::size_t filters, std::int32_t N) noexcept;

// The angular frequency of each bin of an N-point DFT, folded into (-pi, pi].
// Every filter of a bank is evaluated on this one grid, which comes from
// `arena` where one is given and has room.
BinGrid bin_frequencies(std::int32_t N, const KernelSet &kernels, CallArena *arena = nullptr);

// Bins begin … end - 1.
struct BinRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The bins where a filter's gain can be above +0: one range among the bins
// the grid leaves at their angle (0 … pi), one among those it folds below
// 0. Every other bin's exponent is at or below the argument from which the
// C library's expf is +0, so its gain is +0. When that bound is not known,
// the grid is not the one bin_frequencies gives, or the filter's centre or
// width is not finite and positive, the first range is every bin.
struct GainBands {
    BinRange ranges[2];
};

// Filter i's bands on the grid `omega` (as bin_frequencies gives it).
GainBands gain_bands(std::int32_t i, std::int32_t Q, const BinGrid &omega);

// Filter i's gains on the grid `omega` (omega.size() of them), exactly as
// the bank computes them. Only the bins of its bands are computed; the rest
// are set to +0. Reports its work to `check` when one is given.
void compute_filter(float *gains, std::int32_t i, std::int32_t Q, const BinGrid &omega, const KernelSet &kernels,
                    InterruptCheck *check = nullptr);

}  // namespace quorlen
