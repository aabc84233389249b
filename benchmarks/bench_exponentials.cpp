// Time the filter gains' exponentials (not a test): each kernel set's
// `exponentials` against a loop of the C library's expf, per value, on
// arguments spread over the gains' range and on the exponents of real
// filters (where about half lie below the zero bound).
//
//   cmake -S . -B build/bench -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_exponentials
//   taskset -c 7 build/bench/benchmarks/bench_exponentials [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "constants.hpp"
#include "kernels/dispatch.hpp"
#include "libm.hpp"

namespace {

constexpr std::size_t kValues = std::size_t{1} << 16;

// The median over `repeats` runs of one pass over a fresh copy of the
// arguments, in nanoseconds per value.
template <class Pass>
double median_ns_per_value(const std::vector<float> &arguments, int repeats, Pass pass) {
    std::vector<float> values(arguments.size());
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        std::memcpy(values.data(), arguments.data(), arguments.size() * sizeof(float));
        const auto start = std::chrono::steady_clock::now();
        pass(values.data(), values.size());
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(stop - start).count() / values.size());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// The exponents d·(-0.5·d) of a filter of N bins with the given scale,
// centred on bin N/4: the arithmetic the filter bank does.
std::vector<float> filter_exponents(float scale) {
    std::vector<float> e(kValues);
    for (std::size_t j = 0; j < kValues; ++j) {
        const float omega = (static_cast<float>(j) * quorlen::kTwoPi) / static_cast<float>(kValues);
        const float d = (omega - 1.5707964f) * scale;
        e[j] = d * (-0.5f * d);
    }
    return e;
}

void report(const char *workload, const std::vector<float> &arguments, int repeats) {
    const double library = median_ns_per_value(arguments, repeats, [](float *v, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) v[k] = quorlen::libm::expf(v[k]);
    });
    // What the filter bank did before its kernels: the call skipped at and
    // below the bound, where the library gives +0.
    const double skipping = median_ns_per_value(arguments, repeats, [](float *v, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) v[k] = v[k] <= -0x1.9fe36ap+6f ? 0.0f : quorlen::libm::expf(v[k]);
    });
    std::printf("%-34s expf loop %6.3f ns, skipping below the bound %6.3f ns", workload, library, skipping);
    for (const quorlen::KernelSet *set : quorlen::supported_kernel_sets()) {
        const double t = median_ns_per_value(arguments, repeats, set->exponentials);
        std::printf(", %s %6.3f ns", set->name, t);
    }
    std::printf("  (per value)\n");
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 201;
    std::printf("kernel set of the filter bank: %s\n", quorlen::kernels_for_any_length().name);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> spread(-0x1.9fe36ap+6f, 0.0f);
    std::vector<float> uniform(kValues);
    for (float &x : uniform) x = spread(random);
    report("uniform in (bound, 0]", uniform, repeats);
    report("filter, scale 0.8 (all above bound)", filter_exponents(0.8f), repeats);
    report("filter, scale 12.8", filter_exponents(12.8f), repeats);
    return 0;
}
