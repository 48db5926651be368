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
"""
import hashlib
import json
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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

    def handle_any(self):
        self.count += 1
        body = self._body()
        target = self.path
        path = target.split("://", 1)[-1]
        if "://" in target:
            path = "/" + path.split("/", 1)[1] if "/" in path else "/"
        if path.startswith("/echo"):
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
