#!/usr/bin/env bash
# Checks that every exit path releases what it allocated (slow; not part of
# scripts/test.sh):
#   1. the C++ engine tests built with AddressSanitizer, LeakSanitizer and UBSan;
#   2. the Python suite under valgrind's memcheck, reporting definite leaks
#      and errors in frames of _quorlen_core (needs .venv: run scripts/test.sh
#      or scripts/demo.sh once first, and Debian's valgrind).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

cmake -S . -B build/sanitized-tests -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" >/dev/null
cmake --build build/sanitized-tests --parallel
# The tests provoke allocations far beyond memory on purpose: let them fail
# as bad_alloc instead of aborting.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 build/sanitized-tests/tests/cpp/engine_tests

log=$(mktemp)
# valgrind cannot raise bad_alloc from a failed new, so the two tests that ask
# for more memory than exists are left to the sanitizer run above.
PYTHONMALLOC=malloc valgrind --leak-check=full --show-leak-kinds=definite --num-callers=40 \
    --log-file="$log" .venv/bin/python -m pytest -q -p no:cacheprovider \
    -k "not memory_exhaustion and not only_the_filters"
if grep -q _quorlen_core "$log"; then
    echo "valgrind reports errors or leaks involving _quorlen_core; see $log" >&2
    exit 1
fi
grep "definitely lost:" "$log"
echo "no valgrind error or leak involves _quorlen_core (full log: $log)"
