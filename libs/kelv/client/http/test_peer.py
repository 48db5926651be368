#!/usr/bin/python3
"""Loopback HTTP/1.1 peer of the HTTP layer's tests. Prints "port <n>" once it listens.

  test_peer.py [ERROR_TEXT]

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
name selects them); other requests to such a path succeed with the status a store documents (an
Azure request, by its x-ms-version header: 201 to a PUT, 202 to a DELETE; else 200), an ETag,
"hello" to a GET, and the answers of an S3 multipart upload to its POSTs:
  .../flaky<n>/...    the first n requests to the path answer 503 with an S3/Azure error body
  .../dropfirst<n>/.. the first n requests to the path are read and the connection is closed
  .../dropsecond/...  the second request of every connection is read and the connection closed
  .../echoerr/...     403 with an error body whose message quotes the target and every header
  .../driphead<n>/... the first n requests to the path get their answer one byte at a time
  .../dripbody<n>/... the first n get the status and headers at once, then a 200-byte body one byte
                      at a time
  .../stallat<k>/...  the k-th request to the path is read no further than 64 KiB of its body for
                      STALL seconds, then its connection is closed; every answer on such a path
                      closes its connection, so that each request starts with small buffers
  .../err200/...      200 with an XML error body, as a captive portal or a broken proxy answers
  .../portal/...      200 with an HTML page and no ETag to every request, as a captive portal
                      answers
  .../huge<n>/...     the success answer of a store (status and ETag) with a body of n MiB, sent
                      as fast as the client takes it
  .../burst<k>/...    the success answer's status and ETag under Content-Length 1000000000000,
                      then k KB of the body every BURST seconds (0.5 s, or the environment's
                      KV_PEER_BURST), for ever
  /sent/<path>        how many body bytes the answers to /<path> have sent so far (decimal)
  .../partial/...     a GET gets 206 with Content-Range bytes 0-99/1000 and those 100 bytes,
                      whether it asked for a range or not
  .../errtext/...     403 with an error body whose code and message are the bytes of the file
                      ERROR_TEXT as they are at that request (control characters as character
                      references, the rest as it is, valid UTF-8 or not)
  /count/<path>       how many requests /<path> has had (decimal)
"""
import hashlib
import io
import json
import os
import re
import socketserver
import sys
import threading
import time
from xml.sax.saxutils import escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def xml_text(data):
    """Bytes as XML character data: markup escaped, control characters (which an XML reader would
    drop or turn into line feeds) as character references, other bytes untouched."""
    markup = escape(data.decode("latin-1")).encode("latin-1")
    return re.sub(rb"[\x00-\x1f\x7f]", lambda m: b"&#%d;" % m.group()[0], markup)


