// A transform plan for one padded length, made once per fingerprint call and
// released with it: the exact twiddle chain of every stage (the same repeated
// products the plain transform forms, so the results are its bits), and the
// kernel set picked for this CPU and length. Nothing of it outlives the call.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels.hpp"

namespace quorlen {

class FftPlan {
public:
    // P must be a power of two. Allocates at most 8·P bytes of twiddles
    // (twice that only where the library's sine is not odd).
    FftPlan(std::size_t P, const KernelSet &kernels);

    std::size_t size() const noexcept { return size_; }
    const KernelSet &kernels() const noexcept { return *kernels_; }

    // The scaled transform of `from` into `to`; the two must not overlap,
    // and `from` is left unchanged.
    void transform(ConstSplitComplex from, SplitComplex to, bool inverse, const WorkReport &report) const;

private:
    std::size_t size_;
    const KernelSet *kernels_;
    std::vector<float> forward_re_, forward_im_;
    std::vector<float> inverse_re_, inverse_im_;  // empty when the conjugates serve
    float scale_;
};

// Two split buffers of P values each: a row's values and the transform's
// destination, reused by every row and layer of a call.
class SplitWorkspace {
public:
    explicit SplitWorkspace(std::size_t P) : parts_(4 * P, 0.0f), size_(P) {}
    SplitComplex buffer(int which) noexcept {
        float *base = parts_.data() + 2 * size_ * static_cast<std::size_t>(which);
        return {base, base + size_};
    }
    std::size_t size() const noexcept { return size_; }

private:
    std::vector<float> parts_;
    std::size_t size_;
};

}  // namespace quorlen
