// Builds the AVX2 probe table; the macro must precede the include, whose namespace it names.
#define QUORLEN_KERNEL_TARGET avx2
#include "kernel_probes_body.hpp"
#include "kernels/lanes_avx2.hpp"

extern constexpr KernelProbes kAvx2Probes =
    quorlen::kernels::avx2::Probes<quorlen::kernels::avx2::Avx2Lanes>::table("avx2");
