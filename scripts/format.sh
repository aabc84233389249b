#!/usr/bin/env bash
# Rewrites the tree as the formatters want it: ruff's safe fixes (import
# order among them) and ruff's formatter over the Python code, clang-format
# over the C++ sources. What ruff cannot fix itself is listed at the end.
#
#   scripts/format.sh      (needs .venv with the `lint` extra)
set -euo pipefail
# shellcheck source=lint_files.sh
. "$(dirname "$0")/lint_files.sh"
cd "$here"
require_tools

mapfile -t cpp < <(cpp_files)
status=0
# Fixes first: sorting imports can change what the formatter sees.
"$tools/ruff" check --fix --quiet . || status=$?
"$tools/ruff" format .
"$tools/clang-format" -i "${cpp[@]}"
if [ "$status" -ne 0 ]; then
    echo "ruff found problems it cannot fix itself (listed above)" >&2
fi
exit "$status"
