"""An HTTP proxy on 127.0.0.1 in front of the S3 server that loses requests or answers when a test says so.

Each request is read whole, then given to the test's `decide(method, path)`:
"pass" forwards it and relays the answer, "drop" closes the connection
without forwarding (a store that went away), "lose answer" forwards it and
closes the connection instead of answering (the store took it; the client
never hears so), "stall" holds the connection open without a word until the
proxy closes (a frozen store, or one that took the body and never answers).
A request that asks `Expect: 100-continue` is decided before its body: a
"stall" then never says "100 Continue" (a store that ignores the header).
Every decision is kept in `seen`, so that a test can wait for the request it
is about.
"""

import contextlib
import http.client
import http.server
import threading
import urllib.parse

# Hop-by-hop headers stay with their connection; Content-Length is set again for the relayed body.
_NOT_RELAYED = {"connection", "keep-alive", "transfer-encoding", "content-length", "proxy-connection"}


class FaultyProxy:
    def __init__(self, target, decide):
        self.target = urllib.parse.urlsplit(target)
        self.decide = decide
        self.seen = []
        self.lock = threading.Lock()
        self.endpoint = None
        self.closing = threading.Event()

    def note(self, method, path, decision):
        with self.lock:
            self.seen.append((method, path, decision))


def _handler(proxy):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _decide(self):
            decision = proxy.decide(self.command, urllib.parse.unquote(self.path))
            proxy.note(self.command, urllib.parse.unquote(self.path), decision)
            return decision

        def _stall(self):
            proxy.closing.wait()
            self.close_connection = True

        def handle_expect_100(self):
            self._early = self._decide()
            if self._early == "stall":
                self._stall()
                return False
            return super().handle_expect_100()

        def _any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            decision = self.__dict__.pop("_early", None) or self._decide()
            if decision == "stall":
                self._stall()
                return
            if decision == "drop":
                self.close_connection = True
                return
            upstream = http.client.HTTPConnection(proxy.target.hostname, proxy.target.port, timeout=60)
            try:
                headers = {k: v for k, v in self.headers.items() if k.lower() not in _NOT_RELAYED | {"expect"}}
                upstream.request(self.command, self.path, body=body, headers=headers)
                answer = upstream.getresponse()
                data = answer.read()
            finally:
                upstream.close()
            if decision == "lose answer":
                self.close_connection = True
                return
            self.send_response(answer.status, answer.reason)
            for key, value in answer.getheaders():
                # A HEAD's Content-Length is the object's size, which s3fs reads.
                if key.lower() not in _NOT_RELAYED or (self.command == "HEAD" and key.lower() == "content-length"):
                    self.send_header(key, value)
            if self.command != "HEAD":
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _any

    return Handler


@contextlib.contextmanager
def faulty_proxy(target, decide):
    """A proxy to the server at the URL `target`, on a free port of 127.0.0.1; its URL is `.endpoint`."""
    proxy = FaultyProxy(target, decide)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler(proxy))
    server.daemon_threads = True
    proxy.endpoint = f"http://127.0.0.1:{server.server_address[1]}"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield proxy
    finally:
        proxy.closing.set()
        server.shutdown()
        server.server_close()
        thread.join(10)
