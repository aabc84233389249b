// Builds the scalar probe table, the one listed even without QUORLEN_X86_KERNELS.
#define QUORLEN_KERNEL_TARGET scalar
#include "kernel_probes_body.hpp"
#include "kernels/lanes_scalar.hpp"

extern constexpr KernelProbes kScalarProbes =
    quorlen::kernels::scalar::Probes<quorlen::kernels::scalar::Lanes>::table("scalar");
