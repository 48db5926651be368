#!/bin/bash
# Notifications end to end: vantel-service on a private bus, a unit backend and a foreign bus
# peer (python3-dbus) calling CUUpdated, websockets clients on /config/notification, busctl on
# the self-configuration object. Port 3000 lives in a private network namespace.
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

HERE=$KV_SOURCE_DIR/vantel-api/src/notification_handling
# Small socket buffers (this namespace's own), so that a client that stops reading soon leaves its
# session behind the broadcast channel.
sysctl -q -w net.ipv4.tcp_wmem="4096 4096 4096" net.ipv4.tcp_rmem="4096 4096 4096"
mkdir -p "$T/res/web-ui" "$T/units2"
# A second unit with a backend of its own.
sed -e 's/^id: notify$/id: second/' -e 's/com\.quarn\.Notify1/com.quarn.Second1/' \
  -e 's#/com/quarn/Notify1#/com/quarn/Second1#' "$HERE/testdata/cu-notify-v1-model.yaml" \
  >"$T/units2/cu-second-v1-model.yaml"

# Starts the service, logging to $T/out$1.
start_service() {
  "$KV_BIN/vantel-service" --cu-dir-1 "$HERE/testdata" --cu-dir-2 "$T/units2" --resource-dir "$T/res" \
    --log-level debug >"$T/out$1" 2>"$T/err$1" &
  svc=$!; pids+=("$svc")
  for _ in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.05; done
}
# The flood of the lag test reaches the channel's end before a write has waited this long, even
# under emulation.
VANTEL_WS_WRITE_LIMIT_MS=300000 start_service ""

BC=(busctl --address="$DBUS_SESSION_BUS_ADDRESS")
CONF=(com.quarn.Vantel1 /com/quarn/Vantel1/Configuration com.quarn.Vantel1)
expect_eq "self-configuration Set" 'is 0 "{\"code\":2,\"message\":\"No such object\"}"' \
  "$("${BC[@]}" call "${CONF[@]}" Set ssss a 1 p r 2>&1)"
expect_eq "self-configuration Get" 'is 1 "{\"data\":{\"average\":0,\"description\":\"Average time required for last 0 get requests\"}}"' \
  "$("${BC[@]}" call "${CONF[@]}" Get ssss a 1 p r 2>&1)"
expect_eq "self-configuration Backup with four texts" "Call failed: Invalid arguments 'ssss' to call com.quarn.Vantel1.Backup(), expecting 'sss'." \
  "$("${BC[@]}" call "${CONF[@]}" Backup ssss a 1 p r 2>&1)"
expect_eq "self-configuration methods in order" "Get Set Add Remove Backup Restore TriggerAction" \
  "$("${BC[@]}" introspect --xml-interface "${CONF[0]}" "${CONF[1]}" 2>&1 | sed -n '/<interface name="com.quarn.Vantel1">/,/<\/interface>/s/.*<method name="\([A-Za-z]*\)">.*/\1/p' | tr '\n' ' ' | sed 's/ $//')"

SVC_PID=$svc timeout 480 /usr/bin/python3 "$HERE/notification_e2e.py" || fail "websocket clients (see above)"

kill -INT "$svc"; wait "$svc"; svc=
for line in "DEBUG [vantel_api::notification_handling] Message: hello" \
  "INFO  [vantel_api::notification_handling] Unsupported message type. Only Text and Close are supported" \
  "DEBUG [vantel_api::notification_handling] Client disconnected, will be removed" \
  'DEBUG [vantel_api::notification_handling] Validation error: {"pattern":"abc"} is not valid under any of the given schemas'; do
  grep -qxF "$line" "$T/out" || fail "not logged: $line"
done
grep -qxF "DEBUG [vantel_api::notification_handling] Message: same segment text" "$T/out" ||
  fail "the text frame sent with the upgrade request was not read"
grep -qxE "DEBUG \[vantel_api::notification_handling\] Message: a{1024}\.\.\. \(16777216 bytes\)" "$T/out" ||
  fail "the 16 MiB message was not logged cut short"
grep -qxE "DEBUG \[vantel_api::notification_handling\] Message: b{1024}\.\.\. \(20971520 bytes\)" "$T/out" ||
  fail "the 20 MiB message was not logged cut short"
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$T/out")
[ "$longest" -le 2000 ] || fail "a log line of $longest characters"
# The slow client, the one that never reads, and the one left behind by megabytes of long keys.
lagged=$(grep -c '^ERROR \[vantel_api::notification_handling\] Client disconnected, error parsing header: Lagged([0-9]*)$' "$T/out")
[ "$lagged" -eq 3 ] || fail "lagging sessions logged: $lagged, not 3"
! grep -q "Message: from-body" "$T/out" || fail "the body of an upgrade request was read as frames"
if [ "$failures" -ne 0 ]; then tail -20 "$T/out"; cat "$T/err"; fi

# Memory: what the service holds, without the sanitizer's quarantine keeping freed blocks.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0" start_service -3
SVC_PID=$svc timeout 240 /usr/bin/python3 "$HERE/notification_e2e.py" memory || fail "memory (see above)"
kill -INT "$svc"; wait "$svc"; svc=
if [ "$failures" -ne 0 ]; then tail -20 "$T/out-3"; cat "$T/err-3"; fi

VANTEL_WS_WRITE_LIMIT_MS=2000 start_service -2
timeout 240 /usr/bin/python3 "$HERE/notification_e2e.py" write-limit || fail "write limit (see above)"
kill -INT "$svc"; wait "$svc"; svc=
if [ "$failures" -ne 0 ]; then tail -20 "$T/out-2"; cat "$T/err-2"; fi
finish
