"""Audio files: a whole file or one stretch of it, mixed and resampled as asked.

And which formats a folder scan takes.
"""
