#!/usr/bin/env bash
# kelv-ingest: (1) 1 MiB chunks by AddChunkFd into a file destination on tmpfs beside a plain copy
# of the same bytes to the same tmpfs, (2) 4 KiB chunks per second beside a bare D-Bus round trip
# (busctl call, and the same client calling a method without work, in alternating blocks), (3)
# the daemon's peak RSS during (1). On a private bus. Prints markdown lines.
set -euo pipefail
source "$(dirname "$0")/bench-prelude.sh"
bin=${KV_INGEST_BIN:-$here/../bin/kelv-ingest}
client=${INGEST_BENCH_CLIENT:-$here/../bench-tools/ingest_bench_client}
bench_need "$bin" "$client"
shm=$(mktemp -d /dev/shm/kv-ingest-bench-XXXXXX)
trap 'bench_exit; rm -rf "$shm"' EXIT
mkdir -p "$shm/root/buckets/b" "$shm/root/work" "$T/dest" "$T/chunks"
# In a /run of its own: the daemon's FastCGI socket has a fixed path there.
"$KV_SOURCE_DIR/testing/in-device-namespace.sh" "$bin" -log-level 1 -destination file -rootdir "$shm/root" -bucketname b -destinationid D \
  -configDir "$T/dest" -proxyConfigDir "$T/" >"$T/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")
for _ in $(seq 200); do
  busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" introspect com.quarn.kelv.ingest /com/quarn/kelv/ingest >/dev/null 2>&1 && break
  sleep 0.05
done
n=${INGEST_BENCH_CHUNKS:-256}
small=${INGEST_BENCH_SMALL:-6000}
head -c $((1024 * 1024)) /dev/urandom >"$T/chunks/big"
head -c 4096 /dev/urandom >"$T/chunks/small"

mkdir -p "$shm/copy"
# The baseline: the same bytes copied chunk by chunk to the same tmpfs (open, sendfile, close).
copy_rate=$("$client" copy "$T/chunks/big" "$shm/copy" "$n")
rm -rf "$shm/copy"
# CPU time of the daemon (user + system, in clock ticks) around the 1 MiB run: what the daemon
# itself spends on a chunk, apart from the waits of the round trip.
cpu() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
cpu0=$(cpu)
big_rate=$("$client" chunks "$T/chunks/big" big "$n")
cpu_ms=$(echo "($(cpu) - $cpu0) * 1000 / $(getconf CLK_TCK) / $n" | bc -l)
# The small chunks and the bare trip alternate in blocks of 100 calls on one connection, so that
# a busy moment of the machine meets both alike.
read -r small_rate trip_rate < <("$client" alternate "$T/chunks/small" small "$small" 100)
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
printf '| daemon CPU per 1 MiB chunk (ms) | %.2f | copy: %.2f ms of wall time per chunk | |\n' \
  "$cpu_ms" "$(echo "1000 / $copy_rate" | bc -l)"
printf '| 4 KiB chunks per second | %.0f | bare round trip (a method without work): %.0f/s; busctl call: %.0f/s | %.2f of the round trip (goal >= 0.8) |\n' \
  "$small_rate" "$trip_rate" "$busctl_rate" "$(echo "$small_rate / $trip_rate" | bc -l)"
printf '| peak RSS of the daemon during the 1 MiB run | %d KiB | goal < 16384 KiB | |\n' "$rss"
