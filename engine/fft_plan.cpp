#include "fft_plan.hpp"

#include <cmath>

#include "complex_multiply.hpp"
#include "libm.hpp"

namespace quorlen {

namespace {

constexpr float kTwoPi = 6.2831855f;

Complex stage_root(std::size_t length, bool inverse) noexcept {
    const float theta = (inverse ? kTwoPi : -kTwoPi) / static_cast<float>(length);
    Complex r;
    libm::sincosf(theta, &r.im, &r.re);
    return r;
}

// The twiddles of the stage with half length h at h … 2h - 1: (1, 0), then
// each the one before times the stage root, rounded after every product.
void fill_chains(std::vector<float> &re, std::vector<float> &im, std::size_t P, bool inverse) {
    re.assign(P, 0.0f);
    im.assign(P, 0.0f);
    for (std::size_t h = 1; h < P; h *= 2) {
        const Complex root = stage_root(2 * h, inverse);
        Complex w{1.0f, 0.0f};
        for (std::size_t k = 0; k < h; ++k) {
            re[h + k] = w.re;
            im[h + k] = w.im;
            w = multiply(w, root);
        }
    }
}

// Conjugating both factors of a finite product conjugates it exactly, so the
// inverse chains are the forward ones conjugated wherever each inverse root
// is the conjugate of the forward one.
bool roots_are_conjugate(std::size_t P) noexcept {
    for (std::size_t L = 4; L <= P; L *= 2) {
        const Complex f = stage_root(L, false), i = stage_root(L, true);
        if (!(f.re == i.re && f.im == -i.im)) return false;
    }
    return true;
}

}  // namespace

FftPlan::FftPlan(std::size_t P, const KernelSet &kernels)
    : size_(P), kernels_(&kernels), scale_(1.0f / std::sqrt(static_cast<float>(P))) {
    fill_chains(forward_re_, forward_im_, P, false);
    if (!roots_are_conjugate(P)) fill_chains(inverse_re_, inverse_im_, P, true);
}

void FftPlan::transform(ConstSplitComplex from, SplitComplex to, bool inverse, const WorkReport &report) const {
    const bool own_inverse = inverse && !inverse_re_.empty();
    const TransformTables tables{size_,
                                 own_inverse ? inverse_re_.data() : forward_re_.data(),
                                 own_inverse ? inverse_im_.data() : forward_im_.data(),
                                 inverse && !own_inverse, scale_};
    kernels_->transform(tables, from, to, report);
}

}  // namespace quorlen
