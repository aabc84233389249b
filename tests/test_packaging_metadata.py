"""What the distribution's metadata promises beside the code: the all extra, the version everywhere it is written."""

import pathlib
import re
import subprocess
import sys

import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
PROJECT = PYPROJECT["project"]
# The developers' own extras, which `all` leaves out.
DEVELOPERS = {"test", "lint", "docs", "wheels"}


def test_all_names_every_extra_a_user_may_want():
    extras = PROJECT["optional-dependencies"]
    (requirement,) = extras["all"]
    named = re.fullmatch(re.escape(PROJECT["name"]) + r"\[(.*)\]", requirement).group(1).split(",")
    assert sorted(named) == sorted(set(extras) - DEVELOPERS - {"all"})


def test_the_requirements_of_all_are_those_of_the_extras_it_names():
    def requirements(*extras):
        argv = [sys.executable, str(ROOT / "scripts" / "requirements.py"), *extras]
        return subprocess.run(argv, capture_output=True, text=True, check=True, timeout=60).stdout.splitlines()

    named = sorted(set(PROJECT["optional-dependencies"]) - DEVELOPERS - {"all"})
    assert sorted(requirements("all")) == sorted(requirements(*named))
    assert not [line for line in requirements("all") if line.startswith(PROJECT["name"])]


def test_the_citation_and_the_changelog_name_this_version():
    citation = (ROOT / "CITATION.cff").read_text()
    assert re.search(r'^version: "?([^"\n]*)"?$', citation, flags=re.M).group(1) == PROJECT["version"]
    changelog = (ROOT / "CHANGELOG.md").read_text()
    assert re.search(r"^## (\S+)", changelog, flags=re.M).group(1) == PROJECT["version"]
