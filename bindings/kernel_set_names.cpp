// The kernel sets as quorlen._build_facts holds them: each with its name and
// nothing else. The module is built from the engine's own dispatch
// (engine/kernels/dispatch.cpp: which sets exist, which this CPU runs, which
// calls pick), and that needs nothing of a set but its address and name.
// Linking the real sets would bring every kernel's code along, megabytes to
// report a few words. The two definitions never meet in one binary.
#include "kernels/kernels.hpp"
#include "kernels/set_names.hpp"

namespace quorlen {

namespace {

constexpr KernelSet named(const char *name) {
    KernelSet set{};
    set.name = name;
    return set;
}

}  // namespace

extern constexpr KernelSet kScalarKernels = named(kernel_set_names::kScalar);
#if defined(QUORLEN_X86_KERNELS)
extern constexpr KernelSet kSse2Kernels = named(kernel_set_names::kSse2);
extern constexpr KernelSet kAvx2Kernels = named(kernel_set_names::kAvx2);
extern constexpr KernelSet kAvx512Kernels = named(kernel_set_names::kAvx512);
#endif

}  // namespace quorlen
