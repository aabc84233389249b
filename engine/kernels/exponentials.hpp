// glibc's expf over an array, W lanes at a time, to the bit.
//
// The library rounds a double-precision approximation of e^x to single
// precision once; its documented relative error before that rounding is
// 1.69·2^-34 (0.502 ulp after it). Here e^x is computed in double precision
// to within 2^-44.9, and a lane is settled when every double within a
// relative 2^-32 of that value rounds to the same float: the library's
// intermediate lies in that window, so its result is that float. Near a
// rounding boundary (about one lane in 150) the window holds two floats and
// the lane calls the library itself, as do NaNs, positive arguments and
// anything else outside the range the approximation is written for.
// Rounding is monotone, so the same test covers subnormal and zero results.
//
// Included by kernel_set.hpp: compiled once per vector width with that
// width's flags, never with FMA, every product rounded before its sum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "libm.hpp"
#include "target.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

// W lanes as GCC and Clang vector extensions: each operation rounds in every
// lane exactly as the scalar operation would.
template <std::size_t W>
struct ExpLanes {
    typedef float Floats __attribute__((vector_size(4 * W)));
    typedef std::int32_t Flags __attribute__((vector_size(4 * W)));  // -1 where true
    typedef double Doubles __attribute__((vector_size(8 * W)));
    typedef std::uint64_t Words __attribute__((vector_size(8 * W)));
};

template <std::size_t W>
struct Exponentials {
    using Floats = typename ExpLanes<W>::Floats;
    using Flags = typename ExpLanes<W>::Flags;
    using Doubles = typename ExpLanes<W>::Doubles;
    using Words = typename ExpLanes<W>::Words;

#if defined(__GLIBC__)
    // expf is +0 from this argument down.
    static constexpr float kZeroBound = libm::kExpfZeroBound;

    // t = x·log2 e rounds once: at most 2^-45.3 from the exact product for
    // |t| <= 150, so 2^t is within 2^-45.8 of e^x (relative).
    static constexpr double kLog2e = 0x1.71547652b82fep+0;
    // n = round(t) by the 1.5·2^52 shift, exact for |t| < 2^51; t - n is
    // then exact as well (for n != 0 the two lie within a factor of two).
    static constexpr double kShift = 0x1.8p+52;
    // The window around the approximation that the library's intermediate
    // lies in: 2^21 units in the last place of a double either side, a
    // relative 2^-32 to 2^-31, more than twice the library's error plus this
    // one's.
    static constexpr std::uint64_t kWindow = std::uint64_t{1} << 21;

    static constexpr unsigned kAllLanes = (1u << W) - 1;

    // Bit l set where lane l is flagged: one instruction where the unit has
    // it, since the test runs for every vector.
    [[gnu::always_inline]] static inline unsigned lanes_of(Flags f) noexcept {
#if defined(__AVX512F__)
        if constexpr (sizeof f == 64) return _mm512_test_epi32_mask((__m512i)f, (__m512i)f);
#endif
#if defined(__AVX__)
        if constexpr (sizeof f == 32) return static_cast<unsigned>(_mm256_movemask_ps((__m256)f));
#endif
#if defined(__SSE2__)
        if constexpr (sizeof f == 16) return static_cast<unsigned>(_mm_movemask_ps((__m128)f));
#endif
        std::int32_t lanes[W];
        std::memcpy(lanes, &f, sizeof f);
        unsigned set = 0;
        for (std::size_t l = 0; l < W; ++l) set |= (lanes[l] != 0 ? 1u : 0u) << l;
        return set;
    }

