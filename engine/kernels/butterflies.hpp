// The butterflies of every pass, W at a time: the general one and the one
// whose twiddle is (1, ±0).
//
// Bits: every butterfly forms t = hi × w as (a·c − b·d, a·d + b·c), each
// product rounded on its own, then hi' = u − t and lo' = u + t, exactly as
// the plain transform does; the order in which the butterflies of a stage
// run does not change any result, since they share no operand.
#pragma once

#include <cstddef>

#include "complex_multiply.hpp"
#include "pass.hpp"
#include "target.hpp"
#include "vec.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L, class Mode>
struct Butterflies {
    using F = Vec<L>;
    using M = typename L::M;
    static constexpr std::size_t W = L::width;
    static constexpr bool Careful = Mode::kCareful;
    // The twiddle's imaginary part comes as the plan holds it where a
    // conjugated one's products are folded in (see PassMode).
    static constexpr bool kFold = kFoldsConjugate<L, Mode>;

    static void recover(F &t_re, F &t_im, F a, F b, F c, F d) noexcept {
        alignas(64) float tr[W], ti[W], av[W], bv[W], cv[W], dv[W];
        t_re.store(tr);
        t_im.store(ti);
        a.store(av);
        b.store(bv);
        c.store(cv);
        d.store(dv);
        for (std::size_t l = 0; l < W; ++l) {
            const Complex z = multiply_with_recovery({av[l], bv[l]}, {cv[l], dv[l]});
            tr[l] = z.re;
            ti[l] = z.im;
        }
        t_re = F::load(tr);
        t_im = F::load(ti);
    }

    // The butterfly whose twiddle is (1, ±0), the first of every block:
    // a·1 is a and b·1 is b exactly, so only the products with ±0 remain,
    // and only where the signs of zeros matter (see pass.hpp).
    [[gnu::always_inline]] static inline void unit_butterfly(F &lo_re, F &lo_im, F &hi_re, F &hi_im, F d,
                                                             M &suspect) noexcept {
        if (Careful) {
            butterfly(lo_re, lo_im, hi_re, hi_im, F::all(1.0f), d, suspect);
            return;
        }
        const F a = hi_re, b = hi_im;
        F t_re = a, t_im = b;
        if constexpr (Mode::kZeroSignsMatter && kFold) {
            t_re = a + b * d;
            t_im = b - a * d;
        } else if constexpr (Mode::kZeroSignsMatter) {
            t_re = a - b * d;
            t_im = a * d + b;
        }
        hi_re = lo_re - t_re;
        hi_im = lo_im - t_im;
        lo_re = lo_re + t_re;
        lo_im = lo_im + t_im;
    }

    [[gnu::always_inline]] static inline void butterfly(F &lo_re, F &lo_im, F &hi_re, F &hi_im, F c, F d,
                                                        M &) noexcept {
        const F a = hi_re, b = hi_im;
        const F ac = a * c, bd = b * d, ad = a * d, bc = b * c;
        F t_re = ac - bd, t_im = ad + bc;
        if constexpr (kFold) {
            t_re = ac + bd;
            t_im = bc - ad;
        }
        if (Careful) {
            // Recovery changes a product only when something in it is
            // infinite; a NaN product of finite operands stays NaN.
            const unsigned both = L::both_nan_lanes(t_re.raw, t_im.raw);
            if (both != 0) {
                const unsigned infinite =
                    L::infinite_lanes(a.raw, b.raw, c.raw, d.raw) | L::infinite_lanes(ac.raw, bd.raw, ad.raw, bc.raw);
                if ((both & infinite) != 0) recover(t_re, t_im, a, b, c, d);
            }
        }
        hi_re = lo_re - t_re;
        hi_im = lo_im - t_im;
        lo_re = lo_re + t_re;
        lo_im = lo_im + t_im;
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
