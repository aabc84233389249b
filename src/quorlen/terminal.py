"""Text bound for a terminal or a log: one line stays one line, whatever the names in it hold.

File names may hold any byte but "/" and NUL: a newline in a name would
split "one line per file" in two, and an escape sequence could redraw the
terminal. Every line the command prints goes through `printable`.
"""

from __future__ import annotations

import unicodedata

__all__ = ["printable"]

_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
# Categories that end a line, move the cursor or stand for a byte that did
# not decode: controls, line and paragraph separators, lone surrogates.
_ESCAPED_CATEGORIES = frozenset({"Cc", "Zl", "Zp", "Cs"})


def _escape(char: str) -> str:
    named = _NAMED.get(char)
    if named is not None:
        return named
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:
        # os.fsdecode keeps an undecodable byte as this surrogate: show the byte.
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: str) -> str:
    """`text` with every control character, line separator and undecodable byte written as an escape.

    Parameters
    ----------
    text : str
        A line to print, such as a message naming a file.

    Returns
    -------
    str
        The same line, unchanged where it was printable, which never holds
        a line break or a terminal control sequence.

    Examples
    --------
    >>> printable("a\\nb.wav: corrupt")
    'a\\\\nb.wav: corrupt'
    """
    if text.isprintable():
        return text
    return "".join(_escape(c) if unicodedata.category(c) in _ESCAPED_CATEGORIES else c for c in text)
