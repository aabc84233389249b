"""Runs over corpora, from inputs to manifest.

Inputs become file tasks; each task is read, fingerprinted and written
where its output goes, under the lock of that output, in this process, a
pool of worker processes or on a Dask cluster; the manifest says what is
done.
"""
