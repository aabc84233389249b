// cpu_fft: the plain in-place radix-2 complex FFT of a ComplexBuffer, scaled
// by 1/sqrt(n) in both directions, so that the inverse undoes the forward
// transform. It is the oracle every kernel set is checked against, so it is
// written as the arithmetic reads, scalar, one butterfly at a time.
#pragma once

#include "complex_buffer.hpp"

// Throws std::runtime_error("cpu_fft: length must be a power of 2") when the
// buffer's length is 0 or not a power of two, before touching any value.
void cpu_fft(ComplexBuffer &buffer, bool inverse);
