"""Print the project's requirements from pyproject.toml, one per line.

    python scripts/requirements.py [EXTRA ...]

Lists the build requirements, the run-time dependencies and those of each
named optional extra, so that a virtual environment can hold everything
before the project itself is built without build isolation.
"""

import pathlib
import sys

import tomllib

pyproject = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
wanted = list(pyproject["build-system"]["requires"]) + list(pyproject["project"]["dependencies"])
extras = pyproject["project"].get("optional-dependencies", {})
for name in sys.argv[1:]:
    if name not in extras:
        sys.exit(f"unknown extra {name!r}; pyproject.toml defines {sorted(extras)}")
    wanted += extras[name]
print("\n".join(wanted))
