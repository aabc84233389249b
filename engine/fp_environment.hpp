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

//
// On x86-64 the engine's arithmetic, the C library's float functions
// included, runs on the SSE unit alone, so where the x87 unit's control word
// is already the default one its environment is neither saved nor set: the
// library's calls to do that (which store and reload the whole x87
// environment) cost a short call more than a hundredth of its time, and the
// x87 flags stay as the caller left them either way.
class DefaultFloatingPointMode {
public:
    DefaultFloatingPointMode() noexcept {
#ifdef QUORLEN_HAS_MXCSR
        saved_csr_ = _mm_getcsr();
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        unsigned short control = 0;
        __asm__ volatile("fnstcw %0" : "=m"(control));
        whole_environment_ = control != kDefaultX87Control;
#endif
#endif
        if (whole_environment_) {
            std::fegetenv(&saved_);
            std::fesetenv(FE_DFL_ENV);
        }
#ifdef QUORLEN_HAS_MXCSR
        // All exceptions masked, round to nearest, no flush-to-zero (bit 15)
        // and no denormals-are-zero (bit 6): the SSE unit's power-on state.
        _mm_setcsr(kDefaultCsr);
#endif
    }

    ~DefaultFloatingPointMode() {
        if (whole_environment_) std::fesetenv(&saved_);
#ifdef QUORLEN_HAS_MXCSR
        _mm_setcsr(saved_csr_);
#endif
    }

    DefaultFloatingPointMode(const DefaultFloatingPointMode &) = delete;
    DefaultFloatingPointMode &operator=(const DefaultFloatingPointMode &) = delete;

#ifdef QUORLEN_HAS_MXCSR
    static constexpr unsigned int kDefaultCsr = 0x1f80;
    // Every exception masked, double-extended precision, round to nearest.
    static constexpr unsigned short kDefaultX87Control = 0x037f;
#endif

private:
    bool whole_environment_ = true;
    std::fenv_t saved_{};
#ifdef QUORLEN_HAS_MXCSR
    unsigned int saved_csr_ = 0;
#endif
};

}  // namespace quorlen
