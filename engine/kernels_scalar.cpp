// The scalar kernel set, for any CPU; also the home of the out-of-line
// product with recovery, since this unit is built for the baseline CPU.
#include "simd/lanes_scalar.hpp"
#include "simd/kernel_body.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kScalarKernels = Kernels<simd_scalar::Lanes>::set("scalar");

Complex multiply_with_recovery(Complex x, Complex y) noexcept { return multiply(x, y); }
}  // namespace quorlen
