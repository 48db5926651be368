#!/usr/bin/env bash
# vantel-service (pinned to 4 processors) after bursts of connections: its RSS, and the
# anonymous part of it, when idle, then 5 s after 3,000 clients that waited at a backend that does
# not answer have closed, and 5 s after 500 connections that held half-sent headers of 60 kB have
# closed. Runs in a private network namespace (port 3000) on a private bus that keeps
# dbus-daemon's own limits, as the device's system bus does (128 pending replies per connection:
# the calls beyond the service's slots wait in the service, and leave with their clients), with
# the programs of a Release build (default build/release). Prints markdown lines.
#   bench/vantel_burst_rss_bench.sh [BUILD]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
export KV_SOURCE_DIR=${KV_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
export KV_PRIVATE_BUS_CONF=${KV_PRIVATE_BUS_CONF:-$KV_SOURCE_DIR/vantel-api/src/dbus_handling/default-limits-bus.conf}
bench_network=private
source "$(dirname "$0")/bench-prelude.sh" "$build"
bin=${VANTEL_BIN:-$build/bin/vantel-service}
bench_need "$bin"
mkdir -p "$T/res/web-ui"
echo '<html>index</html>' >"$T/res/web-ui/index.html"
units=$KV_SOURCE_DIR/vantel-api/src/dbus_handling/testdata

# The backend of the unit "stuck", holding every call: the service keeps the waiting requests.
mkfifo "$T/backend-in"
/usr/bin/python3 "$KV_SOURCE_DIR/testing/fakes/unit_backend.py" com.quarn.Stuck1 /com/quarn/Stuck1 \
  <"$T/backend-in" >"$T/backend-out" &
pids+=("$!")
exec 9>"$T/backend-in"
for _ in $(seq 100); do grep -q ready "$T/backend-out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$T/backend-out" || { echo "vantel_burst_rss_bench: the backend did not start" >&2; exit 1; }
echo hold >&9

ulimit -n 16384
taskset -c 0-3 "$bin" --cu-dir-1 "$units" --resource-dir "$T/res" --log-level off >"$T/service.log" 2>&1 &
svc=$!
pids+=("$svc")
for _ in $(seq 100); do curl -sf -o /dev/null http://127.0.0.1:3000/config/web-ui/ && break; sleep 0.1; done
curl -sf -o /dev/null http://127.0.0.1:3000/config/web-ui/ ||
  { echo "vantel_burst_rss_bench: the service did not answer" >&2; exit 1; }
rss() { awk '/VmRSS/ { print $2 }' "/proc/$svc/status"; }
# The part of it that is not file-backed (code and data of the program and its libraries): the
# heap, the stacks and the other private mappings, where what a burst takes and keeps shows.
anon() { awk '/RssAnon/ { print $2 }' "/proc/$svc/status"; }
sleep 1
idle=$(rss) idle_anon=$(anon)

# Opens COUNT connections that each send REQUEST (one %d in it is the connection's number), waits
# until the service holds them all and has read what they sent, then closes them at once.
burst() {
  /usr/bin/python3 - "$svc" "$1" "$2" <<'PY'
import os, socket, sys, time
pid, count, request = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))
base = fds()
socks = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", 3000))
    s.sendall((request.replace("%d", str(i))).encode())
    socks.append(s)
end = time.monotonic() + 60
while fds() < base + count and time.monotonic() < end:
    time.sleep(0.1)
if fds() < base + count:
    sys.exit(f"the service holds {fds() - base} of {count} connections")
time.sleep(1)
for s in socks:
    s.close()
PY
}

burst 3000 $'GET /config/rest/stuck/v1/items/k%d HTTP/1.1\r\nHost: x\r\n\r\n' ||
  { echo "vantel_burst_rss_bench: the waiting clients did not reach the service" >&2; exit 1; }
sleep 5
after_waiting=$(rss) after_waiting_anon=$(anon)
burst 500 "GET /config/web-ui/ HTTP/1.1"$'\r\nHost: x\r\nX-Long: '"$(head -c 60000 /dev/zero | tr '\0' v)" ||
  { echo "vantel_burst_rss_bench: the half-sent headers did not reach the service" >&2; exit 1; }
sleep 5
after_headers=$(rss) after_headers_anon=$(anon)

echo "| RSS of vantel-service, 4 processors | KiB | of which anonymous, KiB |"
echo "| --- | --- | --- |"
echo "| idle, after start-up | $idle | $idle_anon |"
echo "| 5 s after 3,000 clients waiting at a backend that does not answer closed | $after_waiting | $after_waiting_anon |"
echo "| 5 s after 500 connections holding half-sent 60 kB headers closed | $after_headers | $after_headers_anon |"
echo
echo "Goal: 5 s after each burst under 2 times the idle RSS ($((2 * idle)) KiB)."
