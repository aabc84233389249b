// W floats as one value with arithmetic operators, over a lane trait L (see
// lanes_*.hpp), so that the kernels read as the arithmetic they do:
// a * c - b * d is L::sub(L::mul(a, c), L::mul(b, d)), every operation
// rounded on its own (the engine is never built to contract them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "target.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L>
struct Vec {
    using Raw = typename L::F;
    static constexpr std::size_t width = L::width;

    Raw raw;

    [[gnu::always_inline]] static inline Vec load(const float *p) noexcept { return {L::load(p)}; }
    // x in every lane.
    [[gnu::always_inline]] static inline Vec all(float x) noexcept { return {L::set1(x)}; }
    // j, j + 1, …, j + W - 1 as floats.
    [[gnu::always_inline]] static inline Vec indices(std::int32_t j) noexcept { return {L::indices(j)}; }
    [[gnu::always_inline]] inline void store(float *p) const noexcept { L::store(p, raw); }
    // A store past the caches (p aligned to the vector): for lines that
    // nothing reads again soon, which are then not read before being written.
    [[gnu::always_inline]] inline void stream(float *p) const noexcept { L::stream(p, raw); }
};

template <class L>
[[gnu::always_inline]] inline Vec<L> operator+(Vec<L> a, Vec<L> b) noexcept {
    return {L::add(a.raw, b.raw)};
}

template <class L>
[[gnu::always_inline]] inline Vec<L> operator-(Vec<L> a, Vec<L> b) noexcept {
    return {L::sub(a.raw, b.raw)};
}

template <class L>
[[gnu::always_inline]] inline Vec<L> operator*(Vec<L> a, Vec<L> b) noexcept {
    return {L::mul(a.raw, b.raw)};
}

template <class L>
[[gnu::always_inline]] inline Vec<L> operator/(Vec<L> a, Vec<L> b) noexcept {
    return {L::div(a.raw, b.raw)};
}

// a > b ? a : b, lane by lane (b where either is NaN).
template <class L>
[[gnu::always_inline]] inline Vec<L> keep_greater(Vec<L> a, Vec<L> b) noexcept {
    return {L::keep_greater(a.raw, b.raw)};
}

// a > b ? x : y, lane by lane.
template <class L>
[[gnu::always_inline]] inline Vec<L> select_greater(Vec<L> a, Vec<L> b, Vec<L> x, Vec<L> y) noexcept {
    return {L::select_greater(a.raw, b.raw, x.raw, y.raw)};
}

// The sign flipped, also of zeros and NaNs: not 0 - x.
template <class L>
[[gnu::always_inline]] inline Vec<L> operator-(Vec<L> x) noexcept {
    return {L::negate(x.raw)};
}

// W vectors taken as a W×W matrix, transposed in place. A Vec holds its
// lanes' vector and nothing else, so an array of them is an array of the
// trait's vectors.
template <class L>
[[gnu::always_inline]] inline void transpose(Vec<L> *rows) noexcept {
    static_assert(sizeof(Vec<L>) == sizeof(typename L::F), "a Vec is its vector alone");
    L::transpose(reinterpret_cast<typename L::F *>(rows));
}

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
