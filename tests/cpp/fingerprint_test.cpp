#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "config_records.hpp"
#include "fingerprint.hpp"
#include "float_bits.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// The engine under test.
using namespace quorlen;

// The checks that need no sample data come before any is read.
TEST(Fingerprint, RefusesExtentsBeyond32BitsBeforeReadingData) {
    const std::ptrdiff_t too_long[] = {std::ptrdiff_t{1} << 31};
    const std::ptrdiff_t too_many_rows[] = {std::ptrdiff_t{3} << 31, 4};
    const std::ptrdiff_t strides[] = {0, 0};
    WSTConfigWrapper config{8, 12, 2};
    bool allocated = false;
    const auto allocate = [&]() -> float * {
        allocated = true;
        return nullptr;
    };
    EXPECT_THROW(fingerprint({nullptr, 1, too_long, strides}, config, allocate), std::length_error);
    EXPECT_THROW(fingerprint({nullptr, 2, too_many_rows, strides}, config, allocate), std::length_error);
    EXPECT_FALSE(allocated);
    EXPECT_EQ(config.l1_norm_psi, 0.0f);
}

// A failed output allocation leaves the configuration as it was and, run
// under a leak checker, shows the bank and the copy are released.
TEST(Fingerprint, FailedOutputAllocationChangesNothing) {
    std::vector<float> samples(64, 1.0f);
    const std::ptrdiff_t shape[] = {8, 4};
    const std::ptrdiff_t strided[] = {8 * sizeof(float), 2 * sizeof(float)};  // not contiguous: copied
    WSTConfigWrapper config{2, 2, 1};
    config.l1_norm_psi = 5.0f;
    const auto fail = []() -> float * { throw std::bad_alloc(); };
    EXPECT_THROW(fingerprint({samples.data(), 2, shape, strided}, config, fail), std::bad_alloc);
    EXPECT_EQ(config.l1_norm_psi, 5.0f);
}

namespace {

struct CallResult {
    std::vector<float> output;
    int callbacks = 0;
};

// One call over `rows` x `N` samples (or a 1-D signal when rows < 0), with a
// callback that counts how often the engine offered to stop.
CallResult run(const std::vector<float> &samples, std::ptrdiff_t rows, std::ptrdiff_t N, WSTConfigWrapper config,
               const std::function<void(int)> &on_callback = {}) {
    CallResult result;
    const std::ptrdiff_t shape2[] = {rows, N}, shape1[] = {N};
    const std::ptrdiff_t strides2[] = {static_cast<std::ptrdiff_t>(N * sizeof(float)), sizeof(float)};
    const SignalView view = rows < 0 ? SignalView{samples.data(), 1, shape1, strides2 + 1}
                                     : SignalView{samples.data(), 2, shape2, strides2};
    const std::size_t count = static_cast<std::size_t>(rows < 0 ? 1 : rows) * static_cast<std::size_t>(N);
    result.output.assign(count, -1.0f);
    fingerprint(
        view, config, [&]() { return result.output.data(); },
        [&]() {
            ++result.callbacks;
            if (on_callback) on_callback(result.callbacks);
        });
    return result;
}

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    TestRandom random(seed);
    std::vector<float> v(n);
    for (float &x : v) x = random.uniform(4.0f);
    return v;
}

}  // namespace

// An output without elements needs no row to be transformed, however many
// rows or layers the call names; the configuration is still written.
TEST(Fingerprint, EmptyOutputsTransformNothing) {
    const std::vector<float> none;
    WSTConfigWrapper config{8, 12, 1};
    EXPECT_EQ(run(none, 2147483647, 0, config).callbacks, 0);
    config.depth = 2147483647;
    EXPECT_EQ(run(none, -1, 0, config).callbacks, 0);
    EXPECT_EQ(run(none, 0, 4096, config).callbacks, 0);
}

