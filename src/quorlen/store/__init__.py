"""Files that may live in object storage: one small layer over fsspec.

URLs and what they may show, options and reachability, stamps and
listings, reading and writing. This room knows nothing of runs: the
names it writes under are given to it, or are its own.
"""
