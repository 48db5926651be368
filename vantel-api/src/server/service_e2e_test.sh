#!/bin/bash
# vantel-service end to end: the built program on a private bus, with curl over TCP and the unix
# socket, nginx in front of the socket, setfacl, and a syslog receiver. Everything fixed (port
# 3000, /run/vantel, /etc/passwd and /etc/group, /dev/log) lives in private network and mount
# namespaces, so parallel runs and the machine are never touched.
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

BIN=$KV_BIN/vantel-service
UNITS=$KV_SOURCE_DIR/vantel-api/tests/units
PEER=$KV_SOURCE_DIR/libs/dbus/test_peer.py

# Our own /run (for /run/vantel) and copies of the user and group files with the web server's
# user and the viewer group.
mount -t tmpfs tmpfs /run
mkdir -p /run/vantel
cp /etc/passwd "$T/passwd"; cp /etc/group "$T/group"
mount --bind "$T/passwd" /etc/passwd
mount --bind "$T/group" /etc/group

mkdir -p "$T/res/web-ui/sub" "$T/empty" "$T/units2"
echo '<html>index</html>' >"$T/res/web-ui/index.html"
echo 'sub index' >"$T/res/web-ui/sub/index.html"
echo '<p>doc</p>' >"$T/res/web-ui/cu-doc.html"
head -c 100 /dev/urandom >"$T/res/web-ui/hundred.bin"
echo secret >"$T/res/secret.txt"
touch -d '2020-01-02 03:04:05 UTC' "$T/res/web-ui/hundred.bin"

# Runs the service in the background with the given options; waits until it answers or exits.
# START_WRAP, when set, is a command the service runs under (taskset).
start() {
  ${START_WRAP:-} "$BIN" "$@" >"$T/out" 2>"$T/err" &
  svc=$!
  pids+=("$svc")
  for _ in $(seq 1 200); do
    if ! kill -0 "$svc" 2>/dev/null; then return 1; fi
    if grep -q -- --use-uds <<<"$*"; then
      [ -S /run/vantel/proxysocket.sock ] && curl -s -o /dev/null --unix-socket /run/vantel/proxysocket.sock http://x/ && return 0
    else
      curl -s -o /dev/null http://127.0.0.1:3000/ && return 0
    fi
    sleep 0.05
  done
  return 1
}
stop() {
  kill -INT "$svc"
  wait "$svc"
  expect_eq "exit status after SIGINT" 0 "$?"
}
# Runs the service to its end; sets status, out, err.
run_to_end() {
  "$BIN" "$@" >"$T/out" 2>"$T/err"
  status=$?
  out=$(cat "$T/out"); err=$(cat "$T/err")
}
# For a start that must fail: a service that serves after all is stopped instead of hanging the test.
run_to_end_bounded() {
  timeout -s INT 30 "$BIN" "$@" >"$T/out" 2>"$T/err"
  status=$?
  out=$(cat "$T/out"); err=$(cat "$T/err")
}
# Sends the bytes of $1 as they are on a connection to port 3000; prints the status line and the
# body of the answer.
raw() {
  /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", 3000), timeout=30)
s.sendall(sys.argv[1].encode("utf-8", "surrogateescape"))
got = b""
while True:
    b = s.recv(65536)
    if not b: break
    got += b
head, _, body = got.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), body.decode(errors="replace"))' "$1"
}
# curl: prints "<status> <body>" and leaves the headers in $T/h.
req() { : >"$T/b"; curl -s -o "$T/b" -D "$T/h" -w '%{http_code}' "$@"; printf ' %s' "$(tr -d '\0' <"$T/b")"; }
header() { grep -i "^$1:" "$T/h" | tr -d '\r' | cut -d' ' -f2-; }

