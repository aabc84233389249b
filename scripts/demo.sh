#!/usr/bin/env bash
# The main job, from a fresh machine: build the module into .venv (with the
# plotting extra) and fingerprint the demonstration signals.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup_venv.sh python3 .venv plot >&2
exec .venv/bin/python examples/fingerprint_demo.py "$@"
