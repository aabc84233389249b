// The scalar kernel set, for any CPU; also the home of the out-of-line
// product with recovery, since this unit is built for the baseline CPU.
#define QUORLEN_KERNEL_TARGET scalar
#include "complex_multiply.hpp"
#include "kernel_set.hpp"
#include "set_names.hpp"
#include "lanes_scalar.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kScalarKernels =
    kernels::scalar::Kernels<kernels::scalar::Lanes>::set(kernel_set_names::kScalar);

Complex multiply_with_recovery(Complex x, Complex y) noexcept { return multiply(x, y); }

}  // namespace quorlen
