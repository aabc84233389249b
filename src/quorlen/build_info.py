"""What `quorlen --version` says: the package's version and the facts of the module's build."""

from __future__ import annotations

import importlib
from typing import Any

import _quorlen_core

from .version import __version__

__all__ = ["build_facts", "version_report"]


def build_facts() -> Any:
    """The facts of the module's build (a dict), or None where they were not built."""
    # A build without the facts module (a source tree on PYTHONPATH, a
    # variant build of _quorlen_core alone) still answers with the version.
    try:
        return importlib.import_module("quorlen._build_facts").facts()
    except ImportError:
        return None


def version_report() -> str:
    """The package's version, then one line per build fact.

    Examples
    --------
    >>> from quorlen.build_info import version_report
    >>> version_report().splitlines()[0].startswith("quorlen ")
    True
    """
    lines = [f"quorlen {__version__}", f"module: {_quorlen_core.__file__}"]
    facts = build_facts()
    if facts is None:
        lines.append("build facts: unknown (quorlen._build_facts is not built)")
        return "\n".join(lines)
    running = f"{facts['libc']} {facts['libc_running']}" if facts["libc_running"] else facts["libc"]
    built = f" (built against {facts['libc_built']})" if facts["libc_built"] else ""
    lines += [
        f"kernel sets compiled: {', '.join(facts['compiled'])}",
        f"kernel sets this CPU runs: {', '.join(facts['runnable'])}",
        f"kernel set dispatched on this CPU: {facts['dispatched']}",
        f"C library: {running}{built}",
    ]
    return "\n".join(lines)
