"""Type information: the stubs match the built module, and mypy reads them as intended."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Calls the module refuses at run time, which the stubs must refuse before it.
REFUSED = {
    "float_J": "import _quorlen_core as qc\nqc.WSTConfig(8.0, 12, 2)\n",
    "float_field": "import _quorlen_core as qc\nc = qc.WSTConfig(8, 12, 2)\nc.depth = 2.0\n",
    "keyword_signal": "import _quorlen_core as qc\nqc.fingerprint(arg0=[1.0], arg1=qc.WSTConfig(1, 1, 1))\n",
    "jtfs_config_as_config": "import _quorlen_core as qc\nqc.fingerprint([1.0], qc.JTFSConfig(1, 1))\n",
    "float_axis": "import quorlen\nquorlen.fingerprint([[1.0]], quorlen.Config(), axis=0.0)\n",
    "positional_axis": "import quorlen\nquorlen.fingerprint([[1.0]], quorlen.Config(), 0)\n",
    "records_as_a_str": "import quorlen\nrows: str = quorlen.read_manifest('out/', as_frame=False)\n",
}


def readme_examples():
    # The README keeps a few examples; the user guide holds the rest.
    pages = [ROOT / "README.md", *sorted((ROOT / "docs" / "guide").glob("*.md"))]
    return [code for page in pages for code in re.findall(r"```python\n(.*?)```", page.read_text(), flags=re.S)]


def mypy(*args, cwd):
    # The imports resolve to the installed packages: the wheel's stub package
    # for _quorlen_core and quorlen's py.typed. No cache is written anywhere.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", os.devnull, "--no-error-summary", "--show-error-codes", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=300,
    )


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run (default settings, as most users run it) over every README example and
    every refused call; its lines by file name."""
    folder = tmp_path_factory.mktemp("typing")
    examples = readme_examples()
    assert len(examples) >= 3, "README examples not found"
    for i, code in enumerate(examples):
        (folder / f"readme_{i}.py").write_text(code)
    for name, code in REFUSED.items():
        (folder / f"refused_{name}.py").write_text(code)
    proc = mypy(*sorted(p.name for p in folder.glob("*.py")), cwd=folder)
    lines = {}
    for line in proc.stdout.splitlines():
        lines.setdefault(line.split(":", 1)[0], []).append(line)
    return lines, proc


def test_stubs_match_the_built_module(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--strict-type-check-only", "_quorlen_core"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_readme_examples_are_accepted(mypy_report):
    lines, proc = mypy_report
    assert not [line for name, found in lines.items() if name.startswith("readme_") for line in found], proc.stdout


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_calls_are_type_errors(mypy_report, name):
    lines, proc = mypy_report
    found = lines.get(f"refused_{name}.py", [])
    assert any(": error:" in line for line in found), proc.stdout
    if name == "float_J":
        assert 'Argument 1 to "WSTConfig" has incompatible type "float"; expected "SupportsIndex"' in found[0]


def test_the_package_passes_strict_mypy():
    proc = mypy("--config-file", "pyproject.toml", cwd=ROOT)  # strict, on src/quorlen
    assert proc.returncode == 0, proc.stdout + proc.stderr
