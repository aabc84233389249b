"""An HTTP proxy on 127.0.0.1 in front of the S3 server that loses requests or answers when a test says so.

It is `store_gate`'s proxy with a `decide(method, path)`: see there for the
decisions, and `seen` for the record of them.
"""

from store_gate import store_gate


def faulty_proxy(target, decide):
    """A proxy to the server at the URL `target`, on a free port of 127.0.0.1; its URL is `.endpoint`."""
    return store_gate(target, decide)