# --- command line ----------------------------------------------------------------------------
run_to_end; expect_eq "no arguments" 2 "$status"
expect_match "no arguments names both" '--cu-dir-1 <CU_DIR_1>.*--resource-dir <RESOURCE_DIR>' "$(tr '\n' ' ' <<<"$err")"
CU_DIR_1=a RESOURCE_DIR=b run_to_end; expect_eq "environment is not read" 2 "$status"
run_to_end -V; expect_eq "-V status" 0 "$status"; expect_eq "-V text" "$(printf 'vantel-api 0.1.0\nX')" "$(cat "$T/out"; printf X)"
run_to_end --help; expect_eq "--help" 0 "$status"; expect_match "--help text" 'Vantel API framework' "$out"
run_to_end --cu-dir-1 a --resource-dir b --log-level INFO; expect_eq "INFO" 2 "$status"
expect_match "usage error form" '^error: .*For more information try --help$' "$(tr '\n' ' ' <<<"$err" | sed 's/ $//')"
run_to_end --cu-dir-1 a --resource-dir b --use-uds true; expect_eq "stray argument" 2 "$status"
run_to_end --cu-dir-1 a --cu-dir-1 a --resource-dir b; expect_eq "twice" 2 "$status"
run_to_end --cu-dir-1 $'\xff' --resource-dir b; expect_eq "not UTF-8" 2 "$status"
DBUS_SESSION_BUS_ADDRESS='unix:path=/nonexistent/"bus' run_to_end --cu-dir-1 a --resource-dir b --log-level=debug
expect_eq "bus failure status" 1 "$status"
expect_match "bus failure text, quoted" '^Error: "Could not own bus name: .*/nonexistent/\\"bus' "$err"

# --- bus name and unit directories -------------------------------------------------------------
/usr/bin/python3 "$PEER" hold com.quarn.Vantel1 0 >"$T/peer" &
peer=$!; pids+=("$peer")
for _ in $(seq 1 100); do [ -s "$T/peer" ] && break; sleep 0.05; done
run_to_end --cu-dir-1 "$UNITS" --resource-dir "$T/res"
expect_eq "name kept by its owner" 1 "$status"
expect_eq "name taken text" 'Error: "Could not own bus name: name already taken on the bus"' "$err"
kill "$peer"; wait "$peer" 2>/dev/null
/usr/bin/python3 "$PEER" hold com.quarn.Vantel1 1 >"$T/peer" &
peer=$!; pids+=("$peer")
for _ in $(seq 1 100); do [ -s "$T/peer" ] && break; sleep 0.05; done
run_to_end --cu-dir-1 "$UNITS" --cu-dir-2 "$T/missing" --resource-dir "$T/res"
expect_eq "unreadable cu-dir-2" 1 "$status"
expect_eq "unreadable cu-dir-2 text" 'Error: "Failed to read conf unit directory: No such file or directory"' "$err"
kill "$peer"; wait "$peer" 2>/dev/null

# --- TCP: REST envelopes and the web user interface --------------------------------------------
cp "$UNITS"/cu-audio-v1-model.yaml "$T/units2/"
echo 'id: [broken' >"$T/units2/cu-broken-v1-model.yaml"
start --cu-dir-1 "$UNITS" --cu-dir-2 "$T/units2" --resource-dir "$T/res" --log-level warn || fail "service did not start: $(cat "$T/err")"
B=http://127.0.0.1:3000
expect_match "warn line on stdout" '^WARN  \[vantel_api::model\] ' "$(head -1 "$T/out")"
grep -qE '^(INFO|DEBUG)' "$T/out" && fail "info or debug line at level warn"

