// Every kernel set's exponentials against the C library's expf, bit for bit:
// every argument the filter gains can produce, then the ones they cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "float_bits.hpp"
#include "kernels/dispatch.hpp"
#include "libm.hpp"

namespace {

using quorlen::KernelSet;

constexpr std::uint32_t kMinusZero = 0x80000000u;
constexpr std::uint32_t kZeroBound = 0xc2cff1b5u;  // -0x1.9fe36ap+6: expf is +0 from here down

// Under the sanitizers every call runs many times slower; there the sweep
// takes every 7th argument (odd, so that each still lands in every lane
// position of every width).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint32_t kSweepStride = 7;
#else
constexpr std::uint32_t kSweepStride = 1;
#endif

std::string hex(std::uint32_t b) {
    std::ostringstream text;
    text << "0x" << std::hex << b;
    return text.str();
}

// The first value whose bits differ from the library's, or "" if none does.
std::string first_difference(const KernelSet &set, const std::vector<float> &arguments,
                             const std::vector<float> &expected) {
    std::vector<float> values = arguments;
    set.exponentials(values.data(), values.size());
    if (std::memcmp(values.data(), expected.data(), values.size() * sizeof(float)) == 0) return "";
    for (std::size_t k = 0; k < values.size(); ++k)
        if (bits(values[k]) != bits(expected[k]))
            return std::string(set.name) + ": expf(" + hex(bits(arguments[k])) + ") gave " + hex(bits(values[k])) +
                   ", the library " + hex(bits(expected[k])) + " (position " + std::to_string(k) + " of " +
                   std::to_string(values.size()) + ")";
    return "";
}

std::vector<float> library_expf(const std::vector<float> &arguments) {
    std::vector<float> out(arguments.size());
    for (std::size_t k = 0; k < arguments.size(); ++k) out[k] = quorlen::libm::expf(arguments[k]);
    return out;
}

// The bit patterns first … last (every stride-th), in batches, each batch
// through every set; returns the first difference found.
std::string sweep(std::uint32_t first, std::uint32_t last, std::uint32_t stride) {
    constexpr std::uint64_t kBatch = std::uint64_t{1} << 16;
    const std::vector<const KernelSet *> sets = quorlen::supported_kernel_sets();
    std::vector<float> arguments;
    for (std::uint64_t b = first; b <= last;) {
        arguments.clear();
        for (; b <= last && arguments.size() < kBatch; b += stride)
            arguments.push_back(from_bits(static_cast<std::uint32_t>(b)));
        const std::vector<float> expected = library_expf(arguments);
        for (const KernelSet *set : sets) {
            const std::string difference = first_difference(*set, arguments, expected);
            if (!difference.empty()) return difference;
        }
    }
    return "";
}

}  // namespace

// -0 down to the zero bound: every exponent d·(-0.5·d) of a finite d above
// the bound, about 1.1·10^9 floats, on as many threads as the machine offers
// (at most eight), each sweeping its own share of the range.
TEST(Exponentials, EveryArgumentFromMinusZeroToTheZeroBound) {
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const std::uint32_t span = kZeroBound - kMinusZero + 1;
    const std::uint32_t share = (span / threads + kSweepStride) / kSweepStride * kSweepStride;
    std::vector<std::string> differences(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t first = kMinusZero + std::uint64_t{share} * t;
        if (first > kZeroBound) break;
        const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(first + share - 1, kZeroBound));
        workers.emplace_back([&differences, t, first, last] {
            differences[t] = sweep(static_cast<std::uint32_t>(first), last, kSweepStride);
        });
    }
    for (std::thread &worker : workers) worker.join();
    for (const std::string &difference : differences) EXPECT_EQ(difference, "");
}

// The arguments the gains never produce, which take the library or give +0
// without it, each in every lane position among ordinary ones.
TEST(Exponentials, ArgumentsOutsideTheGainsRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::uint32_t> patterns = {
        0x7fc00000u,
        0xffc00000u,
        0x7fc12345u,
        0xffd00001u,  // quiet NaNs, both signs, with payloads
        0x7f800001u,
        0xff800001u,
        0x7fa00000u,               // signalling NaNs
        bits(inf),
        bits(-inf),
        0x00000000u,
        0x00000001u,
        0x007fffffu,
        0x00800000u,  // +0, positive subnormals, the least normal
        bits(1e-30f),
        bits(0.5f),
        bits(1.0f),
        bits(88.72283f),
        bits(88.722839f),
        bits(89.0f),
        bits(1e30f),
        bits(std::numeric_limits<float>::max()),
        kZeroBound,
        kZeroBound + 1,
        bits(-104.0f),
        bits(-1000.0f),
        bits(-std::numeric_limits<float>::max()),
        kZeroBound - 1,                                      // the float above the bound (its expf is 2^-149)
    };
    std::vector<float> arguments;
    for (const std::uint32_t p : patterns)
        for (int position = 0; position < 16; ++position) {
            for (int k = 0; k < 16; ++k) arguments.push_back(k == position ? from_bits(p) : -0.25f * k);
        }
    const std::vector<float> expected = library_expf(arguments);
    for (const KernelSet *set : quorlen::supported_kernel_sets())
        EXPECT_EQ(first_difference(*set, arguments, expected), "");
}

// Random bit patterns over the whole range between arguments of the gains'
// range, so that lanes of every kind share vectors; then every length from
// 0 to 40 at every offset from an aligned start, since the last values of a
// call fill only part of a vector, and lengths around the pieces of 512
// values the kernels work in.
TEST(Exponentials, MixedLanesAndEveryShortLength) {
    TestRandom random(5);
    std::vector<float> mixed(1 << 20);
    for (std::size_t k = 0; k < mixed.size(); ++k)
        mixed[k] = k % 3 == 0 ? from_bits(random.next()) : -std::abs(random.uniform(104.0f));
    const std::vector<float> expected = library_expf(mixed);
    for (const KernelSet *set : quorlen::supported_kernel_sets())
        EXPECT_EQ(first_difference(*set, mixed, expected), "");

    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (std::size_t n : {511, 512, 513, 1023, 1025, 1531}) lengths.push_back(n);
    for (const KernelSet *set : quorlen::supported_kernel_sets())
        for (std::size_t offset = 0; offset < 16; ++offset)
            for (const std::size_t n : lengths) {
                std::vector<float> buffer(offset + n + 16, 7.0f);
                for (std::size_t k = 0; k < n; ++k) buffer[offset + k] = -0.37f * static_cast<float>(k % 281);
                std::vector<float> want = buffer;
                for (std::size_t k = 0; k < n; ++k) want[offset + k] = quorlen::libm::expf(buffer[offset + k]);
                set->exponentials(buffer.data() + offset, n);
                ASSERT_EQ(std::memcmp(buffer.data(), want.data(), buffer.size() * sizeof(float)), 0)
                    << set->name << ": " << n << " values from offset " << offset;
            }
}
