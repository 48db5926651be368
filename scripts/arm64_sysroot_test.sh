#!/usr/bin/env bash
# The device sysroot's download, against a package mirror of our own on loopback: a download cut
# short names the package, leaves no sysroot behind, and the next run starts over and completes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A one-package arm64 repository: the package holds the dynamic loader the script checks for.
mkdir -p "$tmp/pkg/DEBIAN" "$tmp/pkg/lib" "$tmp/repo"
: >"$tmp/pkg/lib/ld-linux-aarch64.so.1"
head -c 200000 /dev/urandom >"$tmp/pkg/lib/payload"
cat >"$tmp/pkg/DEBIAN/control" <<EOF
Package: kv-probe-dev
Version: 1.0
Architecture: arm64
Maintainer: nobody <nobody@localhost>
Description: probe
EOF
dpkg-deb -Zgzip -z0 --build "$tmp/pkg" "$tmp/repo/kv-probe-dev_1.0_arm64.deb" >/dev/null
deb=$tmp/repo/kv-probe-dev_1.0_arm64.deb
cat >"$tmp/repo/Packages" <<EOF
Package: kv-probe-dev
Version: 1.0
Architecture: arm64
Maintainer: nobody <nobody@localhost>
Filename: ./kv-probe-dev_1.0_arm64.deb
Size: $(stat -c %s "$deb")
SHA256: $(sha256sum "$deb" | cut -d' ' -f1)
Description: probe

EOF

# The mirror serves the package lists whole, and the package whole or, while the file "cut"
# exists, only its first half before it drops the connection.
cat >"$tmp/server.py" <<'EOF'
import http.server, os, sys
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        path = os.path.join(root, "repo", os.path.normpath(self.path.lstrip("/")))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if path.endswith(".deb") and os.path.exists(os.path.join(root, "cut")):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)
httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(root, "port.new"), "w") as f:
    f.write(str(httpd.server_address[1]))
os.rename(os.path.join(root, "port.new"), os.path.join(root, "port"))
httpd.serve_forever()
EOF
python3 "$tmp/server.py" "$tmp" &
server=$!
for _ in $(seq 100); do [ -f "$tmp/port" ] && break; sleep 0.05; done
[ -f "$tmp/port" ] || fail "the mirror did not start"
echo "deb [trusted=yes] http://127.0.0.1:$(cat "$tmp/port")/ ./" >"$tmp/mirror.list"

run() {
  KV_ARM64_SOURCES=$tmp/mirror.list KV_ARM64_PACKAGES=kv-probe-dev \
    bash "$here/arm64-sysroot.sh" "$tmp/out/sysroot" >"$tmp/stdout" 2>"$tmp/stderr"
}

touch "$tmp/cut"
if run; then fail "a download cut short was reported as success"; fi
grep -q 'arm64 sysroot: the download of kv-probe-dev failed or was cut short; run again to start over' "$tmp/stderr" ||
  { cat "$tmp/stderr" >&2; fail "the error does not name the package"; }
[ ! -e "$tmp/out/sysroot" ] && [ ! -e "$tmp/out/sysroot.new" ] || fail "a half-made sysroot was left behind"
[ -z "$(ls -A "$tmp/out/sysroot.apt/cache/archives/partial")" ] || fail "the cut download was kept for the next run"

rm "$tmp/cut"
run || { cat "$tmp/stderr" >&2; fail "the run after the failure did not complete"; }
[ -f "$tmp/out/sysroot/lib/payload" ] && cmp -s "$tmp/out/sysroot/lib/payload" "$tmp/pkg/lib/payload" ||
  fail "the package was not unpacked whole"
[ "$(cat "$tmp/out/sysroot/.kv-packages")" = kv-probe-dev ] || fail "the sysroot does not record its packages"

run || fail "a third run failed"
grep -q 'is up to date' "$tmp/stdout" || fail "a complete sysroot was made again"
echo "arm64 sysroot download: 3 passed, 0 failed"
