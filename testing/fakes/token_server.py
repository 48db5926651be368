#!/usr/bin/env python3
"""A token service for the certificate-authenticated destination's tests: HTTPS on 127.0.0.1
(a free port), requiring a client certificate issued by the test CA.

  token_server.py CERT KEY CA REQUESTS [ACCOUNT ACCOUNT_KEY]

Prints the port once listening. Every request is appended to REQUESTS as one line: the path.
The path picks the answer:
  /token?ttl=S&container=C   200 with a token valid for S seconds (may be negative or a
                             fraction). With ACCOUNT and ACCOUNT_KEY the token is a container SAS
                             for container C (default "certc") signed with that key, so the client
                             built from it can really upload (to Azurite, for example).
  /403                       403
  /empty                     200 with no body
  /notjson                   200 "<html>not json</html>"
  /noexpires                 200 the token without "expires"
  /numexpires                200 "expires": 5
  /pieces?ttl=S              the token in many small chunks
  /stall                     answers nothing for 20 s
  /once?file=F               200 with the bytes of the file F as they are, once: the file is
                             removed, so that a later request for it answers 404
  /hold?release=F            answers nothing until the file F exists, then the token; appends
                             "/hold released" to REQUESTS then, or "/hold abandoned" when the
                             client closes the connection first
"""
import datetime
import http.server
import json
import os
import select
import ssl
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../libs/kelv/client/azure"))
import mint_sas  # noqa: E402

CERT, KEY, CA, REQUESTS = sys.argv[1:5]
ACCOUNT = sys.argv[5] if len(sys.argv) > 5 else "certaccount"
ACCOUNT_KEY = sys.argv[6] if len(sys.argv) > 6 else None
SERIAL = [0]


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%fZ")


def sas(container, expiry):
    """A container SAS signed with the account key (the minting of the Azure client's tests)."""
    if ACCOUNT_KEY is None:
        SERIAL[0] += 1
        return "sv=2020-10-02&sig=fake%d" % SERIAL[0]
    se = datetime.datetime.fromtimestamp(expiry, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    return mint_sas.container_sas(ACCOUNT, ACCOUNT_KEY, se, container)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, body, chunks=1):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if chunks > 1:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = max(1, len(body) // chunks)
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def token(self, q, with_expires=True, expires=None):
        ttl = float(q.get("ttl", ["3600"])[0])
        container = q.get("container", ["certc"])[0]
        exp = time.time() + ttl
        t = {"accountName": ACCOUNT, "containerName": container,
             "token": sas(container, max(exp, time.time() + 3600)), "url": "https://unused"}
        if with_expires:
            t["expires"] = rfc3339(exp) if expires is None else expires
        return json.dumps(t).encode()

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(u.query)
        with open(REQUESTS, "a") as f:
            f.write(self.path + "\n")
        if u.path == "/token":
            self.send(200, self.token(q))
        elif u.path == "/403":
            self.send(403, b'{"error":"forbidden"}')
        elif u.path == "/empty":
            self.send(200, b"")
        elif u.path == "/notjson":
            self.send(200, b"<html>not json</html>")
        elif u.path == "/noexpires":
            self.send(200, self.token(q, with_expires=False))
        elif u.path == "/numexpires":
            self.send(200, self.token(q, expires=5))
        elif u.path == "/pieces":
            self.send(200, self.token(q), chunks=40)
        elif u.path == "/hold":
            release = q.get("release", [""])[0]
            while not os.path.exists(release):
                readable, _, _ = select.select([self.connection], [], [], 0.1)
                if readable:  # nothing more is sent on this connection but its end
                    with open(REQUESTS, "a") as f:
                        f.write("/hold abandoned\n")
                    return
            with open(REQUESTS, "a") as f:
                f.write("/hold released\n")
            self.send(200, self.token(q))
        elif u.path == "/once":
            name = q.get("file", [""])[0]
            try:
                with open(name, "rb") as f:
                    body = f.read()
                os.remove(name)
            except OSError:
                self.send(404, b"")
                return
            self.send(200, body)
        elif u.path == "/stall":
            time.sleep(20)
            self.send(200, self.token(q))
        else:
            self.send(404, b"")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.load_verify_locations(CA)
    ctx.verify_mode = ssl.CERT_REQUIRED
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
