"""A proxy on 127.0.0.1 in front of the tests' S3 server that holds chosen requests until the test lets them go.

A test that stops a run part-way cannot race the run's speed: a quiet machine
finishes a small corpus before a poll sees it start. Through the gate, the
test decides when the run stands still (a read held at the proxy) and stops it
then, so the outcome no longer depends on how fast the machine is.

Every request the proxy has answered is kept in `answered`, and those waiting
in `held`; `wait_for` blocks until a condition over them holds.

A test can also have requests fail, through `decide(method, path)`, given
each request with its query: "pass" forwards it and relays the answer,
"drop" closes the connection without forwarding (a store that went away),
"lose answer" forwards it and closes the connection instead of answering
(the store took it; the client never hears so), "stall" holds the
connection open without a word until the proxy closes (a frozen store, or
one that took the body and never answers). A request that asks `Expect:
100-continue` is decided before its body: a "stall" then never says "100
Continue" (a store that ignores the header). Every decision is kept in
`seen`.
"""

import contextlib
import dataclasses
import http.client
import http.server
import threading
import time
import urllib.parse

# Headers that belong to one connection, not to the request the proxy passes on.
_HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "expect", "proxy-connection", "te", "upgrade"}


@dataclasses.dataclass(frozen=True)
class Request:
    method: str
    path: str  # without the query, unquoted: /bucket/key
    query: str

    @property
    def key(self):
        """The object's key below its bucket ('' for a request on the bucket itself)."""
        return self.path.lstrip("/").partition("/")[2]


class StoreGate:
    def __init__(self, upstream, decide=None):
        self._upstream = urllib.parse.urlsplit(upstream)
        self._changed = threading.Condition()
        self._rule = None
        self._released = 0
        self._decide = decide
        self.answered = []  # (Request, status), in the order the answers went out
        self.held = []
        self.seen = []  # (method, path with its query, decision)
        self.endpoint = None
        self.closing = threading.Event()

    def hold(self, rule):
        """Hold every request from now on for which `rule(request, gate)` is true; None holds nothing."""
        with self._changed:
            self._rule = rule
            self._changed.notify_all()

    def release(self):
        """Let every request held so far go on (later ones still meet the rule)."""
        with self._changed:
            self._released += 1
            self._changed.notify_all()

    def wait_for(self, condition, seconds=120):
        """Block until `condition(gate)` is true; fail after `seconds`, a guard against a hang."""
        deadline = time.monotonic() + seconds
        with self._changed:
            while not condition(self):
                left = deadline - time.monotonic()
                assert left > 0, f"the store's requests never met the condition; answered: {self.answered[-5:]}"
                self._changed.wait(left)

    def count(self, method, suffix, status=None):
        """How many requests `method` on keys ending in `suffix` were answered (with `status`, if given)."""
        return sum(
            1
            for request, answer in self.answered
            if request.method == method and request.key.endswith(suffix) and status in (None, answer)
        )

    def _decision(self, method, path):
        decision = "pass" if self._decide is None else self._decide(method, path)
        with self._changed:
            self.seen.append((method, path, decision))
        return decision

    def _pass(self, request):
        with self._changed:
            if self._rule is None or not self._rule(request, self):
                return
            ticket = self._released
            self.held.append(request)
            self._changed.notify_all()
            while self._released == ticket:
                self._changed.wait()
            self.held.remove(request)
            self._changed.notify_all()

    def _forward(self, method, target, headers, body):
        connection = http.client.HTTPConnection(self._upstream.hostname, self._upstream.port, timeout=60)
        try:
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.reason, response.getheaders(), response.read()
        finally:
            connection.close()

    def _answered(self, request, status):
        with self._changed:
            self.answered.append((request, status))
            self._changed.notify_all()


def _handler(gate):
    class Handler(http.server.BaseHTTPRequestHandler):
        # HTTP/1.1, so that a client's Expect: 100-continue is answered here.
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                chunks = []
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    chunk = self.rfile.read(size)
                    self.rfile.readline()
                    if size == 0:
                        break
                    chunks.append(chunk)
                return b"".join(chunks)
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def _stall(self):
            gate.closing.wait()
            self.close_connection = True

        def handle_expect_100(self):
            self._early = gate._decision(self.command, urllib.parse.unquote(self.path))
            if self._early == "stall":
                self._stall()
                return False
            return super().handle_expect_100()

        def _proxy(self):
            body = self._body()
            split = urllib.parse.urlsplit(self.path)
            request = Request(self.command, urllib.parse.unquote(split.path), split.query)
            gate._pass(request)
            decision = self.__dict__.pop("_early", None) or gate._decision(
                self.command, urllib.parse.unquote(self.path)
            )
            if decision == "stall":
                self._stall()
                return
            if decision == "drop":
                self.close_connection = True
                return
            headers = {name: value for name, value in self.headers.items() if name.lower() not in _HOP_BY_HOP}
            if body or self.command in ("PUT", "POST"):
                headers["Content-Length"] = str(len(body))
            status, reason, answer_headers, answer = gate._forward(self.command, self.path, headers, body)
            if decision == "lose answer":
                self.close_connection = True
                return
            try:
                self.send_response(status, reason)
                for name, value in answer_headers:
                    if name.lower() not in _HOP_BY_HOP and name.lower() != "content-length":
                        self.send_header(name, value)
                # A HEAD's answer names the length of the body it does not send.
                length = {n.lower(): v for n, v in answer_headers}.get("content-length", str(len(answer)))
                self.send_header("Content-Length", length if self.command == "HEAD" else str(len(answer)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer)
            finally:
                gate._answered(request, status)

        do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = _proxy

    return Handler


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client stopped while its request was held: its connection is
        # gone, which is what the test did, not a fault of the proxy.
        pass


@contextlib.contextmanager
def store_gate(upstream, decide=None):
    """A `StoreGate` in front of the S3 server at `upstream`, listening on a free port of 127.0.0.1."""
    gate = StoreGate(upstream, decide)
    server = _Server(("127.0.0.1", 0), _handler(gate))
    gate.endpoint = f"http://127.0.0.1:{server.server_address[1]}"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield gate
    finally:
        gate.closing.set()
        gate.hold(None)
        gate.release()
        server.shutdown()
        server.server_close()
        thread.join(10)
