#!/usr/bin/env bash
# Runs every test of the project, from a fresh machine or a warm one:
#   1. the C++ engine tests (GoogleTest, through ctest);
#   2. the Python suite on this machine's python3;
#   3. the Python suite on CPython 3.14 inside a cached Debian unstable root.
# Each interpreter also loads the other's build by path, which must be
# refused with the version-mismatch ImportError.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

step() { printf '\n==> %s\n' "$*"; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian packages this script needs on the machine itself.
ensure_debian_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    step "installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_debian_packages libgtest-dev mmdebstrap g++ cmake

step "C++ engine tests"
cmake -S . -B build/engine-tests -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/engine-tests --parallel
ctest --test-dir build/engine-tests --output-on-failure

step "building for $(python3 --version) in .venv"
scripts/setup_venv.sh python3 .venv test audio dask plot
host_module=$(.venv/bin/python -c 'import _quorlen_core; print(_quorlen_core.__file__)')

# Each work tree may keep its own environment inside the shared root.
root_venv=${QUORLEN_ROOT_VENV:-/opt/quorlen-venv}

step "building for CPython 3.14 in the Debian unstable root"
scripts/debian_root.sh ensure
root=$(scripts/debian_root.sh path)
in_root() { scripts/debian_root.sh run "$here" "$@"; }
in_root bash /src/scripts/setup_venv.sh python3.14 "$root_venv" test audio dask plot
root_module=$root$(in_root "$root_venv"/bin/python -c 'import _quorlen_core; print(_quorlen_core.__file__)')

status=0
step "Python tests on $(python3 --version)"
QUORLEN_OTHER_BUILD=$root_module .venv/bin/python -m pytest -p no:cacheprovider || status=$?

step "Python tests on CPython 3.14 (Debian unstable root)"
in_root sh -c 'cd /src && QUORLEN_OTHER_BUILD="$1" QUORLEN_OTHER_PYTHONS="/usr/bin/python3.13 /usr/bin/python3.15" \
    "$2"/bin/python -m pytest -p no:cacheprovider' sh "/src/${host_module#"$here"/}" "$root_venv" || status=$?

exit "$status"
