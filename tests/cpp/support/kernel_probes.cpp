/*
 * Finds a kernel set's probe table by comparing name strings, so each table's name must equal its
 * set's name exactly.
 */
#include "kernel_probes.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

extern const KernelProbes kScalarProbes;
#if defined(QUORLEN_X86_KERNELS)
extern const KernelProbes kSse2Probes;
extern const KernelProbes kAvx2Probes;
extern const KernelProbes kAvx512Probes;
#endif

const KernelProbes &probes_of(const quorlen::KernelSet &set) {
    const KernelProbes *all[] = {
        &kScalarProbes,
#if defined(QUORLEN_X86_KERNELS)
        &kSse2Probes,
        &kAvx2Probes,
        &kAvx512Probes,
#endif
    };
    for (const KernelProbes *probes : all)
        if (std::strcmp(probes->name, set.name) == 0) return *probes;
    // An unmatched name throws rather than falling back to another table, whose lanes and flags
    // would differ.
    throw std::logic_error(std::string("no probes for the ") + set.name + " kernel set");
}
