#!/usr/bin/env bash
# Make (or refresh) a virtual environment and build the project into it.
#
#   scripts/setup_venv.sh PYTHON VENV [NAME ...]
#
# Each NAME is an extra of the package (audio, dask, plot, ...) or one of the
# developers' dependency groups (test, lint, docs, wheels), as
# scripts/requirements.py lists them.
#
# Requirements are installed only when pyproject.toml changed since the last
# run; the module is rebuilt incrementally (the build folder is kept), so a
# repeated run costs seconds. QUORLEN_MODULE_BUILD_DIR, when set, is the
# build folder instead of pyproject.toml's, so that a build of the test
# command's never shares one with a user's own `pip install .`.
set -euo pipefail
python=$1
venv=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)

# An environment whose interpreter has gone (a cached build replaced by a
# newer one) is made anew rather than patched.
if [ ! -x "$venv/bin/python" ]; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
stamp="$venv/.quorlen-requirements"
# A free-threaded interpreter gets what can be installed there, each from a
# wheel where some release has one: the newest release of a package often
# comes as source alone for it at first.
pick=()
free_threaded=()
if [ "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("Py_GIL_DISABLED") or 0)')" = 1 ]; then
    pick=(--prefer-binary)
    free_threaded=(--free-threaded)
fi
wanted=$("$venv/bin/python" "$here/scripts/requirements.py" "${free_threaded[@]}" "$@")
if [ ! -e "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
    mapfile -t requirements <<<"$wanted"
    "$venv/bin/python" -m pip install -q "${pick[@]}" "${requirements[@]}"
    printf '%s' "$wanted" >"$stamp"
fi
build_dir=()
case "${QUORLEN_MODULE_BUILD_DIR:-}" in
"") ;;
/*) build_dir=(-C "build-dir=$QUORLEN_MODULE_BUILD_DIR") ;;
*) build_dir=(-C "build-dir=$here/$QUORLEN_MODULE_BUILD_DIR") ;; # relative to the project, wherever pip runs
esac
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "${build_dir[@]}" "$here"
