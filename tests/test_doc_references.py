"""The site's settings for names in single backticks: a name that resolves links, one that does not fails the build."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytest.importorskip("sphinx", reason="the docs dependency group is not installed")
pytest.importorskip("myst_parser", reason="the docs dependency group is not installed")
pytest.importorskip("sphinxarg", reason="the docs dependency group is not installed")

PAGE = """# A page

```{{eval-rst}}
.. py:function:: quorlen.usable_cores()

   Documented here.

See {reference}, as a docstring would write it.
```
"""


def build(tmp_path, reference):
    source = tmp_path / "source"
    source.mkdir()
    (source / "index.md").write_text(PAGE.format(reference=reference))
    # The site's own conf.py, with the flags of scripts/docs.sh.
    argv = [sys.executable, "-m", "sphinx", "-b", "html", "-W", "-n", "-q", "-c", str(ROOT / "docs")]
    proc = subprocess.run([*argv, str(source), str(tmp_path / "html")], capture_output=True, text=True, timeout=300)
    return proc, tmp_path / "html" / "index.html"


def test_a_backticked_name_that_resolves_is_a_link(tmp_path):
    proc, page = build(tmp_path, "`quorlen.usable_cores`")
    assert proc.returncode == 0, proc.stderr
    html = page.read_text()
    assert 'href="#quorlen.usable_cores"' in html
    assert "<cite>" not in html


@pytest.mark.parametrize("reference", ["`quorlen.no_such_name`", "`usable_cores_of_a_typo`"])
def test_a_backticked_name_that_does_not_resolve_fails_the_build(tmp_path, reference):
    proc, _ = build(tmp_path, reference)
    assert proc.returncode != 0
    assert f"reference target not found: {reference.strip('`')}" in proc.stderr
