"""Print the project's requirements from pyproject.toml, one per line.

    python scripts/requirements.py [--free-threaded] [NAME ...]

Lists the build requirements, the run-time dependencies and those of each
NAME, so that a virtual environment can hold everything before the project
itself is built without build isolation. A NAME is an optional extra of the
package (an extra that names others of this project, as `all` does, gives
theirs) or one of the developers' dependency groups (PEP 735: test, lint,
docs, wheels; a group's include-group entries give that group's). The
groups are read here rather than with `pip install --group`, which only pip
25.1 and later understand, so that every environment, whatever its pip,
installs them the same way.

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


def normal(name):
    """A group's name as PEP 735 compares it (as a package's: case, runs of -_. alike)."""
    return re.sub(r"[-_.]+", "-", name).lower()


groups = {normal(name): entries for name, entries in pyproject.get("dependency-groups", {}).items()}
project = pyproject["project"]["name"]
# A name that is both would be ambiguous on the command line.
if set(map(normal, extras)) & set(groups):
    sys.exit(
        f"pyproject.toml names both an extra and a dependency group {sorted(set(map(normal, extras)) & set(groups))}"
    )


def group(name, including=()):
    """The requirements of one dependency group, with those of the groups it includes."""
    name = normal(name)
    if name not in groups:
        sys.exit(f"unknown dependency group {name!r}, included by {including[-1]!r}")
    if name in including:
        sys.exit(f"dependency group {name!r} includes itself (through {' -> '.join(including)})")
    for entry in groups[name]:
        if isinstance(entry, dict):
            yield from group(entry["include-group"], (*including, name))
        else:
            yield entry


def named(name):
    """The requirements of one group, or of one extra with those of the extras it names of this project itself."""
    if normal(name) in groups:
        yield from group(name)
        return
    if name not in extras:
        sys.exit(
            f"unknown extra or dependency group {name!r}; pyproject.toml defines the extras "
            f"{sorted(extras)} and the groups {sorted(groups)}"
        )
    for requirement in extras[name]:
        own = re.fullmatch(re.escape(project) + r"\[([^]]*)\]", requirement)
        if own:
            for other in own.group(1).split(","):
                yield from named(other.strip())
        else:
            yield requirement


for name in names:
    wanted += named(name)
if free_threaded:
    wanted = [r for r in wanted if re.match(r"[A-Za-z0-9_.-]+", r).group(0).lower() not in FREE_THREADED_GAPS]
print("\n".join(wanted))
