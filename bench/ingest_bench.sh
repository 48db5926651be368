#!/usr/bin/env bash
# kelv-ingest: (1) 1 MiB chunks by AddChunkFd into a file destination on tmpfs beside a plain copy
# of the same bytes to the same tmpfs, (2) 4 KiB chunks per second beside a bare D-Bus round trip
# (busctl call, and the same python client calling a method without work), (3) the daemon's peak
# RSS during (1). On a private bus. Prints markdown lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${INGEST_BENCH_INNER:-}" ]; then
  export INGEST_BENCH_INNER=1
  src=$(cd "$here/../.." && pwd)
  [ -f "$src/testing/with-private-bus.sh" ] || src=$(cd "$here/../../.." && pwd)
  [ -n "${KV_SOURCE_DIR:-}" ] && src=$KV_SOURCE_DIR
  export KV_SOURCE_DIR=$src
  exec "$src/testing/with-private-bus.sh" bash "$0" "$@"
fi
bin=${KV_INGEST_BIN:-$here/../bin/kelv-ingest}
shm=$(mktemp -d /dev/shm/kv-ingest-bench-XXXXXX)
T=$(mktemp -d)
daemon=
trap '[ -n "$daemon" ] && { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }; rm -rf "$T" "$shm"' EXIT
mkdir -p "$shm/root/buckets/b" "$shm/root/work" "$T/dest" "$T/chunks"
# In a /run of its own: the daemon's FastCGI socket has a fixed path there.
"$KV_SOURCE_DIR/testing/in-device-namespace.sh" "$bin" -log-level 1 -destination file -rootdir "$shm/root" -bucketname b -destinationid D \
  -configDir "$T/dest" -proxyConfigDir "$T/" >"$T/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 200); do
  busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" introspect com.quarn.kelv.ingest /com/quarn/kelv/ingest >/dev/null 2>&1 && break
  sleep 0.05
done
n=${INGEST_BENCH_CHUNKS:-256}
small=${INGEST_BENCH_SMALL:-2000}
head -c $((1024 * 1024)) /dev/urandom >"$T/chunks/big"
head -c 4096 /dev/urandom >"$T/chunks/small"

mkdir -p "$shm/copy"
out=$(/usr/bin/python3 - "$T/chunks" "$n" "$small" "$shm/copy" <<'PY'
import os, shutil, sys, time, dbus
chunks, n, small, copydir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
# The baseline: the same bytes copied chunk by chunk to the same tmpfs, in this process.
t0 = time.monotonic()
for i in range(n):
    shutil.copyfile(chunks + "/big", "%s/%d" % (copydir, i))
copy = n / (time.monotonic() - t0)
shutil.rmtree(copydir)
bus = dbus.SystemBus()
svc = dbus.Interface(bus.get_object("com.quarn.kelv.ingest", "/com/quarn/kelv/ingest", introspect=False),
                     "com.quarn.kelv.ingest1")
def segment(rec):
    path = svc.CreateRecording(rec, dbus.Int32(1))
    r = dbus.Interface(bus.get_object("com.quarn.kelv.ingest", path, introspect=False), "com.quarn.kelv.ingest.recording1")
    tracks = dbus.Array([dbus.Struct(("v", "1", "video/x", dbus.Int64(1), False, dbus.Dictionary({}, signature="ss")))],
                        signature="(sssxba{ss})")
    p = r.StartNewSegmentWithTracks("s", "20240101T000000.000Z", "bench", dbus.Dictionary({}, signature="ss"), tracks)
    return dbus.Interface(bus.get_object("com.quarn.kelv.ingest", p, introspect=False), "com.quarn.kelv.ingest.segment1")
def stamp(ms):
    s, ms = divmod(ms, 1000)
    return "20240101T%02d%02d%02d.%03dZ" % (s // 3600, s // 60 % 60, s % 60, ms)
def run(seg, name, count):
    t0 = time.monotonic()
    for i in range(count):
        with open(name, "rb") as f:
            seg.AddChunkFd(stamp(i), stamp(i + 1), "v", dbus.Int32(i + 1), dbus.types.UnixFd(f), "")
    return count / (time.monotonic() - t0)
big = run(segment("big"), chunks + "/big", n)
small_rate = run(segment("small"), chunks + "/small", small)
t0 = time.monotonic()
for _ in range(small):
    svc.ListRecordingDestinations()
trip = small / (time.monotonic() - t0)
print(big, copy, small_rate, trip)
PY
)
read -r big_rate copy_rate small_rate trip_rate <<<"$out"
rss=$(awk '/VmHWM/ {print $2}' "/proc/$daemon/status")
t0=$(date +%s.%N)
for _ in $(seq 100); do
  busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call com.quarn.kelv.ingest /com/quarn/kelv/ingest \
    com.quarn.kelv.ingest1 ListRecordingDestinations >/dev/null
done
t1=$(date +%s.%N)
busctl_rate=$(echo "100 / ($t1 - $t0)" | bc -l)

printf '### kelv-ingest chunk ingest\n\n'
printf '| figure | kelv-ingest | baseline | ratio |\n|---|---|---|---|\n'
printf '| 1 MiB chunks by AddChunkFd into tmpfs (MiB/s) | %.0f | copy to the same tmpfs: %.0f | %.2f (goal >= 0.7) |\n' \
  "$big_rate" "$copy_rate" "$(echo "$big_rate / $copy_rate" | bc -l)"
printf '| 4 KiB chunks per second | %.0f | python round trip without work: %.0f/s; busctl call: %.0f/s | %.2f of the round trip |\n' \
  "$small_rate" "$trip_rate" "$busctl_rate" "$(echo "$small_rate / $trip_rate" | bc -l)"
printf '| peak RSS of the daemon during the 1 MiB run | %d KiB | goal < 16384 KiB | |\n' "$rss"
