// quorlen._build_facts: what this build of the engine holds and what it
// picks on the machine it runs on, for `quorlen --version`. A module of its
// own beside _quorlen_core, whose surface stays as it is; it links the same
// engine library and asks the engine's own dispatch, so that the answer is
// the rule the fingerprints follow, not a copy of it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "kernels/dispatch.hpp"
#include "kernels/kernels.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace py = pybind11;

namespace {

std::vector<std::string> compiled_kernel_sets() {
    std::vector<std::string> names{quorlen::kScalarKernels.name};
#if defined(QUORLEN_X86_KERNELS)
    for (const quorlen::KernelSet *set : {&quorlen::kSse2Kernels, &quorlen::kAvx2Kernels, &quorlen::kAvx512Kernels})
        names.emplace_back(set->name);
#endif
    return names;
}

std::vector<std::string> runnable_kernel_sets() {
    std::vector<std::string> names;
    for (const quorlen::KernelSet *set : quorlen::supported_kernel_sets()) names.emplace_back(set->name);
    return names;
}

py::dict facts() {
    py::dict out;
    out["compiled"] = compiled_kernel_sets();
    out["runnable"] = runnable_kernel_sets();
    out["dispatched"] = std::string(quorlen::kernels_for_any_length().name);
#if defined(__GLIBC__)
    out["libc"] = "glibc";
    out["libc_built"] = std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
    out["libc_running"] = std::string(gnu_get_libc_version());
#else
    out["libc"] = "not glibc";
    out["libc_built"] = py::none();
    out["libc_running"] = py::none();
#endif
    return out;
}

}  // namespace

PYBIND11_MODULE(_build_facts, m, py::mod_gil_not_used()) {
    m.doc() = "Build facts of the engine linked into _quorlen_core, for quorlen --version";
    m.def("facts", &facts,
          "The kernel sets compiled, those this CPU can run, the one it dispatches for long rows, "
          "and the C library (built against, running)");
}
