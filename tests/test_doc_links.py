"""The documentation's link check: what it must report in a built site, and what it must leave alone."""

import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def checker():
    spec = importlib.util.spec_from_file_location("check_doc_links", ROOT / "scripts" / "check_doc_links.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def site(tmp_path):
    (tmp_path / "guide").mkdir()
    (tmp_path / "guide" / "page.html").write_text(
        '<h1 id="top">Page</h1><section id="with%20space"></section>'
        '<a href="../index.html#intro">back</a><a href="#top">self</a>'
    )
    (tmp_path / "pic.png").write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize(
    "body, expected",
    [
        (
            (
                '<a href="guide/page.html#top">ok</a><img src="pic.png"><a href="https://example.org/x.html">out</a>'
                '<a href="mailto:a@b">mail</a><a href="guide/page.html#with%20space">quoted</a>'
            ),
            [],
        ),
        ('<a href="guide/missing.html">gone</a>', ["index.html: guide/missing.html: no such file"]),
        ('<a href="guide/page.html#nowhere">gone</a>', ["index.html: guide/page.html#nowhere: no such anchor"]),
        ('<a href="#nowhere">gone</a>', ["index.html: #nowhere: no such anchor"]),
        ('<img src="missing.png">', ["index.html: missing.png: no such file"]),
    ],
    ids=["all-good", "missing-page", "missing-anchor", "missing-own-anchor", "missing-image"],
)
def test_broken_links_are_named(checker, site, body, expected):
    (site / "index.html").write_text(f'<p id="intro"></p>{body}')
    assert checker.broken_links(site) == expected
