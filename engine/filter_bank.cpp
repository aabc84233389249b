#include "filter_bank.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "dispatch.hpp"
#include "interrupt_check.hpp"
#include "libm.hpp"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kWidthFactor = 0.8f;
constexpr float kExponentFactor = -0.5f;
constexpr float kThreshold = 1e-12f;
constexpr float kPeak = 0.98f;

// A long filter reports its work in slices, so that a caller can stop it.
constexpr std::size_t kCheckSlice = std::size_t{1} << 16;
// A gain costs about as much as a few passes over a complex value (the
// count need only be rough).
constexpr std::uint64_t kUnitsPerGain = 8;

// Four lanes of plain single-precision arithmetic (GCC and Clang vector
// extensions: each lane rounds exactly as the scalar operation would).
typedef float Lanes4 __attribute__((vector_size(16)));

Lanes4 load4(const float *p) {
    Lanes4 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void store4(float *p, Lanes4 x) { std::memcpy(p, &x, sizeof x); }

// The exponent d·(-0.5·d), d = (ω - centre)·scale, of four bins.
Lanes4 exponents(const float *omega, float centre, float scale) {
    const Lanes4 d = (load4(omega) - centre) * scale;
    return d * (kExponentFactor * d);
}

float exponent(float omega, float centre, float scale) {
    const float d = (omega - centre) * scale;
    return d * (kExponentFactor * d);
}

// Bins are taken in pieces this short, so that a piece's exponents are
// still in the first-level cache when they become gains and when the
// largest of those is sought.
constexpr std::size_t kPiece = 2048;

// The largest of the n values (0 if none is larger; a NaN never wins). The
// lanes keep four running maxima; which lane saw a value does not change
// the largest.
float largest_of(const float *values, std::size_t n) {
    Lanes4 top = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const Lanes4 g = load4(values + j);
        top = g > top ? g : top;
    }
    float largest = 0.0f;
    for (int l = 0; l < 4; ++l)
        if (top[l] > largest) largest = top[l];
    for (; j < n; ++j)
        if (values[j] > largest) largest = values[j];
    return largest;
}

// The gains of bins begin … end - 1; returns the largest (0 if none is
// larger; a NaN gain never wins). The exponents come first, four at a time,
// into the gains themselves; then the kernels make each its gain in place.
float gaussians(const quorlen::KernelSet &kernels, float *gains, const float *omega, std::size_t begin,
                std::size_t end, float centre, float scale) {
    float largest = 0.0f;
    for (std::size_t piece = begin; piece < end; piece += kPiece) {
        const std::size_t stop = std::min(end, piece + kPiece);
        std::size_t j = piece;
        for (; j + 4 <= stop; j += 4) store4(gains + j, exponents(omega + j, centre, scale));
        for (; j < stop; ++j) gains[j] = exponent(omega[j], centre, scale);
        kernels.exponentials(gains + piece, stop - piece);
        const float piece_largest = largest_of(gains + piece, stop - piece);
        if (piece_largest > largest) largest = piece_largest;
    }
    return largest;
}

void fill_filter(float *gains, const std::vector<float> &omega, float centre, float scale, InterruptCheck *check) {
    const quorlen::KernelSet &kernels = quorlen::kernels_for_any_length();
    float largest = 0.0f;
    for (std::size_t begin = 0; begin < omega.size(); begin += kCheckSlice) {
        const std::size_t end = std::min(omega.size(), begin + kCheckSlice);
        const float slice_largest = gaussians(kernels, gains, omega.data(), begin, end, centre, scale);
        if (slice_largest > largest) largest = slice_largest;
        if (check) check->add(kUnitsPerGain * (end - begin));
    }
    // Filters whose powers overflowed hold only zeros or NaNs; they stay unscaled.
    if (largest > kThreshold) {
        const float k = kPeak / largest;
        std::size_t j = 0;
        for (; j + 4 <= omega.size(); j += 4) store4(gains + j, load4(gains + j) * k);
        for (; j < omega.size(); ++j) gains[j] = gains[j] * k;
    }
}

// `wanted` lists the filters to compute, or is null for all of them.
FilterBank build(std::int32_t J, std::int32_t Q, std::int32_t N, const std::vector<std::int32_t> *wanted,
                 InterruptCheck *check) {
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
        const std::vector<float> omega = bin_frequencies(N);
        for (std::size_t row = 0; row < filters; ++row) {
            const std::int32_t i = wanted ? (*wanted)[row] : static_cast<std::int32_t>(row);
            compute_filter(bank.psi.data() + row * bins, i, Q, omega, check);
        }
    }
    bank.peak = kPeak;
    return bank;
}

}  // namespace

std::vector<float> bin_frequencies(std::int32_t N) {
    std::vector<float> omega(static_cast<std::size_t>(N));
    const float n = static_cast<float>(N);
    typedef std::int32_t Ints4 __attribute__((vector_size(16)));
    std::int32_t j = 0;
    for (; j + 4 <= N; j += 4) {
        const Ints4 index = {j, j + 1, j + 2, j + 3};
        const Lanes4 w = (__builtin_convertvector(index, Lanes4) * kTwoPi) / n;
        const Lanes4 folded = w - kTwoPi;
        store4(omega.data() + j, w > kPi ? folded : w);
    }
    for (; j < N; ++j) {
        float w = (static_cast<float>(j) * kTwoPi) / n;
        if (w > kPi) w = w - kTwoPi;
        omega[static_cast<std::size_t>(j)] = w;
    }
    return omega;
}

// The centre and width come from two powers of 2, then every bin's Gaussian
// gain, then one scaling of the largest gain to the peak.
void compute_filter(float *gains, std::int32_t i, std::int32_t Q, const std::vector<float> &omega,
                    InterruptCheck *check) {
    const float t = static_cast<float>(i) / static_cast<float>(Q);
    const float centre = quorlen::libm::powf(2.0f, -t) * kPi;
    const float scale = quorlen::libm::powf(2.0f, t) * kWidthFactor;
    fill_filter(gains, omega, centre, scale, check);
}

std::int32_t filter_count(std::int32_t J, std::int32_t Q) {
    const std::int64_t product = static_cast<std::int64_t>(J) * Q;
    if (product > std::numeric_limits<std::int32_t>::max() ||
        product < std::numeric_limits<std::int32_t>::min())
        throw std::overflow_error("J*Q = " + std::to_string(product) +
                                  " does not fit in a 32-bit signed integer (J = " +
                                  std::to_string(J) + ", Q = " + std::to_string(Q) + ")");
    return static_cast<std::int32_t>(product);
}

const float *FilterBank::filter(std::int32_t i) const noexcept {
    std::size_t row = static_cast<std::size_t>(i);
    if (!holds_all) row = static_cast<std::size_t>(std::lower_bound(held.begin(), held.end(), i) - held.begin());
    return psi.data() + row * static_cast<std::size_t>(bins);
}

FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N) {
    return build(J, Q, N, nullptr, nullptr);
}

FilterBank build_filter_bank(std::int32_t J, std::int32_t Q, std::int32_t N,
                             const std::vector<std::int32_t> &wanted, InterruptCheck *check) {
    return build(J, Q, N, &wanted, check);
}
