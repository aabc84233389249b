// The C math library's single-precision functions, reached under names the
// compiler does not know as built-ins.
//
// Fingerprints must agree bit for bit with the platform's libm. A compiler
// may evaluate a recognised call such as expf(constant) at build time with
// its own correctly rounded result, or rewrite powf(2, x) as exp2f(x); both
// can differ from the library in the last bit. Binding our own names to the
// library's symbols keeps every call a real call into libm.
#pragma once

namespace quorlen::libm {

extern "C" {
float expf(float x) noexcept __asm__("expf");
float powf(float x, float y) noexcept __asm__("powf");
void sincosf(float x, float *sin_out, float *cos_out) noexcept __asm__("sincosf");
float cabsf(__complex__ float z) noexcept __asm__("cabsf");
}

#if defined(__GLIBC__)
// glibc's expf returns +0 for every argument at or below this one (the next
// float up gives 2^-149), in each of the variants it picks by CPU. Elsewhere
// nothing is assumed about where the library's expf reaches zero.
inline constexpr bool kExpfZeroBoundKnown = true;
inline constexpr float kExpfZeroBound = -0x1.9fe36ap+6f;
#else
inline constexpr bool kExpfZeroBoundKnown = false;
inline constexpr float kExpfZeroBound = -__builtin_inff();
#endif

// cabsf of (re, im). Out of line, in a unit built for the baseline CPU, so
// that the kernel units may call it: no vector unit holds a copy of it.
float complex_abs(float re, float im) noexcept;

}  // namespace quorlen::libm
