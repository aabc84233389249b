"""The user guide's page on what a fingerprint is: its example prints what the page says it prints."""

import contextlib
import io
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE = ROOT / "docs" / "guide" / "fingerprints.md"


def test_the_comparison_example_prints_what_the_page_shows():
    code, shown = re.search(r"```python\n(.*?)```.*?```text\n(.*?)```", PAGE.read_text(), flags=re.S).groups()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(PAGE), "exec"), {"__name__": "fingerprints_page"})
    assert printed.getvalue().splitlines() == shown.splitlines()
