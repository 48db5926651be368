#!/usr/bin/env bash
# vantel-service notifications: 64 WebSocket sessions on /config/notification receive the updates
# that one unit backend reports with CUUpdated, one call after the other; the baseline is the
# floor of such a broadcast in the same run: the same messages, made once, written with Beast to
# 64 sessions as fast as their sockets take them, with no D-Bus and no JSON (a source session
# names each update). Measured with up to 1024 updates on their way and with one at a time:
# notifications received per second by all sessions together, and the delay from sending an
# update to its receipt by the last session, and the CPU time the server (vantel-service or the
# floor) spent per notification. Then the CPU the service spends per CUUpdated call for
# 65 sessions holding the worst filters an upgrade can carry, against the default filter, and
# its resident size through a flood of large updates that one session reads. Runs in a private
# network namespace (port 3000) on a private bus. Prints markdown lines.
set -euo pipefail
bench_network=private
source "$(dirname "$0")/bench-prelude.sh"
bin=${VANTEL_BIN:-$here/../bin/vantel-service}
peer=${VANTEL_NOTIFICATION_PEER:-$here/../bench-tools/vantel_notification_peer}
secs=${VANTEL_BENCH_SECONDS:-4}
bench_need "$bin" "$peer"
mkdir -p "$T/res/web-ui"

"$bin" --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/tests/units" --resource-dir "$T/res" --log-level off >"$T/service.log" 2>&1 &
svc=$!
pids+=("$svc")
# The floor serves until its stdin closes.
mkfifo "$T/peer-in"
"$peer" floor <"$T/peer-in" >"$T/peer-out" &
caster=$!
pids+=("$caster")
exec 9>"$T/peer-in"
up=
for _ in $(seq 100); do
  if grep -q ready "$T/peer-out" 2>/dev/null && curl -s -o /dev/null http://127.0.0.1:3000/; then
    up=1
    break
  fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "vantel_notification_bench: the service or the floor did not start" >&2
  tail -n 5 "$T/service.log" >&2
  exit 1
fi
port=$(awk '/ready/ { print $2 }' "$T/peer-out")

# CPU time (user and system, in clock ticks) a process has used so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# "<notifications/s> <p50 ms> <p99 ms> <updates> <CPU us per notification>" of one run against
# the server process $4.
measure() {
  local out before after
  before=$(ticks "$4")
  out=$("$peer" run "$1" "$2" "$secs" "$3") || { echo "vantel_notification_bench: the $1 run failed" >&2; exit 1; }
  after=$(ticks "$4")
  awk -v out="$out" -v t=$((after - before)) -v hz="$hz" 'BEGIN {
    split(out, f, " ")
    printf "%s %.2f\n", out, t / hz * 1e6 / (f[4] * 2 * 64) }'
}
r=$(measure ws "$port" 1024 "$caster"); read -r b_rate b_50 b_99 b_n b_cpu <<<"$r"
r=$(measure dbus 3000 1024 "$svc"); read -r s_rate s_50 s_99 s_n s_cpu <<<"$r"
r=$(measure ws "$port" 1 "$caster"); read -r b1_rate b1_50 b1_99 b1_n b1_cpu <<<"$r"
r=$(measure dbus 3000 1 "$svc"); read -r s1_rate s1_50 s1_99 s1_n s1_cpu <<<"$r"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "### vantel-service notifications (64 WebSocket sessions, ${secs} s each, loopback)"
echo
echo "| what | updates on their way | updates | notifications/s | p50 ms | p99 ms | server CPU us per notification | rate ratio | p99 ratio | CPU ratio |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
echo "| floor: Beast writes of the ready messages | up to 1024 | $b_n | $b_rate | $b_50 | $b_99 | $b_cpu | 1.00 | 1.00 | 1.00 |"
echo "| CUUpdated from one backend, to the floor | up to 1024 | $s_n | $s_rate | $s_50 | $s_99 | $s_cpu | $(ratio "$s_rate" "$b_rate") | $(ratio "$s_99" "$b_99") | $(ratio "$s_cpu" "$b_cpu") |"
echo "| floor: Beast writes of the ready messages | 1 | $b1_n | $b1_rate | $b1_50 | $b1_99 | $b1_cpu | 1.00 | 1.00 | 1.00 |"
echo "| CUUpdated from one backend, to the floor | 1 | $s1_n | $s1_rate | $s1_50 | $s1_99 | $s1_cpu | $(ratio "$s1_rate" "$b1_rate") | $(ratio "$s1_99" "$b1_99") | $(ratio "$s1_cpu" "$b1_cpu") |"
echo
echo "Each update reaches every session as two messages (the unit's root and the property). The floor writes them, made once, to the 64 sessions with the same library and no D-Bus call, JSON or filter; the service's rate ratio against it is what its bus call, parsing, filters and ring cost ($(ratio "$s_rate" "$b_rate") with up to 1024 updates on their way, $(ratio "$s1_rate" "$b1_rate") with one). The floor's source never waits for a reply, so with up to 1024 it keeps all of them on their way and its delays are those of that queue; the backend waits for each CUUpdated call's reply. Goal: the service's p99 under 50 ms."

# Memory, then filters (whose tables would weigh on the idle size).
flood_calls=${VANTEL_BENCH_FLOOD_CALLS:-300}
fl=$("$peer" flood 3000 "$svc" "$flood_calls" 8 49152) || { echo "vantel_notification_bench: the flood failed" >&2; exit 1; }
read -r idle peak after left flood_n <<<"$fl"
calls=${VANTEL_BENCH_FILTER_CALLS:-300}
f_default=$("$peer" filters 3000 "$svc" "$calls" default) || { echo "vantel_notification_bench: the default filter run failed" >&2; exit 1; }
f_worst=$("$peer" filters 3000 "$svc" "$calls" worst) || { echo "vantel_notification_bench: the worst filter run failed" >&2; exit 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo
echo "### vantel-service notification filters and memory (loopback)"
echo
echo "| what | CUUpdated calls | service CPU us per call | CPU ratio |"
echo "| --- | --- | --- | --- |"
echo "| 65 sessions with the default filter | $calls | $f_default | 1.00 |"
echo "| 65 sessions with the worst 32 filters an upgrade carries | $calls | $f_worst | $(ratio "$f_worst" "$f_default") |"
echo
echo "| flood, one session reading | CUUpdated calls | messages read | idle MiB | peak MiB | after the load MiB | after the session left MiB |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
echo "| 8 updates of 48 KiB keys per call | $flood_calls | $flood_n | $(mib "$idle") | $(mib "$peak") | $(mib "$after") | $(mib "$left") |"
echo
echo "The worst filters: patterns of 65,535 characters (a literal run, a run of stars, one set), and runs of stars and single characters sized to the paths, none matching the update (the request's 256 KiB header limit carries no more). Goal: at most 5x the default filter's CPU per call; peak under 64 MiB, after the load under 2x idle."
