"""The site's pictures open at full size: each one not already a link links to its own file."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

for module in ("sphinx", "myst_parser", "sphinxarg", "furo", "sphinx_gallery"):
    pytest.importorskip(module, reason="the docs dependency group is not installed")

# The smallest valid PNG: one black pixel.
PIXEL = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082"
)

PAGE = """# Pictures

![a picture](pic.png)

[![already a link](pic.png)](https://example.org/)

```{image} pic.png
:width: 50%
```
"""


def test_a_picture_links_to_its_own_file_unless_it_is_a_link_already(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "pic.png").write_bytes(PIXEL)
    (source / "index.md").write_text(PAGE)
    argv = [sys.executable, "-m", "sphinx", "-b", "html", "-W", "-n", "-q", "-c", str(ROOT / "docs")]
    proc = subprocess.run([*argv, str(source), str(tmp_path / "html")], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    html = (tmp_path / "html" / "index.html").read_text()
    links = re.findall(r'<a [^>]*href="([^"]*)"[^>]*><img [^>]*alt="([^"]*)"', html)
    assert ("_images/pic.png", "a picture") in links
    assert ("https://example.org/", "already a link") in links
    # A picture scaled by its page was linked by Sphinx itself, and still is, once.
    assert html.count('href="_images/pic.png"') == 2
