// The plain transform's buffer: P single-precision complex values stored as
// interleaved (real, imaginary) pairs, zero-filled on creation.
#pragma once

#include <cstddef>
#include <vector>

struct ComplexBuffer {
    std::vector<float> values;  // 2·size() floats: re0, im0, re1, im1, ...

    explicit ComplexBuffer(std::size_t count) : values(2 * count, 0.0f) {}

    std::size_t size() const noexcept { return values.size() / 2; }
    float *data() noexcept { return values.data(); }
    const float *data() const noexcept { return values.data(); }
    float &re(std::size_t k) noexcept { return values[2 * k]; }
    float &im(std::size_t k) noexcept { return values[2 * k + 1]; }
};