r=$(req "$B/config/rest/"); expect_eq "no unit" "400" "${r%% *}"
expect_match "no unit envelope" '"code": 3,.*"message": "Syntax error in path: No configuration unit specified"' "$(tr '\n' ' ' <<<"$r")"
expect_eq "envelope content type" "application/json" "$(header content-type)"
r=$(req "$B/config/rest/network/v9"); expect_eq "no version 9" 404 "${r%% *}"
long="/config/rest/network/v1?x=$(printf 'a%.0s' $(seq 1 974))"
expect_eq "1000-byte target" 1000 "${#long}"
r=$(req "$B$long"); expect_eq "1000 bytes pass" 500 "${r%% *}"
r=$(req "${B}${long}a"); expect_eq "1001 bytes" 414 "${r%% *}"
expect_match "414 text" '"message": "URI too long: The URI is too long"' "$r"
r=$(req -X PATCH "$B/config/rest/anything"); expect_eq "PATCH" 405 "${r%% *}"
expect_match "PATCH text" 'This HTTP method is not mapped to any operation' "$r"
r=$(req -X POST "$B/config/rest/\$all" --data-binary 'not json'); expect_eq "POST \$all" 405 "${r%% *}"
r=$(req -X PUT "$B/config/rest/network/v1/\$backup" -H 'Content-Type: application/json' --data-binary '[]')
expect_match "PUT \$backup with []" '^400 .*"code": 12' "$(tr '\n' ' ' <<<"$r")"
r=$(req -X POST "$B/config/rest/network/v1/interfaces" --data-binary '{"data":1}'); expect_eq "no content type" 415 "${r%% *}"
head -c 999990 /dev/zero | tr '\0' ' ' >"$T/big"; printf '{"data":1}' >>"$T/big"
r=$(req -X POST "$B/config/rest/network/v1/\$restore" -H 'Content-Type: application/json' --data-binary @"$T/big")
expect_match "1,000,000 bytes are read" '^405 .*Restore operation' "$(tr '\n' ' ' <<<"$r")"
printf ' ' >>"$T/big"
r=$(req -X POST "$B/config/rest/network/v1/\$restore" -H 'Content-Type: application/json' --data-binary @"$T/big")
expect_match "1,000,001 bytes" '^413 .*Request too large: Failed to buffer the request body' "$(tr '\n' ' ' <<<"$r")"
# A client still sending a refused body when the 413 goes out must be able to send it all and
# read the answer.
r=$(/usr/bin/python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", 3000))
body = open(sys.argv[1], "rb").read()
head = "POST /config/rest/network/v1/$restore HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
s.sendall(head.encode())
time.sleep(0.3)  # the answer goes out now, before the body
try:
    s.sendall(body)
    s.shutdown(socket.SHUT_WR)
except OSError as e:
    print("send:", e); sys.exit()
got = b""
try:
    while True:
        b = s.recv(65536)
        if not b: break
        got += b
except OSError as e:
    print("recv:", e); sys.exit()
print(got.split(b"\r\n")[0].decode())' "$T/big")
expect_eq "413 read after the whole body was sent" "HTTP/1.1 413 Payload Too Large" "$r"
deep=$(printf '[%.0s' $(seq 1 129))
r=$(req -X POST "$B/config/rest/network/v1/interfaces" -H 'Content-Type: application/json' --data-binary "$deep")
expect_match "129 deep" '^400 .*Failed to parse the request body as JSON' "$(tr '\n' ' ' <<<"$r")"
r=$(req "$B/config/rest/\$all?foo=1"); expect_eq "\$all" 200 "${r%% *}"
expect_match "\$all note and warning" '"information": \[ *"Unrecognized option .foo. has been ignored" *\], *"warnings": \[ *"Failed to get audio.v1: Internal error", *"Failed to get network.v1: Internal error" *\]|"Failed to get network.v1: Internal error", *"Failed to get audio.v1' "$(tr '\n' ' ' <<<"$r")"

r=$(req "$B/config/web-ui"); expect_eq "index without /" "200 <html>index</html>" "$r"
expect_eq "index type" "text/html" "$(header content-type)"
r=$(req "$B/config/web-ui/"); expect_eq "index with /" "200 <html>index</html>" "$r"
r=$(req "$B/config/web-ui/sub"); expect_eq "folder without /" "307 " "$r"
expect_eq "307 location" "/config/web-ui/sub/" "$(header location)"
r=$(req -L "$B/config/web-ui/sub"); expect_eq "307 followed" "200 sub index" "$r"
r=$(req "$B/config/web-ui/cu-doc.html"); expect_eq "html file" "200 <p>doc</p>" "$r"
for t in '/config/web-ui/../secret.txt' '/config/web-ui/%2e%2e/secret.txt' '/config/web-ui/sub%2F..%2F..%2Fsecret.txt' \
         '/config/web-ui/index.html%00' '/config/web-ui/%FF' '/config/web-ui/nothing'; do
  r=$(req --path-as-is "$B$t"); expect_eq "404 for $t" "404 " "$r"
done
r=$(req -r 0-9 "$B/config/web-ui/hundred.bin"); expect_eq "range" 206 "${r%% *}"
expect_eq "range length" 10 "$(stat -c %s "$T/b")"
expect_eq "content range" "bytes 0-9/100" "$(header content-range)"
r=$(req -r 200-300 "$B/config/web-ui/hundred.bin"); expect_eq "range 416" "416 " "$r"
expect_eq "416 content range" "bytes */100" "$(header content-range)"
r=$(req -H 'Range: bytes=0-1,5-6' "$B/config/web-ui/hundred.bin"); expect_eq "two ranges: whole file" 200 "${r%% *}"
r=$(req -H 'Range: lines=1-2' "$B/config/web-ui/hundred.bin"); expect_eq "malformed range: whole file" 200 "${r%% *}"
expect_eq "last modified" "Thu, 02 Jan 2020 03:04:05 GMT" "$(header last-modified)"
r=$(req -H 'If-Modified-Since: Thu, 02 Jan 2020 03:04:05 GMT' "$B/config/web-ui/hundred.bin"); expect_eq "304" "304 " "$r"
r=$(req -H 'If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT' "$B/config/web-ui/hundred.bin"); expect_eq "modified" 200 "${r%% *}"
r=$(req -H 'If-Unmodified-Since: Wed, 01 Jan 2020 00:00:00 GMT' "$B/config/web-ui/hundred.bin"); expect_eq "412" "412 " "$r"
r=$(req -I "$B/config/web-ui/hundred.bin"); expect_eq "HEAD" 200 "${r%% *}"; expect_eq "HEAD length" 100 "$(header content-length)"
r=$(req -X POST "$B/config/web-ui/index.html"); expect_eq "POST web-ui" "405 " "$r"; expect_eq "Allow" "GET,HEAD" "$(header allow)"
r=$(req "$B/config/nothing"); expect_eq "unknown path" "404 " "$r"
r=$(req "$B/config/web-ui/index.html"); expect_eq "still serving" "200 <html>index</html>" "$r"
# Without authorization nothing reads X-Remote-User: a control character in it is no fault.
r=$(raw $'GET /config/web-ui/ HTTP/1.1\r\nHost: x\r\nX-Remote-User: a\x7fb\r\nConnection: close\r\n\r\n')
expect_eq "DEL in X-Remote-User, no authorization" "HTTP/1.1 200 OK <html>index</html>" "$r"
stop

# Requests that end only their own connection, with the descriptors at 160 and a body limit of
# 1.5 s: fields longer than the HTTP library keeps, bodies that stall or trickle, clients that
# leave while their request waits at a backend (request_limits_e2e.py). On one processor: each
# worker's context holds descriptors of its own, and on a large machine those of one per
# processor would leave too few of the 160 for the clients.
VANTEL_BODY_TIME_LIMIT=1.5 START_WRAP="taskset -c 0" start --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/src/dbus_handling/testdata" \
  --resource-dir "$T/res" --log-level debug || fail "service did not start: $(cat "$T/err")"
prlimit --pid "$svc" --nofile=160:160
timeout 600 /usr/bin/python3 "$KV_SOURCE_DIR/vantel-api/src/server/request_limits_e2e.py" "$svc" 1.5 ||
  fail "request limits (see above): $(grep -m1 -A30 'ERROR: AddressSanitizer\|terminate called' "$T/err")"
stop

# Clients beside the bodies' budget, with the descriptors at 160 and a body limit of 6 s:
# announced bodies that never come or drip, large bodies at a backend that does not answer,
# clients that give up while their bodies wait, a client that half-closes (request_limits_e2e.py).
VANTEL_BODY_TIME_LIMIT=6 START_WRAP="taskset -c 0" start --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/src/dbus_handling/testdata" \
  --resource-dir "$T/res" --log-level info || fail "service did not start: $(cat "$T/err")"
prlimit --pid "$svc" --nofile=160:160
timeout 300 /usr/bin/python3 "$KV_SOURCE_DIR/vantel-api/src/server/request_limits_e2e.py" "$svc" 6 budget ||
  fail "bodies' budget (see above): $(grep -m1 -A30 'ERROR: AddressSanitizer\|terminate called' "$T/err")"
stop

# A user name the service cannot use is the handler's to answer: logged, 500 "Internal error".
# The HTTP layer refuses such characters in other fields, and a line feed in any.
start --cu-dir-1 "$UNITS" --resource-dir "$T/res" --authorize || fail "service did not start: $(cat "$T/err")"
for user in $'a\x7fb' $'\x01' $'a\x7f\r\n \x7f'; do
  r=$(raw "GET /config/rest/network/v1 HTTP/1.1"$'\r\nHost: x\r\nX-Remote-User: '"$user"$'\r\nConnection: close\r\n\r\n')
  expect_match "X-Remote-User $(printf %q "$user")" '^HTTP/1.1 500 Internal Server Error .*"message": "Internal error"' "$(tr '\n' ' ' <<<"$r")"
done
expect_eq "invalid X-Remote-User logged" 3 "$(grep -c "^ERROR \[vantel_api::rest\] The value of the HTTP header 'X-Remote-User' is invalid$" "$T/out")"
r=$(raw $'GET /config/rest/network/v1 HTTP/1.1\r\nHost: x\r\nX-Other: a\x7fb\r\nConnection: close\r\n\r\n')
expect_eq "DEL in another field" "HTTP/1.1 400 Bad Request " "$r"
r=$(raw $'GET /config/rest/network/v1 HTTP/1.1\r\nHost: x\r\nX-Remote-User: a\nb\r\nConnection: close\r\n\r\n')
expect_eq "line feed in X-Remote-User" "HTTP/1.1 400 Bad Request " "$r"
stop

# Occupied port.
# The holder takes the port even while connections of the service stopped above linger in
# TIME_WAIT; a listening socket still keeps the service's own bind out.
/usr/bin/python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",3000)); s.listen(); print("x",flush=True); time.sleep(60)' >"$T/holder" &
holder=$!; pids+=("$holder")
for _ in $(seq 1 200); do [ -s "$T/holder" ] && break; sleep 0.05; done
[ -s "$T/holder" ] || fail "the port holder did not start"
run_to_end_bounded --cu-dir-1 "$T/empty" --resource-dir "$T/res"
expect_eq "occupied port" 1 "$status"
expect_match "occupied port text" '^Error: "error binding to 127.0.0.1:3000: ' "$err"
kill "$holder"; wait "$holder" 2>/dev/null

# --- unix socket: access list, nginx in front -------------------------------------------------
# Without the user www setfacl fails: logged, the socket stays owner-only, serving goes on.
start --cu-dir-1 "$T/empty" --resource-dir "$T/res" --use-uds || fail "uds start: $(cat "$T/err")"
expect_eq "owner-only socket" "600" "$(stat -c %a /run/vantel/proxysocket.sock)"
expect_match "setfacl failure logged" '^ERROR \[vantel_api::server\] setfacl' "$(cat "$T/out")"
stop
echo "www:x:33333:33333::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "viewer:x:33334:" >>/etc/group
rm -f /run/vantel/proxysocket.sock; echo "old" >/run/vantel/proxysocket.sock
start --cu-dir-1 "$UNITS" --resource-dir "$T/res" --use-uds || fail "uds start 2: $(cat "$T/err")"
acl=$(getfacl -p /run/vantel/proxysocket.sock 2>/dev/null | tr '\n' ' ')
expect_match "acl" 'user:www:rw- .*group:viewer:rw- .*mask::rw- .*other::---' "$acl"
r=$(req --unix-socket /run/vantel/proxysocket.sock "http://x/config/rest/network/v1/interfaces/eth0/renew")
expect_match "uds REST" '^405 .*This HTTP method cannot be used with actions' "$(tr '\n' ' ' <<<"$r")"
r=$(req --unix-socket /run/vantel/proxysocket.sock "http://x/config/web-ui/"); expect_eq "uds web-ui" "200 <html>index</html>" "$r"
r=$(req --unix-socket /run/vantel/proxysocket.sock -H "X-Remote-User: $(head -c 66000 /dev/zero | tr '\0' u)" "http://x/config/rest/network/v1")
expect_eq "uds X-Remote-User of 66,000 bytes" "431 " "$r"
r=$(req --unix-socket /run/vantel/proxysocket.sock "http://x/config/web-ui/"); expect_eq "uds web-ui after it" "200 <html>index</html>" "$r"
cat >"$T/nginx.conf" <<NGINX
daemon off;
user www viewer;
pid $T/nginx.pid;
error_log $T/nginx-error.log;
events {}
http {
  access_log off;
  client_body_temp_path $T/nginx-body;
  proxy_temp_path $T/nginx-proxy;
  server {
    listen 127.0.0.1:8080;
    location /config/ { proxy_pass http://unix:/run/vantel/proxysocket.sock; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
NGINX
nginx -c "$T/nginx.conf" -p "$T" &
ng=$!; pids+=("$ng")
for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.05; done
r=$(req "http://127.0.0.1:8080/config/web-ui/cu-doc.html"); expect_eq "through nginx" "200 <p>doc</p>" "$r"
r=$(req "http://127.0.0.1:8080/config/rest/audio/v1?strict=TRUE"); expect_match "nginx REST" '^400 .*Option .strict. has invalid value .TRUE.' "$(tr '\n' ' ' <<<"$r")"
kill "$ng"; wait "$ng" 2>/dev/null
stop
umount /run
mount -t tmpfs tmpfs /run
run_to_end --cu-dir-1 "$T/empty" --resource-dir "$T/res" --use-uds
expect_eq "missing /run/vantel" 1 "$status"
expect_eq "missing /run/vantel text" 'Error: "Failed to create builder: No such file or directory"' "$err"

# --- syslog: a receiver at /dev/log in a /dev of our own -----------------------------------------
cat >"$T/syslog.sh" <<'SYSLOG'
set -u
T=$1; BIN=$2
mount -t tmpfs tmpfs /dev
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/urandom c 1 9
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.bind("/dev/log")
print("ready", flush=True)
with open(sys.argv[1], "ab", buffering=0) as f:
    while True:
        f.write(s.recv(65536) + b"\n")
' "$T/syslog" >"$T/syslog-ready" &
rx=$!
for _ in $(seq 1 100); do [ -s "$T/syslog-ready" ] && break; sleep 0.05; done
"$BIN" --cu-dir-1 "$T/empty" --resource-dir "$T/res" --log-dest syslog --log-level debug --authorize >"$T/sys-out" 2>&1 &
svc=$!
for _ in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.05; done
curl -s -o /dev/null 'http://127.0.0.1:3000/config/rest/x'
curl -s -o /dev/null -H 'X-Remote-User: bob' 'http://127.0.0.1:3000/config/rest/x?zz=1'
sleep 0.2
kill -INT $svc; wait $svc; echo "status $?" >>"$T/sys-out"
kill $rx
SYSLOG
unshare -m bash "$T/syslog.sh" "$T" "$BIN"
host=$(hostname)
expect_match "syslog first record" "^<47>.* Vantel\[[0-9]+\]: Self configuration - Registered DBus object$" "$(sed -n 1p "$T/syslog")"
expect_match "syslog error record" "^<43>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} $host Vantel\[[0-9]+\]: The HTTP header 'X-Remote-User' was not provided$" "$(sed -n 2p "$T/syslog")"
expect_match "syslog debug record" "^<47>.* Vantel\[[0-9]+\]: Got HTTP request by user 'bob'$" "$(sed -n 3p "$T/syslog")"
expect_match "syslog group file record" "^<43>.*: Could not get groups for user 'bob' - No such file or directory$" "$(sed -n 4p "$T/syslog")"
expect_eq "nothing on stdout with syslog" "status 0" "$(cat "$T/sys-out")"

finish