// With no layer each row comes back bit for bit, whatever it holds.
TEST(Fingerprint, NoLayersCopiesEachRowBitForBit) {
    const std::vector<float> samples = {-0.0f,
                                        -3.5f,
                                        std::numeric_limits<float>::infinity(),
                                        from_bits(0x7fc12345u),
                                        std::numeric_limits<float>::denorm_min(),
                                        1.0f};
    for (const std::int32_t depth : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        const CallResult got = run(samples, 2, 3, {2, 2, depth});
        for (std::size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(bits(got.output[i]), bits(samples[i])) << "depth " << depth << ", value " << i;
    }
}

// An empty row with an empty bank reads no gain, however many layers.
TEST(Fingerprint, EmptyRowWithAnEmptyBankReadsNoGain) {
    const std::vector<float> none;
    EXPECT_TRUE(run(none, -1, 0, {0, 4, 3}).output.empty());
    EXPECT_TRUE(run(none, 4, 0, {0, 4, 3}).output.empty());
}

// A long call offers to stop again and again, and what the callback throws
// ends the call: nothing is returned and the caller's mode comes back.
TEST(Fingerprint, LongCallsCanBeStoppedByTheCallback) {
    const std::vector<float> samples = noise(64, 3);
    WSTConfigWrapper config{4, 4, 1 << 20};
    struct Stop {};
    std::fesetround(FE_UPWARD);
    EXPECT_THROW(run(samples, 4, 16, config,
                     [](int calls) {
                         if (calls == 3) throw Stop{};
                     }),
                 Stop);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    std::fesetround(FE_TONEAREST);

    config.depth = 3;
    EXPECT_GT(run(noise(std::size_t{1} << 20, 4), -1, std::ptrdiff_t{1} << 20, config).callbacks, 10);
}

// Short rows that run side by side in batches, one call or many per layer,
// can be stopped as well, within their first layers.
TEST(Fingerprint, BatchesOfShortRowsCanBeStopped) {
    struct Stop {};
    for (const std::ptrdiff_t N : {1, 5, 16, 100, 1000}) {
        const std::ptrdiff_t rows = 64;
        WSTConfigWrapper config{4, 4, 1 << 30};
        int calls = 0;
        EXPECT_THROW(run(noise(static_cast<std::size_t>(rows * N), 6), rows, N, config,
                         [&](int count) {
                             calls = count;
                             if (count == 3) throw Stop{};
                         }),
                     Stop)
            << "N " << N;
        EXPECT_EQ(calls, 3);
    }
}

namespace {

std::vector<std::uint32_t> output_bits(const CallResult &r) {
    std::vector<std::uint32_t> out;
    for (const float x : r.output) out.push_back(bits(x));
    return out;
}

#if defined(__x86_64__)
unsigned int csr() { return _mm_getcsr(); }
void set_csr(unsigned int value) { _mm_setcsr(value); }
#endif

}  // namespace

// Results do not depend on the caller's rounding direction or on
// flush-to-zero, and the caller finds its own mode again afterwards.
TEST(Fingerprint, RunsInTheDefaultFloatingPointMode) {
    std::vector<float> samples = noise(3 * 40, 5);
    for (std::size_t i = 0; i < 40; ++i) samples[i] = from_bits(0x00000100u + static_cast<std::uint32_t>(i));
    const WSTConfigWrapper config{3, 2, 2};
    const std::vector<std::uint32_t> expected = output_bits(run(samples, 3, 40, config));
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        std::fesetround(mode);
        const CallResult got = run(samples, 3, 40, config);
        EXPECT_EQ(std::fegetround(), mode);
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(output_bits(got), expected) << "rounding mode " << mode;
    }
#if defined(__x86_64__)
    const unsigned int saved = csr();
    set_csr(saved | 0x8040u);  // flush-to-zero and denormals-are-zero
    const CallResult got = run(samples, 3, 40, config);
    const unsigned int after = csr();
    set_csr(saved);
    EXPECT_EQ(after & 0x8040u, 0x8040u);
    EXPECT_EQ(output_bits(got), expected);
#endif
}

// Every NaN a computed row writes is the canonical quiet NaN; a row that no
// layer touches keeps its NaNs as they came.
TEST(Fingerprint, ComputedNaNsAreCanonical) {
    const std::vector<float> samples = {from_bits(0x7fc00000u),
                                        from_bits(0xffc00000u),
                                        from_bits(0x7f800001u),
                                        from_bits(0xffc12345u),
                                        1.0f,
                                        -2.0f,
                                        0.5f,
                                        3.0f};
    for (const std::int32_t depth : {1, 2, 3}) {
        const CallResult got = run(samples, 2, 4, {2, 2, depth});
        int nans = 0;
        for (const float x : got.output)
            if (std::isnan(x)) {
                ++nans;
                EXPECT_EQ(bits(x), 0x7fc00000u) << "depth " << depth;
            }
        EXPECT_GE(nans, 4) << "depth " << depth;
    }
    const CallResult copied = run(samples, 2, 4, {2, 2, 0});
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(bits(copied.output[i]), bits(samples[i]));
}

// A view at an odd byte offset is read through a byte-wise copy.
TEST(Fingerprint, MisalignedViewsReadLikeAlignedOnes) {
    const std::vector<float> samples = noise(24, 6);
    std::vector<unsigned char> bytes(samples.size() * sizeof(float) + 1);
    std::memcpy(bytes.data() + 1, samples.data(), samples.size() * sizeof(float));
    const std::ptrdiff_t shape[] = {3, 8}, strides[] = {8 * sizeof(float), sizeof(float)};
    WSTConfigWrapper config{2, 3, 2};
    std::vector<float> out(24);
    fingerprint({bytes.data() + 1, 2, shape, strides}, config, [&]() { return out.data(); });
    const CallResult aligned = run(samples, 3, 8, config);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bits(out[i]), bits(aligned.output[i])) << i;
}
