# Sourced by scripts/lint.sh and scripts/format.sh: where the formatters
# come from and which files they own.
# shellcheck shell=bash

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ruff and clang-format at the versions pinned by the `lint` extra.
tools=$here/.venv/bin

require_tools() {
    local tool
    for tool in "$tools/ruff" "$tools/clang-format"; do
        if [ ! -x "$tool" ]; then
            echo "$tool is missing; install the pinned formatters with: scripts/setup_venv.sh python3 .venv lint" >&2
            exit 2
        fi
    done
}

# The C++ sources, tracked or new (ignored files, such as build trees, never).
cpp_files() {
    git -C "$here" ls-files --cached --others --exclude-standard -- \
        'engine/*.cpp' 'engine/*.hpp' 'engine/*.h' 'bindings/*.cpp' 'bindings/*.hpp' \
        'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'tests/cpp/*.h' 'benchmarks/*.cpp' |
        sort -u
}

# Every shell script: the ones named *.sh and the CI entry point.
shell_files() {
    { git -C "$here" ls-files --cached --others --exclude-standard -- '*.sh'; echo .ci/run; } | sort -u
}
