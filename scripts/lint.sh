#!/usr/bin/env bash
# Checks that the tree is as the formatters leave it and that the linters
# find nothing: ruff (lint and format) over the Python code, clang-format
# over the C++ sources, shellcheck over the shell scripts. Changes nothing;
# scripts/format.sh applies the fixes. Every check runs, and the exit status
# is non-zero when any of them failed.
#
#   scripts/lint.sh      (needs .venv with the `lint` extra, and shellcheck)
set -uo pipefail
# shellcheck source=lint_files.sh
. "$(dirname "$0")/lint_files.sh"
cd "$here" || exit 2
require_tools
command -v shellcheck >/dev/null || { echo "shellcheck is missing (Debian package shellcheck)" >&2; exit 2; }

failed=()
check() {
    local name=$1
    shift
    printf -- '--- %s\n' "$name"
    "$@" || failed+=("$name")
}

mapfile -t cpp < <(cpp_files)
mapfile -t shell < <(shell_files)

check "ruff check" "$tools/ruff" check --no-fix --output-format=concise .
check "ruff format --check" "$tools/ruff" format --check --output-format=concise .
# A few places per file are enough to see what is wrong; format.sh fixes all.
check "clang-format (${#cpp[@]} files)" "$tools/clang-format" --dry-run -Werror --ferror-limit=3 "${cpp[@]}"
check "shellcheck (${#shell[@]} files)" shellcheck "${shell[@]}"

if [ ${#failed[@]} -gt 0 ]; then
    printf 'lint failed: %s\n' "${failed[*]}" >&2
    echo "scripts/format.sh fixes what the formatters can; the rest needs a hand." >&2
    exit 1
fi
echo "lint passed: ruff, clang-format, shellcheck"
