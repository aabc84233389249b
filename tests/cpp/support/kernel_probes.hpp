// Each kernel set's gain and modulus kernels on their own, outside a
// transform, so that the tests can hold them against the plain operations
// and the C library value by value. The engine runs the same code only as a
// transform's epilogue.
#pragma once

#include <cstddef>

#include "kernels/kernels.hpp"

struct KernelProbes {
    const char *name;
    // Bins below N times their gain, bins N … P - 1 times a zero gain.
    void (*apply_gains)(quorlen::SplitComplex values, const float *gains, std::size_t N, std::size_t P);
    // Each of the P values becomes (|z|, 0).
    void (*take_modulus)(quorlen::SplitComplex values, std::size_t P);
    // out[k] = |z_k| for k < N, every NaN among them the quiet NaN 0x7fc00000.
    void (*write_modulus)(quorlen::ConstSplitComplex values, float *out, std::size_t N);
};

// The probes built with the same lanes and flags as `set`.
const KernelProbes &probes_of(const quorlen::KernelSet &set);