    // x clamped to [kZeroBound, 0], a NaN to kZeroBound: the unit's maximum
    // and minimum give their second operand when the first is NaN.
    [[gnu::always_inline]] static inline Floats inside_range(Floats x) noexcept {
#if defined(__AVX512F__)
        if constexpr (sizeof x == 64)
            return (Floats)_mm512_min_ps(_mm512_max_ps((__m512)x, _mm512_set1_ps(kZeroBound)), _mm512_setzero_ps());
#endif
#if defined(__AVX__)
        if constexpr (sizeof x == 32)
            return (Floats)_mm256_min_ps(_mm256_max_ps((__m256)x, _mm256_set1_ps(kZeroBound)), _mm256_setzero_ps());
#endif
#if defined(__SSE2__)
        if constexpr (sizeof x == 16)
            return (Floats)_mm_min_ps(_mm_max_ps((__m128)x, _mm_set1_ps(kZeroBound)), _mm_setzero_ps());
#endif
        const Floats above = x > kZeroBound ? x : kZeroBound;
        return above < 0.0f ? above : 0.0f;
    }

    // A float for each lane, and the lanes where it may not be the library's.
    struct Rounded {
        Floats value;
        Flags undecided;
    };

    // e^x for x in [kZeroBound, 0], rounded to single precision. All of the
    // double-precision work is in this one function, since a double vector
    // may be wider than the registers of the unit it is compiled for.
    [[gnu::always_inline]] static inline Rounded exp_near(Floats x) noexcept {
        const Doubles t = __builtin_convertvector(x, Doubles) * kLog2e;
        const Doubles shifted = t + kShift;
        const Doubles f = t - (shifted - kShift);  // |f| <= 1/2
        // 2^f by its minimax polynomial of degree 9 (relative error 2^-46.1
        // with these coefficients), in Estrin's scheme: pairs, then pairs of
        // pairs, a short chain of dependent operations.
        const Doubles f2 = f * f;
        const Doubles f4 = f2 * f2;
        const Doubles c01 = f * 0x1.62e42fefa3752p-1 + 0x1.0000000000039p+0;
        const Doubles c23 = f * 0x1.c6b08d70d2000p-5 + 0x1.ebfbdff81570dp-3;
        const Doubles c45 = f * 0x1.5d87fd90124b0p-10 + 0x1.3b2ab72a109a1p-7;
        const Doubles c67 = f * 0x1.ffce2460271c6p-17 + 0x1.43088fca984a8p-13;
        const Doubles c89 = f * 0x1.b3f4221a9fc3cp-24 + 0x1.63edf1071ab98p-20;
        const Doubles c03 = c23 * f2 + c01;
        const Doubles c47 = c67 * f2 + c45;
        const Doubles p = (c89 * f4 + c47) * f4 + c03;
        // y = p·2^n by adding n to p's exponent field (p is near 1 and n >=
        // -150, so y stays a normal double). The low bits of `shifted` hold
        // n, and the shift drops every bit above them.
        Words n_bits, bits;
        std::memcpy(&n_bits, &shifted, sizeof n_bits);
        std::memcpy(&bits, &p, sizeof bits);
        bits += n_bits << 52;
        // The window's ends: positive doubles are ordered as their bits.
        const Words low_bits = bits - kWindow, high_bits = bits + kWindow;
        Doubles low, high;
        std::memcpy(&low, &low_bits, sizeof low);
        std::memcpy(&high, &high_bits, sizeof high);
        // Where both ends round alike, so does every double between them.
        const Floats below = __builtin_convertvector(low, Floats);
        const Floats above = __builtin_convertvector(high, Floats);
        return {below, below != above};
    }

    // Vectors taken together: their chains of dependent operations are
    // independent, so the core overlaps them.
    static constexpr std::size_t kGroup = 2;
    static constexpr std::size_t kGroupValues = kGroup * W;
    static_assert(kGroupValues <= 32, "a group's lanes must fit one 32-bit mask");

