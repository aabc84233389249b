"""Sphinx configuration of the quorlen documentation site (scripts/docs.sh builds it)."""

import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
# The package is documented from this tree, so that a docstring edited here
# shows without a reinstall; _quorlen_core comes from the environment.
sys.path.insert(0, str(here.parent / "src"))
# The site's own small extensions.
sys.path.insert(0, str(here / "_ext"))

project = "quorlen"
author = "The quorlen developers"
copyright = "2026, The quorlen developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinxarg.ext",
    "full_size_images",
]

# The pages are Markdown; the gallery's pages are the reStructuredText that
# sphinx-gallery writes.
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]

# The gallery (sphinx-gallery, loaded in setup below): every example in
# examples/ whose name starts with plot_ is run by the build,
# in that folder, with what it prints and the pictures it draws: matplotlib's
# open figures and the PNGs quorlen's drawings write (written_pictures).
# The other scripts there are commands (the demo, the example audio), not
# pages.
sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "examples",
    "filename_pattern": r"/plot_",
    "ignore_pattern": r"^(?!plot_).*\.py$",
    "image_scrapers": ("matplotlib", "written_pictures.scrape"),
    "within_subsection_order": "gallery_order.ReadingOrder",
    # An example that fails fails the build.
    "abort_on_example_error": True,
    # Every build runs every example: what they draw follows the package
    # (quorlen.plot above all), not only their own source, so a picture kept
    # from an earlier build because its script is unchanged could be stale.
    "run_stale_examples": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_memory": False,
    "line_numbers": False,
}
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

# furo: a text column that leaves room, tables and code that scroll sideways
# instead of running off the page, and a sidebar with every page.
html_theme = "furo"
html_title = "quorlen"
html_static_path = ["_static"]
html_css_files = ["wide.css"]


def setup(app):
    # The gallery belongs to this site's own pages: a build of other pages
    # with these settings (the tests of the settings) has no examples/ beside it.
    if pathlib.Path(app.srcdir).resolve() == here:
        app.setup_extension("sphinx_gallery.gen_gallery")
