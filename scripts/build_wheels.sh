#!/usr/bin/env bash
# Builds what a user installs elsewhere, and proves that it installs:
#   1. the sdist, checked by twine;
#   2. from that sdist, a wheel for this machine's python3 and one for
#      CPython 3.14 in the Debian root (scripts/debian_root.sh), each repaired
#      by auditwheel to the manylinux tag its symbols allow and checked by
#      twine and check-wheel-contents;
#   3. each repaired wheel installed into a fresh virtual environment, away
#      from the source tree, where the module and the package are imported
#      and one small fingerprint is computed: the two wheels must give the
#      same bytes.
# The results land in dist/.
#
#   scripts/build_wheels.sh
#
# QUORLEN_ROOT_VENV names the Debian root's environment, as in scripts/test.sh;
# this script keeps its own tools and trial environments beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

step() { printf '\n==> %s\n' "$*"; }

work=build/wheels
dist=dist
rm -rf "$work/raw" "$work/host-try" "$dist"
mkdir -p "$work/raw" "$dist"

# The tools live in an environment of their own, so that nothing of the
# project's test environment leaks into what is built or tried.
tools=$work/tools
[ -x "$tools/bin/python" ] || python3 -m venv "$tools"
mapfile -t wanted < <(python3 -c '
import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"]["wheels"]))')
"$tools/bin/python" -m pip install -q "${wanted[@]}"

step "sdist"
"$tools/bin/python" -m build --sdist --outdir "$dist" . >/dev/null
sdist=$(ls "$dist"/quorlen_core-*.tar.gz)
echo "$sdist"

step "wheel for $(python3 --version), built from the sdist"
"$tools/bin/python" -m pip wheel -q --no-deps --wheel-dir "$work/raw" "$sdist"

# auditwheel names the oldest manylinux tag whose symbol versions the wheel
# stays within; repairing to that tag keeps the wheel as portable as it is.
repair() {  # AUDITWHEEL WHEEL
    local auditwheel=$1 wheel=$2 plat
    plat=$("$auditwheel" show "$wheel" | tr '\n' ' ' | sed -n 's/.*constrains the platform tag to "\([^"]*\)".*/\1/p')
    [ -n "$plat" ] || { "$auditwheel" show "$wheel" >&2; echo "auditwheel found no manylinux tag for $wheel" >&2; return 1; }
    # auditwheel runs patchelf, which the tools environment holds.
    PATH="$(dirname "$auditwheel"):$PATH" "$auditwheel" repair --plat "$plat" --wheel-dir "$dist" "$wheel"
}
repair "$tools/bin/auditwheel" "$(ls "$work"/raw/*cp311*.whl)"

step "wheel for CPython 3.14, built from the sdist in the Debian root"
scripts/debian_root.sh ensure
root_tools=${QUORLEN_ROOT_VENV:-/opt/quorlen-venv}-wheel-tools
# The inner scripts here expand their own arguments.
# shellcheck disable=SC2016
scripts/debian_root.sh run "$here" sh -c '
    set -e
    tools=$1; sdist=$2; shift 2
    [ -x "$tools/bin/python" ] || python3.14 -m venv "$tools"
    "$tools/bin/python" -m pip install -q "$@"
    cd /src
    "$tools/bin/python" -m pip wheel -q --no-deps --wheel-dir build/wheels/raw "$sdist"
    wheel=$(ls build/wheels/raw/*cp314*.whl)
    plat=$("$tools/bin/auditwheel" show "$wheel" | tr "\n" " " |
        sed -n "s/.*constrains the platform tag to \"\([^\"]*\)\".*/\1/p")
    [ -n "$plat" ] || { "$tools/bin/auditwheel" show "$wheel"; exit 1; }
    PATH="$tools/bin:$PATH" "$tools/bin/auditwheel" repair --plat "$plat" --wheel-dir dist "$wheel"
' sh "$root_tools" "$sdist" "${wanted[@]}"

step "checking the sdist and the wheels"
ls -1 "$dist"
"$tools/bin/twine" check --strict "$dist"/*
"$tools/bin/check-wheel-contents" "$dist"/*.whl

# What a fresh environment must see: both imports, the command, and the
# bytes of one small fingerprint (the same on every build and CPU).
try_wheel='
import hashlib, numpy as np, _quorlen_core as qc, quorlen
signal = np.sin(np.arange(1000, dtype=np.float32) / 7).astype(np.float32)
digest = hashlib.sha256(quorlen.fingerprint(signal, quorlen.Config(4, 2, 2)).tobytes()).hexdigest()
assert "site-packages" in qc.__file__ and "site-packages" in quorlen.__file__, (qc.__file__, quorlen.__file__)
print(qc.__file__)
print(digest)
'

step "installing the $(python3 --version) wheel into a fresh environment"
python3 -m venv "$work/host-try"
"$work/host-try/bin/python" -m pip install -q "$(ls "$dist"/*cp311*.whl)"
host_report=$(cd /tmp && "$here/$work/host-try/bin/python" -c "$try_wheel")
echo "$host_report"
host_digest=$(tail -1 <<<"$host_report")
"$work/host-try/bin/quorlen" --help >/dev/null

step "installing the CPython 3.14 wheel into a fresh environment in the Debian root"
# shellcheck disable=SC2016
root_report=$(scripts/debian_root.sh run "$here" sh -c '
    set -e
    try=$1; wheel=$2; code=$3
    rm -rf "$try"
    python3.14 -m venv "$try"
    "$try/bin/python" -m pip install -q "/src/$wheel"
    cd /tmp
    "$try/bin/python" -c "$code"
    "$try/bin/quorlen" --help >/dev/null
    rm -rf "$try"
' sh "${QUORLEN_ROOT_VENV:-/opt/quorlen-venv}-wheel-try" "$(ls "$dist"/*cp314*.whl)" "$try_wheel")
echo "$root_report"
root_digest=$(tail -1 <<<"$root_report")

[ "$host_digest" = "$root_digest" ] || { echo "the two wheels disagree: $host_digest vs $root_digest" >&2; exit 1; }
rm -rf "$work/host-try"
step "wheels built, checked and tried: $(cd "$dist" && printf '%s ' *)"
