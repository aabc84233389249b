/*
 * Takes a complex modulus through the library's cabsf.
 */
#include "libm.hpp"

namespace quorlen::libm {

float complex_abs(float re, float im) noexcept {
    __complex__ float z;
    // Parts are assigned singly; multiplying an infinite im by i gives NaN.
    __real__ z = re;
    __imag__ z = im;
    return cabsf(z);
}

}  // namespace quorlen::libm
