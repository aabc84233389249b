"""A deadline for each attempt of a request to S3 that holds whatever the server does.

botocore's `connect_timeout` and `read_timeout` are aiohttp's socket
timeouts: each bounds one wait for the socket, not an attempt. A server
that never answers `Expect: 100-continue`, or takes a body and then says
nothing, was found to hold a request for minutes with a 30 s read timeout.
Here each attempt's sending and its answer's headers must be done within
`connect_timeout + read_timeout`, plus a second for every MiB the request
sends (a slow uplink is not a frozen store); past it the attempt ends as a
read timeout, which botocore retries as it would its own, so the attempts
stay those that `retries` asks for. The answer's body is then read under
the read timeout between blocks, which does hold.

This module is imported only where S3 is used: aiobotocore comes with the
`s3` extra alone.
"""

from __future__ import annotations

import asyncio
from typing import Any

from aiobotocore.httpsession import AIOHTTPSession  # type: ignore[import-untyped,unused-ignore]
from botocore.exceptions import ReadTimeoutError  # type: ignore[import-untyped,unused-ignore]

__all__ = ["SECONDS_PER_MIB_SENT", "DeadlineSession", "attempt_deadline"]

# The slowest uplink a request's body is allowed before the attempt counts as stalled: 1 MiB/s.
SECONDS_PER_MIB_SENT = 1.0


def attempt_deadline(connect_timeout: float, read_timeout: float, body_bytes: int) -> float:
    """The seconds one attempt may take to send its request and hear the answer's headers."""
    return connect_timeout + read_timeout + SECONDS_PER_MIB_SENT * body_bytes / 2**20


def _body_bytes(request: Any) -> int:
    # botocore states the length of what it sends, whatever holds the body (bytes, a file).
    stated = request.headers.get("Content-Length")
    if stated is not None and str(stated).isdigit():
        return int(stated)
    body = request.body
    if isinstance(body, (bytes, bytearray, memoryview)):
        return len(body)
    try:
        here = body.tell()
        size = int(body.seek(0, 2))
        body.seek(here)
        return size - int(here)
    except (AttributeError, OSError, TypeError, ValueError):
        return 0


class DeadlineSession(AIOHTTPSession):  # type: ignore[misc,unused-ignore]
    """aiobotocore's HTTP session with a deadline on each attempt."""

    def __init__(self, *args: Any, timeout: Any = None, **kwargs: Any) -> None:
        super().__init__(*args, timeout=timeout, **kwargs)
        connect, read = timeout if isinstance(timeout, (list, tuple)) else (timeout, timeout)
        self._timeouts = (float(connect or 60), float(read or 60))

    async def send(self, request: Any) -> Any:
        seconds = attempt_deadline(*self._timeouts, _body_bytes(request))
        try:
            return await asyncio.wait_for(super().send(request), seconds)
        except asyncio.TimeoutError:
            raise ReadTimeoutError(endpoint_url=request.url) from None
