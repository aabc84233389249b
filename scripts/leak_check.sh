#!/usr/bin/env bash
# The Python suite under valgrind's memcheck, reporting definite leaks and
# errors in frames of _quorlen_core (slow; not part of scripts/test.sh, whose
# sanitizer leg, scripts/sanitizer_leg.sh, runs the engine tests under
# LeakSanitizer and the suite under ASan and UBSan). Needs .venv (run
# scripts/test.sh or scripts/demo.sh once first) and Debian's valgrind.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

log=$(mktemp)
# valgrind cannot raise bad_alloc from a failed new, so the tests that ask
# for more memory than exists are left out, and its simulated CPU ignores the
# flush-to-zero and denormals-are-zero bits, so the test that sets them is
# too. The property tests run a few examples each, since the slow model is
# slower still under valgrind.
PYTHONMALLOC=malloc QUORLEN_HYPOTHESIS_PROFILE=brief \
    valgrind --leak-check=full --show-leak-kinds=definite --num-callers=40 \
    --log-file="$log" .venv/bin/python -m pytest -q -p no:cacheprovider -m "not no_sanitizer" \
    -k "not flush_to_zero_set_by_the_caller"
if grep -q _quorlen_core "$log"; then
    echo "valgrind reports errors or leaks involving _quorlen_core; see $log" >&2
    exit 1
fi
grep "definitely lost:" "$log"
echo "no valgrind error or leak involves _quorlen_core (full log: $log)"
