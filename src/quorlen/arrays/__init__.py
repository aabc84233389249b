"""Fingerprints of arrays in memory: on one core, on several (processes or threads), or as Dask arrays."""
