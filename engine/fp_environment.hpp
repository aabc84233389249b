// Runs the engine's arithmetic in the IEEE default floating-point mode.
//
// Fingerprints are defined under round-to-nearest with subnormals kept. A
// caller may have changed the rounding direction (fesetround), or a library
// built with -ffast-math may have switched on flush-to-zero and
// denormals-are-zero for the whole thread; either would change the bits of
// every result, the C library's expf, powf, sincosf and cabsf included. The
// guard saves the caller's environment, installs the default one, and puts
// the caller's back when it goes out of scope, on every exit path. The
// caller's exception flags come back as they were, so a call leaves no flag
// of its own behind.
#pragma once

#include <cfenv>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define QUORLEN_HAS_MXCSR 1
#endif

namespace quorlen {

class DefaultFloatingPointMode {
public:
    DefaultFloatingPointMode() noexcept {
        std::fegetenv(&saved_);
#ifdef QUORLEN_HAS_MXCSR
        saved_csr_ = _mm_getcsr();
#endif
        std::fesetenv(FE_DFL_ENV);
#ifdef QUORLEN_HAS_MXCSR
        // All exceptions masked, round to nearest, no flush-to-zero (bit 15)
        // and no denormals-are-zero (bit 6): the SSE unit's power-on state.
        _mm_setcsr(kDefaultCsr);
#endif
    }

    ~DefaultFloatingPointMode() {
        std::fesetenv(&saved_);
#ifdef QUORLEN_HAS_MXCSR
        _mm_setcsr(saved_csr_);
#endif
    }

    DefaultFloatingPointMode(const DefaultFloatingPointMode &) = delete;
    DefaultFloatingPointMode &operator=(const DefaultFloatingPointMode &) = delete;

#ifdef QUORLEN_HAS_MXCSR
    static constexpr unsigned int kDefaultCsr = 0x1f80;
#endif

private:
    std::fenv_t saved_;
#ifdef QUORLEN_HAS_MXCSR
    unsigned int saved_csr_ = 0;
#endif
};

}  // namespace quorlen
