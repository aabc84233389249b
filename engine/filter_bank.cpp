#include "filter_bank.hpp"

#include <algorithm>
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

void fill_filter(float *gains, const std::vector<float> &omega, float centre, float scale, const KernelSet &kernels,
                 InterruptCheck *check) {
    float largest = 0.0f;
    for (std::size_t begin = 0; begin < omega.size(); begin += kCheckSlice) {
        const std::size_t end = std::min(omega.size(), begin + kCheckSlice);
        const float slice_largest = gaussians(kernels, gains, omega.data(), begin, end, centre, scale);
        if (slice_largest > largest) largest = slice_largest;
        if (check) check->add(kUnitsPerGain * (end - begin));
    }
    // Filters whose powers overflowed hold only zeros or NaNs; they stay unscaled.
    if (largest > kThreshold) {
        kernels.gains.scale(gains, omega.size(), kPeak / largest);
    }
}

// `wanted` lists the filters to compute, or is null for all of them.
FilterBank build(std::int32_t J, std::int32_t Q, std::int32_t N, const std::vector<std::int32_t> *wanted,
                 const KernelSet &kernels, InterruptCheck *check) {
    FilterBank bank;
    bank.num_filters = filter_count(J, Q);
    bank.bins = N;
    if (bank.num_filters < 0) throw std::length_error("vector::_M_fill_insert");
    bank.holds_all = wanted == nullptr;
    if (wanted != nullptr) bank.held = *wanted;

    const std::size_t filters = wanted ? wanted->size() : static_cast<std::size_t>(bank.num_filters);
    const std::size_t bins = static_cast<std::size_t>(N);
    if (bins != 0 && filters > bank.psi.max_size() / bins) throw std::bad_alloc();
    bank.psi.assign(filters * bins, 0.0f);

    // With N = 0 there are no gains to compute.
    if (filters > 0 && bins > 0) {
        const std::vector<float> omega = bin_frequencies(N, kernels);
        for (std::size_t row = 0; row < filters; ++row) {
            const std::int32_t i = wanted ? (*wanted)[row] : static_cast<std::int32_t>(row);
            compute_filter(bank.psi.data() + row * bins, i, Q, omega, kernels, check);
        }
    }
    bank.peak = kPeak;
    return bank;
}

}  // namespace

std::vector<float> bin_frequencies(std::int32_t N, const KernelSet &kernels) {
    std::vector<float> omega(static_cast<std::size_t>(N));
    kernels.gains.bin_grid(omega.data(), N);
    return omega;
}

// The centre and width come from two powers of 2, then every bin's Gaussian
// gain, then one scaling of the largest gain to the peak.
void compute_filter(float *gains, std::int32_t i, std::int32_t Q, const std::vector<float> &omega,
                    const KernelSet &kernels, InterruptCheck *check) {
    const float t = static_cast<float>(i) / static_cast<float>(Q);
    const float centre = libm::powf(2.0f, -t) * kPi;
    const float scale = libm::powf(2.0f, t) * kWidthFactor;
    fill_filter(gains, omega, centre, scale, kernels, check);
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
    return psi.data() + row * static_cast<std::size_t>(bins);
}

FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N, const KernelSet &kernels) {
    return build(J, Q, N, nullptr, kernels, nullptr);
}

FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N, const std::vector<std::int32_t> &wanted,
                             const KernelSet &kernels, InterruptCheck *check) {
    return build(J, Q, N, &wanted, kernels, check);
}

}  // namespace quorlen
