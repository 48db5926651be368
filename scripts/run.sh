#!/usr/bin/env bash
# `make run`: starts kelv-ingest on a private session bus with the local-disk destination under
# ./build/run (or $KV_RUN_DIR), shows that it holds its bus name, and keeps it in the foreground
# until Ctrl-C.
#   bash scripts/run.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/run.sh <build dir>}
bin=$build/bin/kelv-ingest
if [ ! -x "$bin" ]; then
  echo "run: $bin is missing, build it first" >&2
  exit 1
fi

# The private bus lives as long as this script's second half; it is stopped whatever happens.
if [ -z "${KV_RUN_ON_PRIVATE_BUS:-}" ]; then
  KV_RUN_ON_PRIVATE_BUS=1 exec sh testing/with-private-bus.sh bash "$0" "$@"
fi

run=${KV_RUN_DIR:-build/run}  # where the local-disk destination keeps its objects
mkdir -p "$run/root" "$run/config/dest"
"$bin" -usesessionbus -destination file -rootdir "$run/root" \
  -configDir "$run/config/dest" -proxyConfigDir "$run/config/" &
daemon=$!
stop() {
  trap - INT TERM
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit 0
}
trap stop INT TERM

bus=(busctl --address="$DBUS_SESSION_BUS_ADDRESS")
for _ in $(seq 100); do
  if "${bus[@]}" status com.quarn.kelv.ingest >/dev/null 2>&1; then break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    status=0
    wait "$daemon" || status=$?
    echo "run: kelv-ingest ended with $status" >&2
    exit 1
  fi
  sleep 0.1
done
"${bus[@]}" list --no-pager | grep -E '^NAME|com\.quarn\.kelv\.ingest' || true
echo "run: kelv-ingest is running (pid $daemon) on $DBUS_SESSION_BUS_ADDRESS"
echo "run: destination root $run/root; Ctrl-C stops it"
status=0
wait "$daemon" || status=$?
echo "run: kelv-ingest ended with $status" >&2
exit "$status"
