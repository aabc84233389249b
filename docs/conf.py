"""Sphinx configuration of the quorlen documentation site (scripts/docs.sh builds it)."""

import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
# The package is documented from this tree, so that a docstring edited here
# shows without a reinstall; _quorlen_core comes from the environment.
sys.path.insert(0, str(here.parent / "src"))

project = "quorlen"
author = "The quorlen developers"
copyright = "2026, The quorlen developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinxarg.ext",
]

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# Every reference must resolve: an unresolved one is a warning, and
# scripts/docs.sh turns warnings into errors. Only names that live outside
# this site (no inventory of other projects is fetched) are let through.
nitpicky = True
# A name in single backticks, in a page or a docstring, is a reference to a
# Python object (a link), not the italic title it is in plain reStructuredText.
default_role = "py:obj"
nitpick_ignore_regex = [
    (r"py:class", r"(numpy|dask|distributed|os|pandas)\..*"),
    # The same projects' modules and classes named in running text
    # (`numpy.fft`, `pandas.DataFrame`): shown as code, without a link.
    (r"py:obj", r"(numpy|scipy|pandas)\.\w+"),
    # numpydoc's plain words for kinds of object.
    (r"py:class", r"(array_like|iterable|callable)"),
]

autodoc_member_order = "bysource"
# pybind11 puts a class's constructor signature in its __init__ docstring.
autoclass_content = "both"
# The numpydoc sections carry the types in words; the annotations (overloads
# and NumPy's expanded aliases among them) would only repeat them less clearly.
autodoc_typehints = "none"
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = True
# numpydoc's "optional" in a type field is a keyword, not a class.
napoleon_preprocess_types = True

# No typographic rewriting: it turns the "--" of an option into a dash and the
# quotes of a shell command into curly ones, in text (the command-line
# reference above all) that readers copy into a terminal.
smartquotes = False

html_theme = "alabaster"
html_title = "quorlen"
html_static_path: list[str] = []
