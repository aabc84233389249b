#!/usr/bin/env bash
# The sanitizer leg of scripts/test.sh: the module and the C++ engine tests
# built with AddressSanitizer and UndefinedBehaviorSanitizer, then the C++
# tests and the Python suite (this machine's python3, from .venv) run against
# that build. Any sanitizer report fails the leg, also one written by a
# child process whose exit status a test tolerated.
#
#   scripts/sanitizer_leg.sh [STEP ...]   (needs .venv: scripts/setup_venv.sh python3 .venv test)
#
# The steps, run in the order given (all four without any):
#   engine   build the engine and the C++ tests (needs no .venv)
#   module   build the module beside them
#   cpp      run the C++ tests (after engine)
#   python   run the suite (after module)
# scripts/test.sh starts the engine build at once, and runs the two test
# steps side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build=build/sanitized
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(engine module cpp python)

# -fno-sanitize-recover=all: undefined behaviour aborts like a memory error
# instead of printing a line and going on. -O1 keeps frames readable, and
# -g1 gives reports their functions and lines; the variables' locations of
# full -g cost the kernels' units about half again their compile time.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1"
step_engine() { "$here/scripts/build_module_variant.sh" "$build" "$flags" -DQUORLEN_BUILD_TESTS=ON -DQUORLEN_BUILD_MODULE=OFF; }
step_module() { "$here/scripts/build_module_variant.sh" "$build" "$flags" -DQUORLEN_BUILD_TESTS=ON; }

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
common_asan="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

fail_on_reports() {
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizer reports ($1):" >&2
        cat "$reports"/* >&2
        exit 1
    fi
}

# The tests run as ctest lists them, one process each and as many at a
# time as there are cores: under the sanitizers they are slow enough that
# one process for all of them was the longest wait of the command.
step_cpp() {
    local status=0
    ASAN_OPTIONS="$common_asan:detect_leaks=1" \
        ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" || status=$?
    fail_on_reports "C++ engine tests"
    return "$status"
}

# The interpreter is not built with the sanitizer, so its runtime must come
# first in the process: preload it, and libstdc++ with it, whose __cxa_throw
# the runtime wraps and must find at start-up (python3 itself does not link
# libstdc++). Leak detection is off for the interpreter: CPython does not
# free its own objects at exit, every allocation passes through its frames,
# so no suppression could tell the module's leaks from its. The C++ tests
# above check leaks with leak detection on, and scripts/leak_check.sh runs
# the suite under valgrind for the module's own.
# PYTHONMALLOC=malloc sends every Python object through the sanitizer's
# allocator, so an overrun into one is caught as well.
# --capture=sys leaves file descriptor 2 alone, so a report that aborts the
# run is seen on the terminal and not lost in pytest's capture.
# Several pytest processes share the suite, each taking the next test when
# it is free: under the sanitizers a test that starts the command line
# takes seconds, and one process for all of them was the longest wait.
# The suite's files here are those that drive the compiled code: the module
# itself, its configurations and conversions, the bit-exact and property
# tests, the hostile callers, the package's array calls and jobs=. The rest
# of the package is pure Python, which the sanitizers do not instrument:
# running it here cost most of the leg's time and checked nothing more than
# the host leg does.
compiled_code_tests=(
    tests/test_module.py tests/test_module_config.py tests/test_module_fingerprint.py tests/test_module_bit_exact.py
    tests/test_module_properties.py tests/test_module_hardening.py tests/test_module_other_optimisation_level.py
    tests/test_package_api.py tests/test_arrays_parallel.py
)
step_python() {
    local preload status=0 workers
    workers=$(nproc)
    [ "$workers" -le 8 ] || workers=8
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    LD_PRELOAD=$preload ASAN_OPTIONS="$common_asan:detect_leaks=0" PYTHONMALLOC=malloc \
        PYTHONPATH="$here/$build" QUORLEN_EXPECT_MODULE_IN="$here/$build" \
        .venv/bin/python -m pytest -p no:cacheprovider --capture=sys -n "$workers" --dist worksteal \
        -m "not no_sanitizer" "${compiled_code_tests[@]}" || status=$?
    fail_on_reports "Python suite"
    # Exit status 5: pytest collected no test, which is no pass.
    [ "$status" -ne 5 ] || { echo "pytest collected no tests" >&2; return 1; }
    return "$status"
}

for step in "${steps[@]}"; do
    case "$step" in
    engine | module | cpp | python) "step_$step" ;;
    *) echo "unknown step $step; the steps are engine, module, cpp and python" >&2; exit 2 ;;
    esac
done
