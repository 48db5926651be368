#!/usr/bin/env python3
"""A stand-in for the login authority's client-credentials token endpoint, for the tests.

usage: token_server.py CERT KEY TENANT CLIENT_ID CLIENT_SECRET EXPIRES_IN COUNT_FILE

Serves https on a free loopback port and prints "port N". A POST to /TENANT/oauth2/v2.0/token
with the right form gets a JWT-shaped token for the storage audience that expires after
EXPIRES_IN seconds (sent as text when it is written with a leading "s", e.g. "s60"); anything
else gets 400 with an OAuth2 error. Each request adds a line to COUNT_FILE.
"""
import base64
import http.server
import json
import ssl
import sys
import time
import urllib.parse

CERT, KEY, TENANT, CLIENT_ID, SECRET, EXPIRES, COUNT = sys.argv[1:8]


def b64(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        with open(COUNT, "a") as f:
            f.write(self.path + "\n")
        form = dict(urllib.parse.parse_qsl(body))
        want = {"grant_type": "client_credentials", "client_id": CLIENT_ID, "client_secret": SECRET,
                "scope": "https://storage.azure.com/.default"}
        if self.path != "/%s/oauth2/v2.0/token" % TENANT or form != want:
            self.reply(400, {"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret.\r\nTrace ID: 1"})
            return
        secs = int(EXPIRES.lstrip("s"))
        now = int(time.time())
        claims = {"iss": "https://sts.windows.net/%s/" % TENANT, "aud": "https://storage.azure.com",
                  "nbf": now - 60, "iat": now - 60, "exp": now + secs, "oid": "kv-test"}
        token = b64({"alg": "RS256", "typ": "JWT"}) + "." + b64(claims) + ".c2lnbmF0dXJl"
        self.reply(200, {"token_type": "Bearer", "access_token": token,
                         "expires_in": EXPIRES[1:] if EXPIRES.startswith("s") else secs})

    def log_message(self, *args):
        pass


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
