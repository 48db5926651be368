#!/usr/bin/env bash
# vantel-service notification filters at their worst: the CPU the service spends per CUUpdated
# call when 64 WebSocket sessions hold the worst 32 filters this bench knows for the update's
# path (none lets it through), against the same with the default filter, for paths of 200, 2,000
# and 8,000 characters; and the peak resident size of one update with an 8 MiB key read by 65
# sessions, over idle. Runs in a private network namespace (port 3000) on a private bus; the
# sessions and the backend are vantel_filter_bench.py. Prints markdown lines.
set -euo pipefail
bench_network=private
source "$(dirname "$0")/bench-prelude.sh"
bin=${VANTEL_BIN:-$here/../bin/vantel-service}
peer=$KV_SOURCE_DIR/bench/vantel_filter_bench.py
calls=${VANTEL_BENCH_FILTER_CALLS:-20}
bench_need "$bin"
mkdir -p "$T/res/web-ui"

start() {
  "$bin" --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/tests/units" --resource-dir "$T/res" --log-level off >"$T/service.log" 2>&1 &
  svc=$!
  pids+=("$svc")
  for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:3000/ && return 0
    sleep 0.1
  done
  echo "vantel_filter_bench: the service did not start" >&2
  exit 1
}
stop() { kill "$svc"; wait "$svc" 2>/dev/null || true; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

start
echo "### vantel-service notification filters at their worst (64 sessions, loopback)"
echo
echo "| path characters | CUUpdated calls | default filter: service CPU us per call | worst 32 filters, shared: service CPU us per call | CPU ratio | worst 32 filters, every session's its own: service CPU us per call | CPU ratio |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
for len in 200 2000 8000; do
  d=$(/usr/bin/python3 "$peer" cpu "$svc" "$len" default "$calls") || { echo "vantel_filter_bench: the default run failed" >&2; exit 1; }
  w=$(/usr/bin/python3 "$peer" cpu "$svc" "$len" worst "$calls") || { echo "vantel_filter_bench: the worst run failed" >&2; exit 1; }
  o=$(/usr/bin/python3 "$peer" cpu "$svc" "$len" own "$calls") || { echo "vantel_filter_bench: the own filters run failed" >&2; exit 1; }
  echo "| $len | $calls | $d | $w | $(ratio "$w" "$d") | $o | $(ratio "$o" "$d") |"
done
stop

start
r=$(/usr/bin/python3 "$peer" rss "$svc" 8) || { echo "vantel_filter_bench: the memory run failed" >&2; exit 1; }
read -r idle peak bytes <<<"$r"
stop
start
r=$(/usr/bin/python3 "$peer" sessions "$svc") || { echo "vantel_filter_bench: the sessions run failed" >&2; exit 1; }
read -r s_idle s_held s_left s_sent <<<"$r"
stop
echo
echo "| one update, 65 sessions with the default filter | update MiB | idle MiB | peak MiB | peak over idle, in updates |"
echo "| --- | --- | --- | --- | --- |"
awk -v i="$idle" -v p="$peak" -v b="$bytes" 'BEGIN {
  printf "| an 8 MiB key | %.1f | %.1f | %.1f | %.2f |\n", b / 1048576, i / 1024, p / 1024, (p - i) * 1024 / b }'
echo
echo "| 65 sessions, 3 patterns of 65,535 characters each | request MiB | idle MiB | holding MiB | held over the requests | 5 s after they left MiB | after over idle |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
awk -v i="$s_idle" -v h="$s_held" -v l="$s_left" -v b="$s_sent" 'BEGIN {
  printf "| patterns of their own | %.1f | %.1f | %.1f | %.2f | %.1f | %.2f |\n", b / 1048576, i / 1024, h / 1024, (h - i) * 1024 / b, l / 1024, l / i }'
echo
echo "The worst filters: runs of single characters, long runs of \"?\" and of sets, literal runs that fail at their last character, a huge set, \"**/\" with a long run (the 256 KiB header limit gives some 7 KiB a pattern). Goal: at most 5x the default filter's CPU per call at every length; peak under 6x the update over idle; sessions hold at most 2x their requests, and 5 s after they left the service is back under 2x idle."
