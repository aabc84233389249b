#!/usr/bin/env bash
# The documentation leg: builds the site from docs/ with every warning an
# error (unresolved references included), checks every link inside the
# built site, and runs the examples in the package's docstrings.
#
#   scripts/docs.sh            (the site lands in docs/_build/html)
#
# QUORLEN_DOCS_VENV names the environment to use (default .venv); it is made
# with scripts/setup_venv.sh if it has no built module yet.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

venv=${QUORLEN_DOCS_VENV:-.venv}
if ! "$venv/bin/python" -c 'import _quorlen_core' 2>/dev/null; then
    scripts/setup_venv.sh python3 "$venv" docs audio dask plot
fi
# Only the docs group on top of what the environment has: the module there
# is used as it is, and the package is read from src/ (docs/conf.py).
mapfile -t requirements < <("$venv/bin/python" scripts/requirements.py docs)
"$venv/bin/python" -m pip install -q "${requirements[@]}"

site=docs/_build/html
rm -rf docs/_build
echo "==> building the site (warnings are errors)"
"$venv/bin/python" -m sphinx -b html -W --keep-going -n -q docs "$site"
echo "==> checking the links inside the site"
"$venv/bin/python" scripts/check_doc_links.py "$site"
echo "==> running the docstrings' examples"
"$venv/bin/python" -m pytest -p no:cacheprovider -q --doctest-modules src/quorlen
echo "==> site built: open $site/index.html"
