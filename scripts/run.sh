#!/usr/bin/env bash
# `make run`: the embedded default on a private bus: a stand-in storage manager announces a disk
# under ./build/run (or $KV_RUN_DIR), kelv-ingest makes it its default destination (-localdisks),
# a demo recorder sends one recording with two tracks, then the statistics and the objects written
# are shown, with the lines that ask the daemon from another terminal; the daemon stays in the
# foreground until Ctrl-C (or a hang-up), which ends the demo with 0.
#   bash scripts/run.sh <build dir>
set -euo pipefail
program=kelv-ingest
. "$(dirname "$0")/run-common.sh"

# The daemon's FastCGI socket lies at a fixed path below /run: this run gets a /run of its own.
if [ -z "${KV_RUN_IN_NAMESPACE:-}" ]; then
  KV_RUN_IN_NAMESPACE=1 exec sh testing/in-device-namespace.sh bash "$0" "$@"
fi
run_on_private_bus "$@"

run=${KV_RUN_DIR:-build/run}  # the disk the storage manager announces, and the daemon's files
mount=$run/mnt
# What the device's kelv manager prepares on the disk: the bucket and the store's work directory.
mkdir -p "$mount/kelv/buckets/quarn" "$mount/kelv/work" "$run/config/dest" "$run/recorder"
/usr/bin/python3 testing/fakes/storage_manager.py --disk-id HDD_DISK --mount "$mount" >"$run/storage-manager.log" &
manager=$!
# The daemon's log and the demo recorder's lines share one pipe, so that they come out in the
# order they were written, through one filter that passes each line on at once: it drops the
# blank line that follows a log message ending in a line feed of its own, and the recorder's last
# line, the JSON list of its chunks (for the tests). The log is in its text format (time, level,
# program). Like the other children it ignores Ctrl-C, so that it passes on the daemon's last lines.
exec 3> >(trap '' INT && exec grep --line-buffered -v -e '^$' -e '^\[')
filter=$!
# Storage segments of 4 s instead of an hour, so that the demo's eight seconds roll over once.
"$bin" -log-format 2 -localdisks -segmentperiod 4 -configDir "$run/config/dest" \
  -proxyConfigDir "$run/config/" >&3 &
daemon=$!
stop() {
  trap - INT TERM HUP
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exec 3>&-
  wait "$filter" 2>/dev/null || true
  kill "$manager" 2>/dev/null || true
  wait "$manager" 2>/dev/null || true
  exit 0
}
trap stop INT TERM HUP

bus=(busctl --address="$DBUS_SYSTEM_BUS_ADDRESS")
# The service object is there once the start-up is complete.
for _ in $(seq 100); do
  if "${bus[@]}" introspect com.quarn.kelv.ingest /com/quarn/kelv/ingest >/dev/null 2>&1; then break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    status=0
    wait "$daemon" || status=$?
    exec 3>&-
    wait "$filter" 2>/dev/null || true
    echo "run: kelv-ingest ended with $status" >&2
    exit 1
  fi
  sleep 0.1
done
"${bus[@]}" list --no-pager | grep -E '^NAME|com\.quarn\.kelv\.ingest' || true
echo "run: kelv-ingest is running (pid $daemon) on $DBUS_SYSTEM_BUS_ADDRESS"
echo "run: the demo recorder sends one recording with two tracks, by path and by descriptor"
/usr/bin/python3 testing/fakes/recorder.py --workdir "$run/recorder" --recording demo-cam/rec-1 >&3
exec 3>&-
# The last uploads may still run when the recorder's calls have returned.
sleep 1
echo "run: kelv-ingest GetStatistics"
"$bin" GetStatistics
echo "run: objects written below $mount/kelv/buckets/quarn"
(cd "$mount/kelv/buckets/quarn" && find . -type f | sed 's|^\./||' | sort)
# The daemon's sub-commands ask the system bus; the demo's daemon is on a bus of its own.
ask="DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS $bin"
echo "run: ask it from another terminal (in $PWD):"
echo "  $ask GetStatistics"
echo "  $ask GetDestinations"
echo "run: Ctrl-C stops it"
status=0
wait "$daemon" || status=$?
wait "$filter" 2>/dev/null || true
echo "run: kelv-ingest ended with $status" >&2
exit "$status"
