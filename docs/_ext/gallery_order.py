"""The gallery's examples in the order a reader meets the package.

A first fingerprint, comparing two, then audio files; examples not named here
follow, by file name.
"""

import pathlib

READING_ORDER = ("plot_four_signals.py", "plot_compare.py", "plot_audio_file.py")


class ReadingOrder:
    """sphinx-gallery's sort key for the examples of one folder."""

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __call__(self, filename):
        name = pathlib.Path(filename).name
        return (READING_ORDER.index(name) if name in READING_ORDER else len(READING_ORDER), name)

    def __repr__(self):
        return "ReadingOrder"
