"""Worker processes of this machine and the memory they share.

How they start, which signals wait while they do, how they end.
"""
