#!/bin/bash
# Slow clients end to end: vantel-service with 256 descriptors, 300 clients that send one header
# byte a second and so hold every descriptor, a keep-alive connection left idle and an idle
# WebSocket session. Runs the service's real time limits (30 s for a header, 60 s idle).
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

HERE=$KV_SOURCE_DIR/vantel-api/src/server
mkdir -p "$T/res/web-ui" "$T/empty"
echo '<html>index</html>' >"$T/res/web-ui/index.html"

prlimit --nofile=256:256 "$KV_BIN/vantel-service" --cu-dir-1 "$T/empty" --resource-dir "$T/res" \
  >"$T/out" 2>"$T/err" &
svc=$!; pids+=("$svc")
for _ in $(seq 1 400); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.05; done

timeout 400 /usr/bin/python3 "$HERE/slow_clients_e2e.py" || fail "slow clients (see above)"
kill -0 "$svc" 2>/dev/null || fail "the service ended: $(cat "$T/err")"

if [ "$failures" -ne 0 ]; then tail -20 "$T/out"; cat "$T/err"; fi
finish
