// Time whole fingerprint() calls from C++ (not a test), as a caller that
// makes nothing in advance sees them: every call makes its filters, its plan
// and its buffers, and gives them back when it returns. For comparing two
// builds of the engine taking turns; the output block is the caller's and is
// reused, so that only the engine's own memory is timed. Prints the best and
// the median call in microseconds, the page faults per call, and a digest of
// the outputs' bytes, which two builds that keep the bits share.
//
//   cmake -S . -B build/bench -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_calls
//   taskset -c 1 build/bench/benchmarks/bench_calls ROWS N [CALLS [DEPTH]]
//
// The input is standard-normal-like noise from a fixed seed; J = 8, Q = 12.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fingerprint.hpp"

using namespace quorlen;

namespace {

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROWS N [CALLS [DEPTH]]\n", argv[0]);
        return 2;
    }
    const std::int32_t rows = std::atoi(argv[1]), N = std::atoi(argv[2]);
    const int calls = argc > 3 ? std::atoi(argv[3]) : 100;
    const std::int32_t depth = argc > 4 ? std::atoi(argv[4]) : 2;
    if (rows < 1 || N < 1 || calls < 1 || depth < 1) {
        std::fprintf(stderr, "ROWS, N, CALLS and DEPTH must be at least 1\n");
        return 2;
    }
    std::vector<float> input(static_cast<std::size_t>(rows) * N), output(input.size());
    std::mt19937 random(1);
    std::normal_distribution<float> normal;
    for (float &x : input) x = normal(random);
    const std::ptrdiff_t shape[2] = {rows, N};
    const std::ptrdiff_t strides[2] = {static_cast<std::ptrdiff_t>(sizeof(float)) * N, sizeof(float)};
    const SignalView signal{input.data(), rows == 1 ? 1 : 2, rows == 1 ? shape + 1 : shape,
                            rows == 1 ? strides + 1 : strides};
    WSTConfigWrapper config{8, 12, depth};
    const OutputAllocator allocate = [&output] { return output.data(); };

    fingerprint(signal, config, allocate);  // the kernels' code and the first pages, outside the clock
    std::vector<double> took;
    const long faults_before = minor_faults();
    for (int c = 0; c < calls; ++c) {
        const auto start = std::chrono::steady_clock::now();
        fingerprint(signal, config, allocate);
        const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        took.push_back(elapsed.count());
    }
    const double faults = static_cast<double>(minor_faults() - faults_before) / calls;
    std::sort(took.begin(), took.end());
    // FNV-1a over the outputs' bytes.
    std::uint64_t digest = 1469598103934665603ull;
    for (const float x : output) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        digest = (digest ^ bits) * 1099511628211ull;
    }
    std::printf("%d x %d, depth %d: best %.2f, median %.2f us per call; %.1f page faults per call; digest %016llx\n",
                rows, N, depth, took.front(), took[took.size() / 2], faults, static_cast<unsigned long long>(digest));
}