COUNTS = {}
SENT = {}
COUNTS_LOCK = threading.Lock()
DRIP = 0.05  # seconds between the bytes of a dripped answer
STALL = 10
BURST = float(os.environ.get("KV_PEER_BURST", "0.5"))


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
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _success(self, path, body=None):
        """The answer of a store that did what was asked."""
        query = path.split("?", 1)[1] if "?" in path else ""
        status = 200
        if self.headers.get("x-ms-version"):
            status = {"PUT": 201, "DELETE": 202}.get(self.command, 200)
        if body is None:
            body = b"hello" if self.command == "GET" else b""
            if self.command == "POST" and any(q in ("uploads", "uploads=") for q in query.split("&")):
                body = b"<InitiateMultipartUploadResult><UploadId>up1</UploadId></InitiateMultipartUploadResult>"
            elif self.command == "POST" and "uploadId=" in query:
                body = b"<CompleteMultipartUploadResult><ETag>\"abc-3\"</ETag></CompleteMultipartUploadResult>"
        self._send(status, body, extra=[("ETag", '"0123abcd"')])

    def _drip(self, path, headers_at_once):
        """The success answer one byte at a time (after its header block, with headers_at_once)."""
        real, self.wfile = self.wfile, io.BytesIO()
        self._success(path, None if not headers_at_once else b"<!-- " + b"." * 191 + b" -->")
        data, self.wfile = self.wfile.getvalue(), real
        start = data.index(b"\r\n\r\n") + 4 if headers_at_once else 0
        try:
            self.wfile.write(data[:start])
            self.wfile.flush()
            for i in range(start, len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(DRIP)
        except OSError:
            self.close_connection = True

    def _flood(self, path, bare, n, bursts):
        """The success answer's status line and headers, then a body far larger than a write's
        answer: n MiB at full speed, or (bursts) n KB every BURST seconds of an announced
        1000000000000 bytes. Every body byte sent counts in SENT[bare]. A HEAD has no body."""
        if self.command == "HEAD":
            self._success(path)
            return
        real, self.wfile = self.wfile, io.BytesIO()
        self._success(path, b"")
        head, self.wfile = self.wfile.getvalue(), real
        length = 10 ** 12 if bursts else n << 20
        head = head.replace(b"Content-Length: 0\r\n", b"Content-Length: %d\r\n" % length)
        self.close_connection = True
        block = b"<" * (n * 1000 if bursts else 1 << 20)
        try:
            self.wfile.write(head)
            self.wfile.flush()
            left = length
            while left > 0:
                data = block[:left]
                self.wfile.write(data)
                self.wfile.flush()
                left -= len(data)
                with COUNTS_LOCK:
                    SENT[bare] = SENT.get(bare, 0) + len(data)
                if bursts:
                    time.sleep(BURST)
        except OSError:
            pass

    def _fault(self, path):
        """Answers a request to a fault path; False when the path names no fault. The body of a
        request is read here only when the path names a fault."""
        bare = path.split("?", 1)[0]
        segments = bare.split("/")
        with COUNTS_LOCK:
            COUNTS[bare] = COUNTS.get(bare, 0) + 1
            seen = COUNTS[bare]
        if not any(seg.startswith(("flaky", "dropfirst", "driphead", "dripbody", "stallat", "huge", "burst")) or
                   seg in ("dropsecond", "echoerr", "err200", "errtext", "portal", "partial") for seg in segments):
            return False
        if any(seg.startswith("stallat") for seg in segments):
            self.close_connection = True
            if any(seg == "stallat%d" % seen for seg in segments):
                self.rfile.read(min(65536, int(self.headers.get("Content-Length") or 0)))
                time.sleep(STALL)
                return True
        self._body()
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
            for name, headers_at_once in (("driphead", False), ("dripbody", True)):
                if seg.startswith(name) and seg[len(name):].isdigit() and seen <= int(seg[len(name):]):
                    self._drip(path, headers_at_once)
                    return True
            if seg == "errtext":
                with open(sys.argv[1], "rb") as f:
                    text = xml_text(f.read())
                self._send(403, b"<?xml version=\"1.0\"?><Error><Code>" + text + b"</Code><Message>" + text +
                           b"</Message></Error>", "application/xml")
                return True
            if seg == "partial" and self.command == "GET":
                self._send(206, b"p" * 100, extra=[("Content-Range", "bytes 0-99/1000")])
                return True
            if seg == "portal":
                self._send(200, b"<!DOCTYPE html><html><head><title>Sign in</title></head><body>"
                           b"<p>Sign in to the network first.</p></body></html>", "text/html; charset=utf-8")
                return True
            for name in ("huge", "burst"):
                if seg.startswith(name) and seg[len(name):].isdigit():
                    self._flood(path, bare, int(seg[len(name):]), name == "burst")
                    return True
            if seg == "err200":
                self._send(200, b"<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed</Code><Message>"
                           b"Sign in to the network first.</Message></Error>", "application/xml")
                return True
        self._success(path)
        return True

    def handle_any(self):
        self.count += 1
        target = self.path
        path = target.split("://", 1)[-1]
        if "://" in target:
            path = "/" + path.split("/", 1)[1] if "/" in path else "/"
        for name, table in (("/count/", COUNTS), ("/sent/", SENT)):
            if path.startswith(name):
                self._body()
                with COUNTS_LOCK:
                    n = table.get(path[len(name) - 1:].split("?", 1)[0], 0)
                self._send(200, str(n).encode(), "text/plain")
                return
        if self._fault(path):
            return
        body = self._body()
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
