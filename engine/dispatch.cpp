#include "dispatch.hpp"

#include <limits>

namespace quorlen {

std::vector<const KernelSet *> supported_kernel_sets() {
    std::vector<const KernelSet *> sets{&kScalarKernels};
#if defined(QUORLEN_X86_KERNELS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) sets.push_back(&kSse2Kernels);
    if (__builtin_cpu_supports("avx2")) sets.push_back(&kAvx2Kernels);
    if (__builtin_cpu_supports("avx512f")) sets.push_back(&kAvx512Kernels);
#endif
    return sets;
}

const KernelSet &kernels_for_length(std::size_t P) {
    const KernelSet *chosen = &kScalarKernels;
#if defined(QUORLEN_X86_KERNELS)
    __builtin_cpu_init();
    if (P >= kSse2Kernels.min_length && __builtin_cpu_supports("sse2")) chosen = &kSse2Kernels;
    if (P >= kAvx2Kernels.min_length && __builtin_cpu_supports("avx2")) chosen = &kAvx2Kernels;
    // The AVX-512 set is built and, wherever the CPU has AVX-512F, checked by
    // the exactness tests (supported_kernel_sets lists it), but it has not yet
    // passed them on such a CPU: until it has, calls do not pick it.
#else
    (void)P;
#endif
    return *chosen;
}

const KernelSet &kernels_for_any_length() { return kernels_for_length(std::numeric_limits<std::size_t>::max()); }

}  // namespace quorlen
