"""A web server on 127.0.0.1 for the tests that read http:// URLs: a folder's files, with or without ranges."""

import contextlib
import functools
import http.server
import io
import re
import threading


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Files of a folder, answering ranges only when the server says it does (the standard one never does)."""

    ranges = False

    def log_message(self, *args):
        pass

    def send_head(self):
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if not (self.ranges and wanted):
            return super().send_head()
        with open(self.translate_path(self.path), "rb") as file:
            data = file.read()
        start = int(wanted.group(1))
        end = min(int(wanted.group(2) or len(data) - 1), len(data) - 1)
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        return io.BytesIO(data[start : end + 1])


@contextlib.contextmanager
def http_server(folder, ranges):
    handler = type("Handler", (_Handler,), {"ranges": ranges})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=folder))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)
