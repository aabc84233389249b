#include "fft_plan.hpp"

#include <cmath>

#include "call_arena.hpp"
#include "complex_multiply.hpp"
#include "constants.hpp"
#include "libm.hpp"

namespace quorlen {

namespace {

// Power-of-two parts that start at the same offset within a 4 KiB page
// compete for the same cache sets, and a load whose address matches an
// earlier store's low 12 bits waits for it. Parts therefore sit 1024 floats
// (4 KiB) plus their own shift apart, so that each starts at a different
// offset, the twiddles half a page away from the buffers.
constexpr std::size_t kPageFloats = 1024;
constexpr std::size_t kShift[] = {0, 64, 128, 192, 512, 576, 640, 704};
constexpr int kParts = 8;

// Each part starts on a cache line (the shifts are whole lines, and so is
// the spacing of parts, a row shorter than a line included) when the
// storage does.
std::size_t part_spacing(std::size_t P) noexcept { return whole_lines(P) + kPageFloats; }

// multiply() without its recovery of infinities: the same four products and
// two sums, so the same bits wherever that recovery is not taken.
struct PlainProduct {
    Complex operator()(Complex x, Complex y) const noexcept {
        return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
    }
};

struct CarefulProduct {
    Complex operator()(Complex x, Complex y) const noexcept { return multiply(x, y); }
};

bool is_finite(Complex w) noexcept { return std::isfinite(w.re) && std::isfinite(w.im); }

// The twiddles of the stage with half length h at h … 2h - 1: (1, 0), then
// each the one before times the stage root, rounded after every product.
// Each chain is serial; the longest (h = P/2) is as long as all the others
// together, so it runs interleaved with them to overlap their latencies.
// Returns whether every chain's last product (the one after its last
// twiddle, computed and dropped) is finite.
template <class Product>
bool chains(float *re, float *im, std::size_t P, bool inverse, Product product) {
    if (P < 2) return true;
    bool finite = true;
    const std::size_t long_h = P / 2;
    const Complex long_root = stage_root(2 * long_h, inverse);
    Complex long_w{1.0f, 0.0f};
    std::size_t long_k = 0;
    for (std::size_t h = 1; h < long_h; h *= 2) {
        const Complex root = stage_root(2 * h, inverse);
        Complex w{1.0f, 0.0f};
        for (std::size_t k = 0; k < h; ++k, ++long_k) {
            re[h + k] = w.re;
            im[h + k] = w.im;
            w = product(w, root);
            re[long_h + long_k] = long_w.re;
            im[long_h + long_k] = long_w.im;
            long_w = product(long_w, long_root);
        }
        finite = finite && is_finite(w);
    }
    for (; long_k < long_h; ++long_k) {
        re[long_h + long_k] = long_w.re;
        im[long_h + long_k] = long_w.im;
        long_w = product(long_w, long_root);
    }
    return finite && is_finite(long_w);
}

// The same tables but for the longest chain's links from P/4 on, which are
// left to `rest`: chain P/4 runs beside the shorter ones (P/4 - 1 links in
// all) and beside the longest chain's first P/4 links, so that the plan
// waits for P/4 links instead of P/2. Needs P >= 4.
template <class Product>
bool chains_but_longest_tail(float *re, float *im, std::size_t P, bool inverse, Product product,
                             ChainInProgress &rest) {
    bool finite = true;
    const std::size_t long_h = P / 2, mid_h = P / 4;
    const Complex long_root = stage_root(2 * long_h, inverse), mid_root = stage_root(2 * mid_h, inverse);
    Complex long_w{1.0f, 0.0f}, mid_w{1.0f, 0.0f};
    std::size_t k_run = 0;
    const auto step_both = [&] {
        re[long_h + k_run] = long_w.re;
        im[long_h + k_run] = long_w.im;
        long_w = product(long_w, long_root);
        re[mid_h + k_run] = mid_w.re;
        im[mid_h + k_run] = mid_w.im;
        mid_w = product(mid_w, mid_root);
        ++k_run;
    };
    for (std::size_t h = 1; h < mid_h; h *= 2) {
        const Complex root = stage_root(2 * h, inverse);
        Complex w{1.0f, 0.0f};
        for (std::size_t k = 0; k < h; ++k) {
            re[h + k] = w.re;
            im[h + k] = w.im;
            w = product(w, root);
            step_both();
        }
        finite = finite && is_finite(w);
    }
    while (k_run < mid_h) step_both();
    rest.re = re + long_h;
    rest.im = im + long_h;
    rest.w_re = long_w.re;
    rest.w_im = long_w.im;
    rest.root_re = long_root.re;
    rest.root_im = long_root.im;
    rest.next = mid_h;
    rest.end = long_h;
    return finite && is_finite(mid_w) && is_finite(long_w);
}

// multiply()'s test for infinities to recover sits on every link of a
// chain and slows the longest chain, the one that bounds the plan's time,
// by about half. The chains are therefore formed without it, and formed
// again with it unless every chain ended finite. That proves the recovery
// was never taken: a product with a part that is infinite or NaN in one
// factor has such a part itself (x·0 is NaN for infinite x), so a chain
// that ends finite was finite at every link, and the recovery is taken only
// where both parts of a product are NaN.
void fill_chains(float *re, float *im, std::size_t P, bool inverse) {
    if (!chains(re, im, P, inverse, PlainProduct{})) chains(re, im, P, inverse, CarefulProduct{});
}

// The same with the longest chain's last P/4 links left to `rest`, where
// that keeps the bits: its links are the plain products, which are the
// careful ones for a chain that stays finite, and the longest chain of a
// row of at most kMostDeferred values stays finite from a finite root
// whose parts lie in [-1, 1] (each link's modulus is at most the one
// before times (1 + 2^-22), over at most 2048 links). Otherwise, or if a
// chain formed so far did not end finite, every chain is formed in full
// and `rest` is left with nothing to do.
constexpr std::size_t kMostDeferred = 4096;

void fill_chains_but_longest_tail(float *re, float *im, std::size_t P, bool inverse, ChainInProgress &rest) {
    rest = ChainInProgress{};
    const Complex root = stage_root(P, inverse);
    const bool bounded = is_finite(root) && std::fabs(root.re) <= 1.0f && std::fabs(root.im) <= 1.0f;
    if (P >= 4 && P <= kMostDeferred && bounded && chains_but_longest_tail(re, im, P, inverse, PlainProduct{}, rest))
        return;
    rest = ChainInProgress{};
    fill_chains(re, im, P, inverse);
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

Complex stage_root(std::size_t length, bool inverse) noexcept {
    const float theta = (inverse ? kTwoPi : -kTwoPi) / static_cast<float>(length);
    Complex r;
    libm::sincosf(theta, &r.im, &r.re);
    return r;
}

std::size_t FftPlan::arena_floats(std::size_t P) noexcept {
    return CallArena::room(std::size_t{kParts} * part_spacing(P));
}

FftPlan::FftPlan(std::size_t P, const KernelSet &kernels, CallArena *arena, LongestChain longest)
    : size_(P), kernels_(&kernels), own_inverse_(!roots_are_conjugate(P)),
      scale_(1.0f / std::sqrt(static_cast<float>(P))) {
    const int parts = own_inverse_ ? 8 : 6;
    storage_ = AlignedFloats(static_cast<std::size_t>(parts) * part_spacing(P), arena);
    if (longest == LongestChain::kWithFirstTransform && !own_inverse_ && kernels.width >= kFewestLanesChained)
        fill_chains_but_longest_tail(part(4), part(5), P, false, pending_);
    else fill_chains(part(4), part(5), P, false);
    if (own_inverse_) fill_chains(part(6), part(7), P, true);
}

float *FftPlan::part(int index) noexcept {
    return storage_.data() + static_cast<std::size_t>(index) * part_spacing(size_) + kShift[index];
}

const float *FftPlan::part(int index) const noexcept {
    return storage_.data() + static_cast<std::size_t>(index) * part_spacing(size_) + kShift[index];
}

TransformTables FftPlan::tables_as_they_are(bool inverse, const Epilogue &epilogue) const noexcept {
    const bool stored = inverse && own_inverse_;
    return {size_, part(stored ? 6 : 4), part(stored ? 7 : 5), inverse && !stored, scale_, epilogue};
}

TransformTables FftPlan::tables(bool inverse, const Epilogue &epilogue) const noexcept {
    if (!pending_.done()) pending_.finish();
    return tables_as_they_are(inverse, epilogue);
}

void FftPlan::transform(ConstSplitComplex from, SplitComplex to, bool inverse, const WorkReport &report,
                        const Epilogue &epilogue) const {
    TransformTables t = tables_as_they_are(inverse, epilogue);
    if (!pending_.done()) t.chain = &pending_;
    kernels_->transform(t, from, to, report);
}

static_assert(sizeof(kShift) / sizeof(kShift[0]) == kParts, "one shift per part");

}  // namespace quorlen
