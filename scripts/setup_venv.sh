#!/usr/bin/env bash
# Make (or refresh) a virtual environment and build the project into it.
#
#   scripts/setup_venv.sh PYTHON VENV [EXTRA ...]
#
# Requirements are installed only when pyproject.toml changed since the last
# run; the module is rebuilt incrementally (the build folder is kept), so a
# repeated run costs seconds.
set -euo pipefail
python=$1
venv=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)

[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
stamp="$venv/.quorlen-requirements"
wanted=$("$venv/bin/python" "$here/scripts/requirements.py" "$@")
if [ ! -e "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
    mapfile -t requirements <<<"$wanted"
    "$venv/bin/python" -m pip install -q "${requirements[@]}"
    printf '%s' "$wanted" >"$stamp"
fi
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall "$here"
