"""Results compared as the bytes they hold, so that NaN payloads and signed zeros count too."""


def same_bits(a, b):
    """Both float32 arrays of one shape with the same bytes."""
    return a.dtype == b.dtype == "float32" and a.shape == b.shape and a.tobytes() == b.tobytes()
