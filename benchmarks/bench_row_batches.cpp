// Time the rows loop (not a test): rows one by one against each kernel set's
// batches of W rows side by side, per padded length, in nanoseconds per
// sample and layer; where the batches stop paying is where the engine's
// threshold belongs (engine/row_batch.hpp).
//
//   cmake -S . -B build/bench -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_row_batches
//   taskset -c 1 build/bench/benchmarks/bench_row_batches [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cascade.hpp"
#include "fft_plan.hpp"
#include "filter_source.hpp"
#include "kernels/dispatch.hpp"
#include "row_batch.hpp"

using namespace quorlen;

namespace {

constexpr std::int32_t kDepth = 2;
constexpr std::size_t kSamples = std::size_t{1} << 20;

struct Workload {
    std::int32_t rows;
    std::int32_t N;
    std::vector<float> input, output;
};

// The best of `repeats` calls, in nanoseconds per sample and layer.
double best_ns(Workload &w, FftPlan &plan, FilterSource &filters, const KernelSet *batched, int repeats) {
    double best = std::numeric_limits<double>::infinity();
    InterruptCheck check;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        cascade_rows(w.input.data(), w.output.data(), w.rows, w.N, plan, batched, filters, check);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / (static_cast<double>(w.rows) * w.N * kDepth));
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 7;
    std::vector<const KernelSet *> sets;
    for (const KernelSet *set : supported_kernel_sets())
        if (set->batch.rows > 0) sets.push_back(set);
    std::printf("%8s %8s %10s", "N", "rows", "rows ns");
    for (const KernelSet *set : sets) std::printf(" %10s", (std::string(set->name) + " ns").c_str());
    std::printf("   (J = 8, Q = 12, depth %d; the engine batches with %s below P = %zu)\n", kDepth,
                kernels_for_any_length().name, kernels_for_any_length().batch_below);
    for (std::size_t N = 1; N <= 16384; N *= 2) {
        Workload w;
        w.N = static_cast<std::int32_t>(N);
        w.rows = static_cast<std::int32_t>(std::max<std::size_t>(kSamples / N, 64));
        w.input.resize(static_cast<std::size_t>(w.rows) * N);
        w.output.resize(w.input.size());
        for (std::size_t i = 0; i < w.input.size(); ++i)
            w.input[i] = static_cast<float>((i * 2654435761u) % 1000) / 100.0f - 5.0f;
        InterruptCheck check;
        FilterSource filters(8, 12, w.N, kDepth, std::numeric_limits<std::size_t>::max(), kernels_for_any_length(),
                             check);
        FftPlan plan(N, kernels_for_length(N));
        std::printf("%8zu %8d %10.2f", N, w.rows, best_ns(w, plan, filters, nullptr, repeats));
        for (const KernelSet *set : sets) std::printf(" %10.2f", best_ns(w, plan, filters, set, repeats));
        std::printf("\n");
    }
}
