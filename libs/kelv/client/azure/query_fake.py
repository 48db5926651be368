#!/usr/bin/env python3
"""A stand-in for the Blob service's Query Blob Contents, for the tests.

usage: query_fake.py DIR

Listens on a free loopback port and prints "port N". Every request is answered with the status
in DIR/status (200 when absent) and the bytes of DIR/answer; the request line, its headers and
its body are written to DIR/request.
"""
import http.server
import os
import sys

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(os.path.join(DIR, "request.tmp"), "wb") as f:
            f.write(("%s %s\n" % (self.command, self.path)).encode())
            for k, v in self.headers.items():
                f.write(("%s: %s\n" % (k.lower(), v)).encode())
            f.write(b"\n" + body)
        os.replace(os.path.join(DIR, "request.tmp"), os.path.join(DIR, "request"))
        status = 200
        if os.path.exists(os.path.join(DIR, "status")):
            status = int(open(os.path.join(DIR, "status")).read())
        data = open(os.path.join(DIR, "answer"), "rb").read()
        self.send_response(status)
        self.send_header("Content-Type", "avro/binary" if status == 200 else "application/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_POST = answer
    do_GET = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
