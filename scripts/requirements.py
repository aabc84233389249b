"""Print the project's requirements from pyproject.toml, one per line.

    python scripts/requirements.py [--free-threaded] [EXTRA ...]

Lists the build requirements, the run-time dependencies and those of each
named optional extra (an extra that names others of this project, as `all`
does, gives theirs), so that a virtual environment can hold everything
before the project itself is built without build isolation.

With --free-threaded, leaves out what cannot be installed on a free-threaded
CPython 3.13 (FREE_THREADED_GAPS says why); the tests that need those
packages skip themselves there and say so.
"""

import pathlib
import re
import sys

import tomllib

# Requirement names, and why a free-threaded 3.13 cannot have them.
FREE_THREADED_GAPS = {
    # soundfile and cryptography (which moto's server needs) go through
    # CFFI, which refuses to build for the free-threaded 3.13 and has no
    # wheel for it: free-threaded builds are supported from 3.14 on.
    "soundfile": "CFFI does not support the free-threaded build of CPython 3.13",
    "moto": "its cryptography needs CFFI, which does not support the free-threaded CPython 3.13",
    # Without moto's server the object-storage tests skip anyway.
    "s3fs": "only the object-storage tests use it, and those need moto",
    "soxr": "no wheel for free-threaded 3.13, and resampling is only reached through soundfile's audio",
    # mypy's compiled helpers (librt, ast-serialize) have no wheel for it,
    # and their sources build only with crates from outside the registries.
    "mypy": "its compiled dependencies have no wheel for the free-threaded CPython 3.13",
}

arguments = sys.argv[1:]
free_threaded = "--free-threaded" in arguments
names = [name for name in arguments if name != "--free-threaded"]

pyproject = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
wanted = list(pyproject["build-system"]["requires"]) + list(pyproject["project"]["dependencies"])
extras = pyproject["project"].get("optional-dependencies", {})
project = pyproject["project"]["name"]


def extra(name):
    """The requirements of one extra, with those of the extras it names of this project itself."""
    if name not in extras:
        sys.exit(f"unknown extra {name!r}; pyproject.toml defines {sorted(extras)}")
    for requirement in extras[name]:
        own = re.fullmatch(re.escape(project) + r"\[([^]]*)\]", requirement)
        if own:
            for named in own.group(1).split(","):
                yield from extra(named.strip())
        else:
            yield requirement


for name in names:
    wanted += extra(name)
if free_threaded:
    wanted = [r for r in wanted if re.match(r"[A-Za-z0-9_.-]+", r).group(0).lower() not in FREE_THREADED_GAPS]
print("\n".join(wanted))
