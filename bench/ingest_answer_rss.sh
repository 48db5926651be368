#!/usr/bin/env bash
# kelv-ingest against an object store that answers every upload with 200 MiB at full speed (the
# fault peer of the HTTP layer's tests): the daemon's peak RSS while its four workers take four
# such answers at once, and its RSS 5 s after the last of them, beside its idle RSS before, the
# same four uploads answered as a store does (the floor) and its budget of 16 MiB. For an S3 and
# an Azure destination; the daemon pinned to 4 processors, on a private bus. Prints markdown
# lines.
set -euo pipefail
source "$(dirname "$0")/bench-prelude.sh"
bin=${KV_INGEST_BIN:-$here/../bin/kelv-ingest}
bench_need "$bin"
peer="$KV_SOURCE_DIR/libs/kelv/client/http/test_peer.py"

coproc PEER { exec /usr/bin/python3 "$peer"; }
pids+=("$PEER_PID")
read -r word port <&"${PEER[0]}"
[ "$word" = port ] || { echo "ingest_answer_rss: the store peer did not start" >&2; exit 1; }

rss() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# One destination kind and bucket (huge200: the answers of 200 MiB; flaky0: a store's own
# answers), then the kind's options.
run() {
  local kind=$1 bucket=$2
  shift 2
  "$KV_SOURCE_DIR/testing/in-device-namespace.sh" taskset -c 0-3 "$bin" -log-level 2 \
    -destination "$kind" -destinationid D -bucketname "$bucket" "$@" \
    -configDir "$T/dest-$kind" -proxyConfigDir "$T/" >"$T/daemon-$kind.log" 2>&1 &
  local daemon=$!
  pids+=("$daemon")
  for _ in $(seq 200); do
    busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" introspect com.quarn.kelv.ingest /com/quarn/kelv/ingest >/dev/null 2>&1 && break
    sleep 0.05
  done
  local idle
  idle=$(rss "$daemon" VmRSS)
  # A recording whose first chunk makes four uploads at once: the slice's attributes and index
  # objects, the chunk, and a second chunk.
  /usr/bin/python3 - "$T" <<'EOF'
import sys
import dbus
bus = dbus.SystemBus()
svc = "com.quarn.kelv.ingest"
ingest = dbus.Interface(bus.get_object(svc, "/com/quarn/kelv/ingest", introspect=False), "com.quarn.kelv.ingest1")
rec = dbus.Interface(bus.get_object(svc, ingest.CreateRecordingWithDestination("D", "cam/rss", dbus.Int32(24)),
                                    introspect=False), "com.quarn.kelv.ingest.recording1")
track = dbus.Struct(("v", "1", "video/h264", dbus.Int64(2000), True, dbus.Dictionary({}, signature="ss")))
seg = dbus.Interface(bus.get_object(svc, rec.StartNewSegmentWithTracks(
    "s1", "20240131T100000.000Z", "cam", dbus.Dictionary({}, signature="ss"),
    dbus.Array([track], signature="(sssxba{ss})")), introspect=False), "com.quarn.kelv.ingest.segment1")
chunk = sys.argv[1] + "/chunk"
open(chunk, "wb").write(b"c" * 3000)
for i, (start, stop) in enumerate((("100000.000", "100002.000"), ("100002.000", "100004.000"))):
    seg.AddChunk("20240131T" + start + "Z", "20240131T" + stop + "Z", "v", dbus.Int32(i + 1), chunk, "",
                 timeout=300)
EOF
  # Each upload ends as lost (huge200) or is counted by the store (flaky0).
  local done=0
  for _ in $(seq 1200); do
    if [ "$bucket" = huge200 ]; then
      done=$(grep -c ' - Lost ' "$T/daemon-$kind.log" || true)
    else
      done=$(curl -s "http://127.0.0.1:$port/count/$([ "$kind" = azurite ] && echo acct/)flaky0/kelv-storage/recordings/20240131/cam/rss/20240131100000000/v/20240131100002000-20240131100004000")
    fi
    [ "$done" -ge 1 ] && { [ "$bucket" = flaky0 ] || [ "$done" -ge 4 ]; } && break
    sleep 0.1
  done
  sleep 0.5
  local peak after answers
  peak=$(rss "$daemon" VmHWM)
  sleep 5
  after=$(rss "$daemon" VmRSS)
  answers="as a store answers (the floor)"
  [ "$bucket" = huge200 ] && answers="200 MiB each: $done of 4 lost"
  printf '| %s | %s | %d KiB | %d KiB | %d KiB |\n' "$kind" "$answers" "$peak" "$after" "$idle"
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
}

printf '### kelv-ingest against a store that answers each upload with 200 MiB\n\n'
printf 'Goal: the peak under 24 MiB (24576 KiB) and, 5 s after, under the budget of 16 MiB (16384 KiB).\n\n'
printf '| destination | the 4 uploads answered | peak RSS | RSS 5 s after | idle RSS before |\n'
printf '|---|---|---|---|---|\n'
key=$(head -c 32 /dev/urandom | base64)
for bucket in flaky0 huge200; do
  run minio "$bucket" -endpoint "127.0.0.1:$port" -accesskeyid AKIDBENCH -secretaccesskey bench-secret
done
for bucket in flaky0 huge200; do
  run azurite "$bucket" -azuriteAccountName acct -azuriteAccountKey "$key" \
    -azuriteUrl "http://127.0.0.1:$port/acct"
done
