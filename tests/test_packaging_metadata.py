"""What the distribution's metadata promises beside the code: the all extra, the developers' groups, the links,
the Python versions, the version everywhere it is written."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
PROJECT = PYPROJECT["project"]
# The developers' own requirements: dependency groups, which no user's install offers.
DEVELOPERS = {"test", "lint", "docs", "wheels"}


def run_requirements(*names, script=ROOT / "scripts" / "requirements.py"):
    argv = [sys.executable, str(script), *names]
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def test_all_names_every_extra_a_user_may_want():
    extras = PROJECT["optional-dependencies"]
    (requirement,) = extras["all"]
    named = re.fullmatch(re.escape(PROJECT["name"]) + r"\[(.*)\]", requirement).group(1).split(",")
    assert sorted(named) == sorted(set(extras) - DEVELOPERS - {"all"})


def test_the_requirements_of_all_are_those_of_the_extras_it_names():
    def requirements(*extras):
        proc = run_requirements(*extras)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.splitlines()

    named = sorted(set(PROJECT["optional-dependencies"]) - DEVELOPERS - {"all"})
    assert sorted(requirements("all")) == sorted(requirements(*named))
    assert not [line for line in requirements("all") if line.startswith(PROJECT["name"])]


def test_the_citation_and_the_changelog_name_this_version():
    citation = (ROOT / "CITATION.cff").read_text()
    assert re.search(r'^version: "?([^"\n]*)"?$', citation, flags=re.M).group(1) == PROJECT["version"]
    changelog = (ROOT / "CHANGELOG.md").read_text()
    assert re.search(r"^## (\S+)", changelog, flags=re.M).group(1) == PROJECT["version"]


def test_the_developers_requirements_are_groups_not_extras():
    assert set(PYPROJECT["dependency-groups"]) == DEVELOPERS
    assert not DEVELOPERS & set(PROJECT["optional-dependencies"])


def test_the_set_up_command_still_takes_the_developers_names_beside_the_extras():
    # scripts/setup_venv.sh python3 .venv test audio dask plot lint docs, as the developers and the test command run it
    proc = run_requirements("test", "audio", "dask", "plot", "lint", "docs")
    assert proc.returncode == 0, proc.stderr
    listed = proc.stdout.splitlines()
    for name in ("test", "lint", "docs"):
        assert set(PYPROJECT["dependency-groups"][name]) <= set(listed)
    assert set(PROJECT["optional-dependencies"]["audio"]) <= set(listed)


@pytest.fixture
def project_with_groups(tmp_path):
    """A copy of the script beside a pyproject.toml whose groups include one another."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "requirements.py", tmp_path / "scripts")
    (tmp_path / "pyproject.toml").write_text(
        """
[build-system]
requires = ["builder"]

[project]
name = "p"
dependencies = ["runtime"]

[project.optional-dependencies]
one = ["from-extra"]

[dependency-groups]
base = ["from-base"]
my_tools = ["from-tools"]
docs = [{include-group = "Base"}, "from-docs"]
loop = [{include-group = "round"}]
round = [{include-group = "loop"}]
dangling = [{include-group = "nowhere"}]
"""
    )
    return tmp_path / "scripts" / "requirements.py"


@pytest.mark.parametrize(
    "names, listed, message",
    [
        (["docs", "one"], ["builder", "runtime", "from-base", "from-docs", "from-extra"], ""),
        (["My.Tools"], ["builder", "runtime", "from-tools"], ""),
        (["loop"], None, "dependency group 'loop' includes itself (through loop -> round)"),
        (["dangling"], None, "unknown dependency group 'nowhere', included by 'dangling'"),
        (["nope"], None, "unknown extra or dependency group 'nope'"),
    ],
    ids=["included", "names-compared-as-pep-735-says", "cycle", "dangling-include", "unknown"],
)
def test_groups_are_read_with_what_they_include(project_with_groups, names, listed, message):
    proc = run_requirements(*names, script=project_with_groups)
    if listed is None:
        assert proc.returncode != 0 and message in proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.splitlines() == listed


def test_the_links_name_the_documentation_the_source_and_the_changelog():
    assert {"Documentation", "Source", "Changelog"} <= set(PROJECT["urls"])
    assert all(url.startswith("https://") for url in PROJECT["urls"].values())


def test_the_classifiers_name_the_python_that_runs_this_suite():
    # Each leg of the test command (3.11 on the host, 3.13 free-threaded, 3.14 in the root) checks its own.
    assert (
        f"Programming Language :: Python :: {sys.version_info.major}.{sys.version_info.minor}" in PROJECT["classifiers"]
    )
