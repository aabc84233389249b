#define QUORLEN_KERNEL_TARGET avx512
#include "kernel_probes_body.hpp"
#include "kernels/lanes_avx512.hpp"

// A constexpr object has internal linkage by default; extern lets kernel_probes.cpp link to it.
extern constexpr KernelProbes kAvx512Probes =
    quorlen::kernels::avx512::Probes<quorlen::kernels::avx512::Lanes>::table("avx512");
