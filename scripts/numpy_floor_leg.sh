#!/usr/bin/env bash
# The NumPy floor leg: the package's tests on the oldest NumPy that both
# satisfies pyproject.toml's floor and has a wheel for this machine's python3
# (older releases would have to be compiled, which no user of this Python
# would do either). Everything else is resolved by pip against that NumPy.
#
#   scripts/numpy_floor_leg.sh [PYTEST ARGS ...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

venv=build/numpy-floor/venv
# Its own build folder: this leg may run beside another build of the module.
build_dir=build/numpy-floor/module
floor=$(python3 -c '
import re, tomllib
deps = tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]
print(next(re.fullmatch(r"numpy>=([\d.]+)", d).group(1) for d in deps if d.startswith("numpy")))')

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
pip=("$venv/bin/python" -m pip)

# Releases from the floor upwards, oldest first; the first one pip can
# install from a wheel is the one to test.
oldest_installable() {
    local versions v
    versions=$("${pip[@]}" index versions numpy 2>/dev/null | sed -n 's/^Available versions: //p' | tr -d ' ' | tr ',' '\n')
    [ -n "$versions" ] || { echo "no NumPy versions found" >&2; return 1; }
    # One argument per version, and one version per word of the answer.
    # shellcheck disable=SC2086
    for v in $("$venv/bin/python" - "$floor" $versions <<'EOF'
import sys
def key(v): return tuple(int(p) for p in v.split("."))
floor, *found = sys.argv[1:]
print(" ".join(sorted((v for v in found if v.replace(".", "").isdigit() and key(v) >= key(floor)), key=key)))
EOF
    ); do
        if "${pip[@]}" install -q --only-binary :all: "numpy==$v" >/dev/null 2>&1; then
            echo "$v"
            return 0
        fi
    done
    echo "no NumPy from $floor on has a wheel for $("$venv/bin/python" --version)" >&2
    return 1
}

numpy_version=$(oldest_installable)
echo "NumPy floor $floor; oldest with a wheel for $("$venv/bin/python" --version): $numpy_version"
constraints=$(mktemp)
trap 'rm -f "$constraints"' EXIT
echo "numpy==$numpy_version" >"$constraints"

mapfile -t requirements < <("$venv/bin/python" scripts/requirements.py test audio dask plot)
"${pip[@]}" install -q -c "$constraints" "${requirements[@]}"
"${pip[@]}" install -q -c "$constraints" --no-build-isolation --no-deps --force-reinstall \
    -C build-dir="$build_dir" .
"$venv/bin/python" -c 'import numpy; print("testing with NumPy", numpy.__version__)'
[ "$("$venv/bin/python" -c 'import numpy; print(numpy.__version__)')" = "$numpy_version" ]

# The package's tests, and the module's own, whose array conversions go
# through this NumPy too. This NumPy holds Dask back to a release whose
# annotations strict mypy cannot follow (dask.array.Array is not defined to
# it), so the package's strict check stays with the main legs, which type
# against current releases; the question here is what runs.
package_tests=(
    tests/test_package_*.py tests/test_cores.py tests/test_filter_schedule.py tests/test_workers_*.py
    tests/test_arrays_*.py tests/test_store*.py tests/test_audio_*.py tests/test_runs_*.py tests/test_plot.py
    tests/test_cli_*.py
)
"$venv/bin/python" -m pytest -p no:cacheprovider -q "${package_tests[@]}" tests/test_module.py \
    tests/test_module_fingerprint.py tests/test_module_bit_exact.py \
    --deselect tests/test_package_typing.py::test_the_package_passes_strict_mypy "$@"
