#!/bin/bash
# Outside text in the log of the running vantel-service: a unit backend's error texts, messages and
# data, REST URL keys, WebSocket messages and the names in a unit directory. Whatever they hold, the
# log has one escaped line under 16 KiB per record. Port 3000 lives in a private network namespace.
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

HERE=$KV_SOURCE_DIR/vantel-api/src/server
mkdir -p "$T/res/web-ui" "$T/units2"
# Odd names in a unit directory, each with a forged line: a file that is no unit file, a unit file
# that does not parse, a directory, and a name that is not UTF-8 (logged with U+FFFD for its bytes).
forged=$'\n<3>ERROR [vantel_api::server] forged '
odd=$'\r\e[2J\x7f'
echo 'no: unit' >"$T/units2/f1-${forged}f1-${odd}.yaml"
echo 'no: unit' >"$T/units2/cu-f2-${forged}f2-${odd}-v1-model.yaml"
mkdir "$T/units2/d1-${forged}d1-${odd}"
echo 'no: unit' >"$T/units2/f3-${forged}f3-${odd}"$'\xff'

"$KV_BIN/vantel-service" --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/src/notification_handling/testdata" \
  --cu-dir-2 "$T/units2" --resource-dir "$T/res" --log-level debug >"$T/out" 2>"$T/err" &
svc=$!; pids+=("$svc")
for _ in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.05; done

timeout 240 /usr/bin/python3 "$HERE/log_lines_e2e.py" drive "$T/expected.json" || fail "driving the sources (see above)"
kill -INT "$svc"; wait "$svc"; svc=
/usr/bin/python3 "$HERE/log_lines_e2e.py" check "$T/out" "$T/expected.json" || fail "the log (see above)"

if [ "$failures" -ne 0 ]; then head -c 4000 "$T/out"; cat "$T/err"; fi
finish
