// Builds the SSE2 probe table in its own namespace, apart from other widths' instantiations.
#define QUORLEN_KERNEL_TARGET sse2
#include "kernel_probes_body.hpp"
#include "kernels/lanes_sse2.hpp"

extern constexpr KernelProbes kSse2Probes =
    quorlen::kernels::sse2::Probes<quorlen::kernels::sse2::Sse2Lanes>::table("sse2");
