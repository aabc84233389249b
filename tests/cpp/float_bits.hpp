// Helpers for comparing single-precision values bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline std::uint32_t bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float from_bits(std::uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Deterministic test data: a small xorshift generator, so that every run and
// every machine sees the same values.
struct TestRandom {
    std::uint64_t state;
    explicit TestRandom(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    }
    // Uniform in [-scale, scale).
    float uniform(float scale) { return (static_cast<float>(next() & 0xFFFFFF) / 16777216.0f * 2.0f - 1.0f) * scale; }
};
