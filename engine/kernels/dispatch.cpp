#include "dispatch.hpp"

#include <limits>

namespace quorlen {

namespace {

struct Candidate {
    const KernelSet *set;
    bool (*runs_here)();  // whether this CPU has what the set's unit was built for
    bool dispatched;      // whether calls pick it; the tests and benchmarks run every set this CPU runs
};

// Every kernel set, narrowest first.
const Candidate kCandidates[] = {
    {&kScalarKernels, [] { return true; }, true},
#if defined(QUORLEN_X86_KERNELS)
    {&kSse2Kernels, [] { return __builtin_cpu_supports("sse2") != 0; }, true},
    {&kAvx2Kernels, [] { return __builtin_cpu_supports("avx2") != 0; }, true},
    // Passed the C++ and Python exactness suites on a CPU with AVX-512F, byte
    // for byte the AVX2 set's outputs; the tests keep running every set the
    // CPU has, so a CPU with it checks it again on every run.
    {&kAvx512Kernels, [] { return __builtin_cpu_supports("avx512f") != 0; }, true},
#endif
};

struct Supported {
    std::vector<const KernelSet *> all;         // every set this CPU runs, narrowest first
    std::vector<const KernelSet *> dispatched;  // those that calls pick
};

// The CPU is asked once per process.
const Supported &supported() {
    static const Supported sets = [] {
        Supported found;
#if defined(QUORLEN_X86_KERNELS)
        __builtin_cpu_init();
#endif
        for (const Candidate &c : kCandidates) {
            if (!c.runs_here()) continue;
            found.all.push_back(c.set);
            if (c.dispatched) found.dispatched.push_back(c.set);
        }
        return found;
    }();
    return sets;
}

}  // namespace

std::vector<const KernelSet *> supported_kernel_sets() { return supported().all; }

const KernelSet &kernels_for_length(std::size_t P) {
    const KernelSet *chosen = &kScalarKernels;
    for (const KernelSet *set : supported().dispatched)
        if (P >= set->min_length) chosen = set;
    return *chosen;
}

const KernelSet &kernels_for_any_length() { return kernels_for_length(std::numeric_limits<std::size_t>::max()); }

const KernelSet *kernels_for_batches(std::size_t P) {
    const KernelSet &widest = kernels_for_any_length();
    return widest.batch.rows > 1 && P < widest.batch_below ? &widest : nullptr;
}

}  // namespace quorlen
