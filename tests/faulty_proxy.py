"""An HTTP proxy on 127.0.0.1 in front of the S3 server that loses requests or answers when a test says so.

Each request is read whole, then given to the test's `decide(method, path)`:
"pass" forwards it and relays the answer, "drop" closes the connection
without forwarding (a store that went away), "lose answer" forwards it and
closes the connection instead of answering (the store took it; the client
never hears so). Every decision is kept in `seen`, so that a test can wait
for the request it is about.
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

    def note(self, method, path, decision):
        with self.lock:
            self.seen.append((method, path, decision))


def _handler(proxy):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            decision = proxy.decide(self.command, urllib.parse.unquote(self.path))
            proxy.note(self.command, urllib.parse.unquote(self.path), decision)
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
        server.shutdown()
        server.server_close()
        thread.join(10)
