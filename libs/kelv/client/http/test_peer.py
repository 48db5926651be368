#!/usr/bin/python3
"""Loopback HTTP/1.1 peer of the HTTP layer's tests. Prints "port <n>" once it listens.

Paths (the request target decides, so the peer also serves as a forwarding proxy):
  /echo...            200, JSON: method, target, headers as received (in order), body length and
                      sha256, the client's port (a reused connection keeps it), requests so far on
                      this connection
  /status/<code>      that status with an XML error body
  /big/<n>            n bytes of a repeating pattern
  /redirect           302 to /echo
  /stall              reads the request and never answers
  /stall-body         headers and 10 of 100 body bytes, then nothing
  /cut                headers and 10 of 100 body bytes, then the connection is closed

Faults of an object store, chosen by a segment anywhere in the path (so that a bucket or container
name selects them); other requests to such a path succeed (200, an ETag, "hello" to a GET):
  .../flaky<n>/...    the first n requests to the path answer 503 with an S3/Azure error body
  .../dropfirst<n>/.. the first n requests to the path are read and the connection is closed
  .../dropsecond/...  the second request of every connection is read and the connection closed
  .../echoerr/...     403 with an error body whose message quotes the target and every header
  /count/<path>       how many requests /<path> has had (decimal)
"""
import hashlib
import json
import socketserver
import sys
import threading
import time
from xml.sax.saxutils import escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


COUNTS = {}
COUNTS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.count = 0

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, code, body, ctype="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _fault(self, path):
        """Answers a request to a fault path; False when the path names no fault."""
        bare = path.split("?", 1)[0]
        segments = bare.split("/")
        with COUNTS_LOCK:
            COUNTS[bare] = COUNTS.get(bare, 0) + 1
            seen = COUNTS[bare]
        for seg in segments:
            if seg.startswith("flaky") and seg[5:].isdigit() and seen <= int(seg[5:]):
                self._send(503, b"<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>Please reduce "
                           b"your request rate.</Message></Error>", "application/xml",
                           [("x-ms-error-code", "ServerBusy")])
                return True
            if (seg.startswith("dropfirst") and seg[9:].isdigit() and seen <= int(seg[9:])) or \
                    (seg == "dropsecond" and self.count == 2):
                self.close_connection = True
                return True
            if seg == "echoerr":
                quoted = "request %s %s headers: %s" % (self.command, self.path, "; ".join(
                    "%s=%s" % (k, v) for k, v in self.headers.raw_items()))
                self._send(403, ("<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>%s"
                                 "</Message></Error>" % escape(quoted)).encode(), "application/xml")
                return True
        if not any(seg.startswith(("flaky", "dropfirst")) or seg == "dropsecond" for seg in segments):
            return False
        self._send(200, b"hello" if self.command == "GET" else b"", extra=[("ETag", '"0123abcd"')])
        return True

    def handle_any(self):
        self.count += 1
        body = self._body()
        target = self.path
        path = target.split("://", 1)[-1]
        if "://" in target:
            path = "/" + path.split("/", 1)[1] if "/" in path else "/"
        if path.startswith("/count/"):
            with COUNTS_LOCK:
                n = COUNTS.get(path[len("/count"):].split("?", 1)[0], 0)
            self._send(200, str(n).encode(), "text/plain")
        elif self._fault(path):
            pass
        elif path.startswith("/echo"):
            out = {
                "method": self.command,
                "target": target,
                "headers": [[k, v] for k, v in self.headers.raw_items()],
                "length": len(body),
                "sha256": hashlib.sha256(body).hexdigest(),
                "port": self.client_address[1],
                "count": self.count,
            }
            self._send(200, json.dumps(out).encode(), "application/json", [("X-Multi", "a"), ("x-multi", "b")])
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            self._send(code, b"<Error><Code>Oops</Code><Message>it failed</Message></Error>", "application/xml")
        elif path.startswith("/big/"):
            n = int(path.split("/")[2])
            pattern = bytes(range(256)) * 4096
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            sent = 0
            while sent < n:
                chunk = pattern[: min(len(pattern), n - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
        elif path.startswith("/redirect"):
            self._send(302, b"", extra=[("Location", "/echo")])
        elif path.startswith("/stall-body") or path.startswith("/cut"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            if path.startswith("/cut"):
                self.close_connection = True
                return
            time.sleep(3600)
        elif path.startswith("/stall"):
            time.sleep(3600)
        else:
            self._send(404, b"not here", "text/plain")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    print("port %d" % srv.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), srv.shutdown()), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
