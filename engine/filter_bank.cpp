#include "filter_bank.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "constants.hpp"
#include "interrupt_check.hpp"
#include "libm.hpp"

namespace quorlen {

namespace {

constexpr float kWidthFactor = 0.8f;
constexpr float kExponentFactor = -0.5f;
constexpr float kThreshold = 1e-12f;
constexpr float kPeak = 0.98f;

// A long filter reports its work in slices, so that a caller can stop it.
constexpr std::size_t kCheckSlice = std::size_t{1} << 16;
// A gain costs about as much as a few passes over a complex value (the
// count need only be rough).
constexpr std::uint64_t kUnitsPerGain = 8;

// Bins are taken in pieces this short, so that a piece's exponents are
// still in the first-level cache when they become gains and when the
// largest of those is sought.
constexpr std::size_t kPiece = 2048;

// The gains of bins begin … end - 1; returns the largest (0 if none is
// larger; a NaN gain never wins). The exponents come first, into the gains
// themselves; then the exponential kernel makes each its gain in place.
float gaussians(const KernelSet &kernels, float *gains, const float *omega, std::size_t begin, std::size_t end,
                float centre, float scale) {
    float largest = 0.0f;
    for (std::size_t piece = begin; piece < end; piece += kPiece) {
        const std::size_t stop = std::min(end, piece + kPiece);
        kernels.gains.exponents(omega + piece, gains + piece, stop - piece, centre, scale, kExponentFactor);
        kernels.exponentials(gains + piece, stop - piece);
        const float piece_largest = kernels.gains.largest(gains + piece, stop - piece);
        if (piece_largest > largest) largest = piece_largest;
    }
    return largest;
}

// The first of begin … end - 1 where `holds` is false (end if none is),
// given that it holds for every bin before that one and for none after.
template <class Holds>
std::size_t first_failing(std::size_t begin, std::size_t end, Holds holds) {
    while (begin < end) {
        const std::size_t middle = begin + (end - begin) / 2;
        if (holds(middle)) begin = middle + 1;
        else end = middle;
    }
    return begin;
}

// Within a run of bins whose angles never decrease, d = (omega - centre)·
// scale never decreases either (each rounding is monotone and scale > 0),
// and the exponent d·(factor·d) never decreases while d < 0 and never
// increases from d = 0 on. So the bins whose exponent is above the bound
// form one range around the first bin with d >= 0, found by three searches
// that use the exponents kernel's own arithmetic.
BinRange band_in_run(const float *omega, std::size_t begin, std::size_t end, float centre, float scale) {
    const auto offset = [&](std::size_t j) { return (omega[j] - centre) * scale; };
    const auto above_bound = [&](std::size_t j) {
        const float d = offset(j);
        return !(d * (kExponentFactor * d) <= libm::kExpfZeroBound);
    };
    const std::size_t rising = first_failing(begin, end, [&](std::size_t j) { return offset(j) < 0.0f; });
    const std::size_t first = first_failing(begin, rising, [&](std::size_t j) { return !above_bound(j); });
    const std::size_t last = first_failing(rising, end, above_bound);
    return {first, last};
}

GainBands every_bin(std::size_t bins) {
    GainBands bands;
    bands.ranges[0] = {0, bins};
    bands.ranges[1] = {bins, bins};
    return bands;
}

GainBands bands_of(const BinGrid &omega, float centre, float scale) {
    const std::size_t bins = omega.size();
    if (!libm::kExpfZeroBoundKnown || !std::isfinite(centre) || !std::isfinite(scale) || !(scale > 0.0f) || bins == 0 ||
        bins > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return every_bin(bins);
    // Bin j's angle before the fold, as the grid kernels compute it; it
    // never decreases with j, so the folded bins (those above pi) come last.
    const float n = static_cast<float>(static_cast<std::int32_t>(bins));
    const auto angle = [n](std::size_t j) { return (static_cast<float>(static_cast<std::int32_t>(j)) * kTwoPi) / n; };
    const auto folded_angle = [&](std::size_t j) {
        const float w = angle(j);
        return w > kPi ? w - kTwoPi : w;
    };
    const std::size_t fold = first_failing(0, bins, [&](std::size_t j) { return !(angle(j) > kPi); });
    // A grid other than that one, which the runs would not describe, takes
    // every bin.
    for (const std::size_t j : {std::size_t{0}, fold - (fold > 0), std::min(fold, bins - 1), bins - 1})
        if (omega[j] != folded_angle(j)) return every_bin(bins);
    GainBands bands;
    bands.ranges[0] = band_in_run(omega.data(), 0, fold, centre, scale);
    bands.ranges[1] = band_in_run(omega.data(), fold, bins, centre, scale);
    return bands;
}

struct FilterShape {
    float centre;
    float scale;
};

// The centre and width come from two powers of 2.
FilterShape shape_of(std::int32_t i, std::int32_t Q) {
    const float t = static_cast<float>(i) / static_cast<float>(Q);
    return {libm::powf(2.0f, -t) * kPi, libm::powf(2.0f, t) * kWidthFactor};
}

// Every bin's Gaussian gain, then one scaling of the largest gain to the
// peak; outside the bands the gain is +0, which the scaling keeps. Every
// bin is written, so `gains` may start unset.
void fill_filter(float *gains, const BinGrid &omega, FilterShape shape, const KernelSet &kernels,
                 InterruptCheck *check) {
    const GainBands bands = bands_of(omega, shape.centre, shape.scale);
    std::size_t at = 0;
    for (const BinRange &range : bands.ranges) {
        std::fill(gains + at, gains + range.begin, 0.0f);
        at = range.end;
    }
    std::fill(gains + at, gains + omega.size(), 0.0f);
    float largest = 0.0f;
    std::size_t computed = 0;
    for (const BinRange &range : bands.ranges)
        for (std::size_t begin = range.begin; begin < range.end; begin += kCheckSlice) {
            const std::size_t end = std::min(range.end, begin + kCheckSlice);
            const float slice_largest = gaussians(kernels, gains, omega.data(), begin, end, shape.centre, shape.scale);
            if (slice_largest > largest) largest = slice_largest;
            computed += end - begin;
            if (check) check->add(kUnitsPerGain * (end - begin));
        }
    // The bins left at +0 cost a pass over memory at most.
    if (check) check->add(omega.size() - computed);
    // Filters whose powers overflowed hold only zeros or NaNs; they stay unscaled.
    if (largest > kThreshold)
        for (const BinRange &range : bands.ranges)
            kernels.gains.scale(gains + range.begin, range.end - range.begin, kPeak / largest);
}

// `wanted` lists the filters to compute, or is null for all of them.
FilterBank build(std::int32_t J, std::int32_t Q, std::int32_t N, const std::vector<std::int32_t> *wanted,
                 const KernelSet &kernels, InterruptCheck *check, CallArena *arena) {
    FilterBank bank;
    bank.num_filters = filter_count(J, Q);
    bank.bins = N;
    if (bank.num_filters < 0) throw std::length_error("vector::_M_fill_insert");
    bank.holds_all = wanted == nullptr;
    if (wanted != nullptr) bank.held = *wanted;

    const std::size_t filters = wanted ? wanted->size() : static_cast<std::size_t>(bank.num_filters);
    const std::size_t bins = static_cast<std::size_t>(N);
    bank.stride = filter_stride(N);
    if (bins != 0 && filters > AlignedFloats::max_size() / bank.stride) throw std::bad_alloc();
    bank.psi = AlignedFloats(filters * bank.stride, arena);

    // With N = 0 there are no gains to compute.
    if (filters > 0 && bins > 0) {
        const BinGrid omega = bin_frequencies(N, kernels, arena);
        for (std::size_t row = 0; row < filters; ++row) {
            const std::int32_t i = wanted ? (*wanted)[row] : static_cast<std::int32_t>(row);
            float *const gains = bank.psi.data() + row * bank.stride;
            compute_filter(gains, i, Q, omega, kernels, check);
            std::fill(gains + bins, gains + bank.stride, 0.0f);
        }
    }
    bank.peak = kPeak;
    return bank;
}

}  // namespace

BinGrid bin_frequencies(std::int32_t N, const KernelSet &kernels, CallArena *arena) {
    BinGrid omega(static_cast<std::size_t>(N), arena);
    kernels.gains.bin_grid(omega.data(), N);
    return omega;
}

void compute_filter(float *gains, std::int32_t i, std::int32_t Q, const BinGrid &omega, const KernelSet &kernels,
                    InterruptCheck *check) {
    fill_filter(gains, omega, shape_of(i, Q), kernels, check);
}

GainBands gain_bands(std::int32_t i, std::int32_t Q, const BinGrid &omega) {
    const FilterShape shape = shape_of(i, Q);
    return bands_of(omega, shape.centre, shape.scale);
}

std::int32_t filter_count(std::int32_t J, std::int32_t Q) {
    const std::int64_t product = static_cast<std::int64_t>(J) * Q;
    if (product > std::numeric_limits<std::int32_t>::max() || product < std::numeric_limits<std::int32_t>::min())
        throw std::overflow_error("J*Q = " + std::to_string(product) +
                                  " does not fit in a 32-bit signed integer (J = " + std::to_string(J) +
                                  ", Q = " + std::to_string(Q) + ")");
    return static_cast<std::int32_t>(product);
}

const float *FilterBank::filter(std::int32_t i) const noexcept {
    std::size_t row = static_cast<std::size_t>(i);
    if (!holds_all) row = static_cast<std::size_t>(std::lower_bound(held.begin(), held.end(), i) - held.begin());
    return psi.data() + row * stride;
}

std::size_t filter_stride(std::int32_t N) noexcept {
    return whole_lines(static_cast<std::size_t>(std::max<std::int32_t>(N, 0)));
}

FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N, const KernelSet &kernels) {
    return build(J, Q, N, nullptr, kernels, nullptr, nullptr);
}

FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N, const std::vector<std::int32_t> &wanted,
                             const KernelSet &kernels, InterruptCheck *check, CallArena *arena) {
    return build(J, Q, N, &wanted, kernels, check, arena);
}

std::size_t bank_arena_floats(std::size_t filters, std::int32_t N) noexcept {
    if (filters == 0 || N <= 0) return 0;
    const std::size_t stride = filter_stride(N);
    if (filters > AlignedFloats::max_size() / stride) return SIZE_MAX;
    return CallArena::room(filters * stride) + CallArena::room(static_cast<std::size_t>(N));
}

}  // namespace quorlen