    // The gains of one group from its arguments; returns the lanes (bit
    // i·W + l for lane l of vector i) whose value must come from the library.
    [[gnu::always_inline]] static inline std::uint32_t group(const float *arguments, float *out) noexcept {
        Floats x[kGroup];
        Flags all_zero = ~Flags{};
        for (std::size_t i = 0; i < kGroup; ++i) {
            std::memcpy(&x[i], arguments + i * W, sizeof x[i]);
            all_zero &= x[i] <= kZeroBound;
        }
        // Far from a filter's centre whole runs of bins lie below the bound.
        if (lanes_of(all_zero) == kAllLanes) {
            const Floats zeros = {};
            for (std::size_t i = 0; i < kGroup; ++i) std::memcpy(out + i * W, &zeros, sizeof zeros);
            return 0;
        }
        std::uint32_t undecided = 0;
        for (std::size_t i = 0; i < kGroup; ++i) {
            // Lanes outside the range compute at its nearer end (a NaN at the
            // lower one), so that every lane's arithmetic stays finite. At
            // the lower end that is the library's +0, its value for every
            // argument below as well; NaNs and positive arguments take the
            // library.
            const Rounded e = exp_near(inside_range(x[i]));
            std::memcpy(out + i * W, &e.value, sizeof e.value);
            undecided |= std::uint32_t{lanes_of(e.undecided | ~(x[i] <= 0.0f))} << (i * W);
        }
        return undecided;
    }

    // The values are taken in pieces that fit the first-level cache with a
    // copy of their arguments. The rare lanes that need the library are
    // noted, without a branch, while the piece runs, and called after it,
    // so that the vector loop has neither calls nor unpredictable branches.
    static constexpr std::size_t kPiece = 512;
    static constexpr std::size_t kPieceGroups = kPiece / kGroupValues;
    static_assert(kPiece % kGroupValues == 0, "a piece holds whole groups");

    static void piece(float *values, std::size_t n) noexcept {
        float arguments[kPiece];
        std::memcpy(arguments, values, n * sizeof(float));
        // The last group's missing lanes compute e^0, unused.
        const std::size_t groups = (n + kGroupValues - 1) / kGroupValues;
        std::memset(arguments + n, 0, (groups * kGroupValues - n) * sizeof(float));
        std::uint32_t at[kPieceGroups], lanes[kPieceGroups];
        std::size_t pending = 0;
        const std::size_t full = n / kGroupValues;
        for (std::size_t g = 0; g < full; ++g) {
            const std::uint32_t undecided = group(arguments + g * kGroupValues, values + g * kGroupValues);
            at[pending] = static_cast<std::uint32_t>(g * kGroupValues);
            lanes[pending] = undecided;
            pending += undecided != 0;
        }
        if (full < groups) {
            float out[kGroupValues];
            const std::uint32_t undecided = group(arguments + full * kGroupValues, out);
            std::memcpy(values + full * kGroupValues, out, (n - full * kGroupValues) * sizeof(float));
            at[pending] = static_cast<std::uint32_t>(full * kGroupValues);
            lanes[pending] = undecided & ((std::uint32_t{1} << (n - full * kGroupValues)) - 1);
            pending += lanes[pending] != 0;
        }
        for (std::size_t p = 0; p < pending; ++p)
            for (std::uint32_t m = lanes[p]; m != 0; m &= m - 1) {
                const std::size_t k = at[p] + static_cast<std::size_t>(__builtin_ctz(m));
                values[k] = libm::expf(arguments[k]);
            }
    }

    static void run(float *values, std::size_t n) noexcept {
        if constexpr (W == 1) {
            // One lane of double-precision arithmetic costs more than the
            // library's call; the set for any CPU calls it, except where
            // it is known to give +0.
            for (std::size_t k = 0; k < n; ++k) values[k] = values[k] <= kZeroBound ? 0.0f : libm::expf(values[k]);
        } else {
            for (std::size_t begin = 0; begin < n; begin += kPiece) piece(values + begin, std::min(kPiece, n - begin));
        }
    }
#else
    // Elsewhere nothing is known about the library's intermediate: every
    // value takes the library.
    static void run(float *values, std::size_t n) noexcept {
        for (std::size_t k = 0; k < n; ++k) values[k] = libm::expf(values[k]);
    }
#endif
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
