// The namespace of the kernel set being compiled.
//
// The shared kernel source is compiled once per vector width, each time with
// that width's flags. A unit names its set (QUORLEN_KERNEL_TARGET, e.g. avx2)
// before it includes the source, and all of the source lives in
// quorlen::kernels::<target>: every width's copy of a helper has a name of
// its own, so the linker can never take one width's copy for another's, nor
// for code that runs on any CPU.
#pragma once

#if !defined(QUORLEN_KERNEL_TARGET)
#error "name the kernel set (QUORLEN_KERNEL_TARGET) before including the kernel source"
#endif
