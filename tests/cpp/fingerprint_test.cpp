#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "config_records.hpp"
#include "fingerprint.hpp"

// The checks that need no sample data come before any is read.
TEST(Fingerprint, RefusesExtentsBeyond32BitsBeforeReadingData) {
    const std::ptrdiff_t too_long[] = {std::ptrdiff_t{1} << 31};
    const std::ptrdiff_t too_many_rows[] = {std::ptrdiff_t{3} << 31, 4};
    const std::ptrdiff_t strides[] = {0, 0};
    WSTConfigWrapper config{8, 12, 2};
    bool allocated = false;
    const auto allocate = [&]() -> float * { allocated = true; return nullptr; };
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
