#!/usr/bin/env bash
# vantel-service over HTTP (wrk on loopback): requests/s and p50/p99 latency of a web-UI file
# beside nginx serving the same file in the same run; of a REST error answer (no backend
# involved); and of a REST GET answered by a unit backend over D-Bus beside the bare D-Bus round
# trip of that same backend call, with as many connections and with one. Then the service's peak
# RSS with the example units, and its RSS under and after a load of large request bodies beside
# its RSS when idle. Last, the REST GET runs again against a service pinned to 4 processors, as
# the device has (its workers and its pool follow the processors it may use): its RSS idle and
# after them. Runs in a private network namespace (port 3000) on a private bus. Prints markdown
# lines.
set -euo pipefail
bench_network=private
source "$(dirname "$0")/bench-prelude.sh"
bin=${VANTEL_BIN:-$here/../bin/vantel-service}
peer=${VANTEL_BACKEND_PEER:-$here/../bench-tools/vantel_backend_peer}
secs=${VANTEL_BENCH_SECONDS:-4}
conns=32
bench_need "$bin" "$peer"
# nginx's workers run as an unprivileged user: they must be able to read the file.
chmod 755 "$T"
mkdir -p "$T/res/web-ui"
head -c 4096 /dev/urandom | base64 >"$T/res/web-ui/page.html"
size=$(stat -c %s "$T/res/web-ui/page.html")

# The backend of the example network unit; it serves until its stdin closes.
mkfifo "$T/peer-in"
"$peer" serve com.quarn.Network1 /com/quarn/Network1 <"$T/peer-in" >"$T/peer-out" &
pids+=("$!")
exec 9>"$T/peer-in"
for _ in $(seq 100); do grep -q ready "$T/peer-out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$T/peer-out" || { echo "vantel_http_bench: the backend did not start" >&2; exit 1; }

"$bin" --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/tests/units" --resource-dir "$T/res" --log-level off >"$T/service.log" 2>&1 &
svc=$!
pids+=("$svc")
cat >"$T/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
pid $T/nginx.pid;
error_log $T/nginx-error.log;
events {}
http {
  access_log off;
  client_body_temp_path $T/b; proxy_temp_path $T/p; fastcgi_temp_path $T/f; uwsgi_temp_path $T/u; scgi_temp_path $T/s;
  server { listen 127.0.0.1:8080; root $T/res; }
}
NGINX
nginx -c "$T/nginx.conf" -p "$T" 2>>"$T/nginx-error.log" &
pids+=("$!")
rest=http://127.0.0.1:3000/config/rest/network/v1/hostname
up=
for _ in $(seq 100); do
  if curl -sf -o /dev/null "$rest" && curl -sf -o /dev/null http://127.0.0.1:8080/web-ui/page.html; then
    up=1
    break
  fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "vantel_http_bench: the service or nginx did not answer" >&2
  tail -n 5 "$T/service.log" "$T/nginx-error.log" >&2
  exit 1
fi
# Every measured answer must be the one meant, not an error that happens to be fast.
check() {
  local code
  code=$(curl -s -o "$T/answer" -w '%{http_code}' "$2")
  if [ "$code" != "$1" ] || ! grep -q -- "$3" "$T/answer"; then
    echo "vantel_http_bench: $2 answered $code, not $1 with $3" >&2
    exit 1
  fi
}
check 200 http://127.0.0.1:8080/web-ui/page.html "$(head -c 20 "$T/res/web-ui/page.html")"
check 200 http://127.0.0.1:3000/config/web-ui/page.html "$(head -c 20 "$T/res/web-ui/page.html")"
check 404 http://127.0.0.1:3000/config/rest/nothing/v1 '"status": "error"'
check 200 "$rest" '"device-1"'
idle_rss=$(awk '/VmRSS/ { print $2 }' "/proc/$svc/status")

# "<requests/s> <p50 ms> <p99 ms>" of one wrk run; wrk prints latencies with their own unit.
measure() {
  wrk "-t$1" "-c$2" "-d${secs}s" --latency "${@:4}" "$3" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /Requests\/sec/ { rps = $2 }
    /Non-2xx or 3xx responses/ { bad = $5 }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    END { printf "%d %.3f %.3f %d\n", rps, p50, p99, bad }'
}
read -r n_rps n_50 n_99 n_bad <<<"$(measure 2 "$conns" http://127.0.0.1:8080/web-ui/page.html)"
read -r s_rps s_50 s_99 s_bad <<<"$(measure 2 "$conns" http://127.0.0.1:3000/config/web-ui/page.html)"
read -r e_rps e_50 e_99 _ <<<"$(measure 2 "$conns" http://127.0.0.1:3000/config/rest/nothing/v1)"
# The REST GET and its bare round trip alternate, a few short rounds each, and every figure is
# the median of its rounds: a busy moment of the machine meets both alike.
rounds=${VANTEL_BENCH_ROUNDS:-3}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# "<requests/s> <p50 ms> <p99 ms> <bad>" of the REST GET and "<calls/s> <p50 ms> <p99 ms>" of
# the bare trip with $1 connections (and $2 wrk threads), as medians of the rounds.
alternate() {
  local r g=() d=() bad=0 a b c x
  for r in $(seq "$rounds"); do
    read -r a b c x <<<"$(measure "$2" "$1" "$rest")"
    g+=("$a $b $c")
    bad=$((bad + x))
    d+=("$("$peer" call com.quarn.Network1 /com/quarn/Network1 "$secs" "$1")")
  done
  col() { local i=$1; shift; median $(printf '%s\n' "$@" | awk -v i="$i" '{print $i}'); }
  echo "$(col 1 "${g[@]}") $(col 2 "${g[@]}") $(col 3 "${g[@]}") $bad $(col 1 "${d[@]}") $(col 2 "${d[@]}") $(col 3 "${d[@]}")"
}
read -r g_rps g_50 g_99 g_bad d_rps d_50 d_99 <<<"$(alternate "$conns" 2)"
read -r g1_rps g1_50 g1_99 g1_bad d1_rps d1_50 d1_99 <<<"$(alternate 1 1)"
if [ "$n_bad$s_bad$g_bad$g1_bad" != 0000 ]; then
  echo "vantel_http_bench: answers that are not 2xx: nginx $n_bad, web UI $s_bad, REST GET $g_bad and $g1_bad" >&2
  exit 1
fi
rss=$(awk '/VmHWM/ { print $2 }' "/proc/$svc/status")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "### vantel-service HTTP (wrk, ${secs} s each, loopback; the REST GET and its bare trip alternate, the median of $rounds rounds each)"
echo
echo "| what | connections | requests/s | p50 ms | p99 ms | rate ratio | p50 ratio |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
echo "| nginx, the same $size-byte file | $conns | $n_rps | $n_50 | $n_99 | 1.00 | 1.00 |"
echo "| web-UI file, to nginx | $conns | $s_rps | $s_50 | $s_99 | $(ratio "$s_rps" "$n_rps") | $(ratio "$s_50" "$n_50") |"
echo "| REST error envelope (404), to nginx | $conns | $e_rps | $e_50 | $e_99 | $(ratio "$e_rps" "$n_rps") | $(ratio "$e_50" "$n_50") |"
echo "| bare D-Bus round trip (backend Get) | $conns | $d_rps | $d_50 | $d_99 | 1.00 | 1.00 |"
echo "| REST GET through that backend, to D-Bus | $conns | $g_rps | $g_50 | $g_99 | $(ratio "$g_rps" "$d_rps") | $(ratio "$g_50" "$d_50") |"
echo "| bare D-Bus round trip (backend Get) | 1 | $d1_rps | $d1_50 | $d1_99 | 1.00 | 1.00 |"
echo "| REST GET through that backend, to D-Bus | 1 | $g1_rps | $g1_50 | $g1_99 | $(ratio "$g1_rps" "$d1_rps") | $(ratio "$g1_50" "$d1_50") |"
echo
echo "Goal: the web-UI file at 0.5 or more of nginx's rate; the REST GET through the backend at 0.5 or more of the bare round trip's rate with 1 connection (p50 at most 2 times the bare trip's) and 0.7 or more with $conns. Peak RSS of vantel-service with the example units after the runs, with the $(nproc) processors of this machine: $((rss / 1024)) MiB ($rss KiB; its goal, under 12 MiB, is for the device's 4 processors: see the last table)."

# Large bodies: $conns connections PUT the unit's root with a list of search domains, 1,000,000
# bytes (cleaned, validated and sent to the backend), for $secs s; the peak RSS meanwhile, then
# the RSS 5 s after the load.
/usr/bin/python3 - "$T/body.json" <<'PY'
import sys
head, tail = '{"data":{"search_domains":[', ']}}'
items, size = [], len(head) + len(tail)
while size < 1000000 - 40:
    item = '"d%07d.example.com"' % len(items)
    items.append(item)
    size += len(item) + 1
body = head + ",".join(items) + ',"' + "x" * (1000000 - size - 2) + '"' + tail
assert len(body) == 1000000, len(body)
open(sys.argv[1], "w").write(body)
PY
cat >"$T/put.lua" <<LUA
wrk.method = "PUT"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$T/body.json", "rb")
wrk.body = f:read("*a")
f:close()
LUA
unit_root=http://127.0.0.1:3000/config/rest/network/v1
code=$(curl -s -o "$T/answer" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' --data-binary "@$T/body.json" "$unit_root")
if [ "$code" != 200 ]; then
  echo "vantel_http_bench: PUT of the large body answered $code: $(head -c 300 "$T/answer")" >&2
  exit 1
fi
read -r b_rps _ _ b_bad <<<"$(measure 2 "$conns" "$unit_root" -s "$T/put.lua")"
if [ "$b_bad" != 0 ]; then
  echo "vantel_http_bench: $b_bad answers to the large bodies are not 2xx" >&2
  exit 1
fi
b_peak=$(awk '/VmHWM/ { print $2 }' "/proc/$svc/status")
sleep 5
b_after=$(awk '/VmRSS/ { print $2 }' "/proc/$svc/status")
echo
echo "| RSS of vantel-service | KiB |"
echo "| --- | --- |"
echo "| idle, after start-up | $idle_rss |"
echo "| peak, $conns connections PUT 1,000,000-byte bodies ($b_rps requests/s) | $b_peak |"
echo "| 5 s after that load | $b_after |"
echo
echo "Goal: the peak under 64 MiB (65536 KiB), 5 s after the load under 2 times the idle RSS."

# The device's 4 processors: a service of its own, pinned from its start (the bus name is free once
# the first one is gone), and the same REST GET runs, without their bare trips.
pinned=$(( $(nproc) < 4 ? $(nproc) : 4 ))
kill "$svc"
wait "$svc" 2>/dev/null || true
taskset -c "0-$((pinned - 1))" "$bin" --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/tests/units" --resource-dir "$T/res" --log-level off >"$T/service-pinned.log" 2>&1 &
svc=$!
pids+=("$svc")
up=
for _ in $(seq 100); do
  if curl -sf -o /dev/null "$rest"; then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "vantel_http_bench: the pinned service did not answer" >&2
  tail -n 5 "$T/service-pinned.log" >&2
  exit 1
fi
check 200 "$rest" '"device-1"'
p_idle=$(awk '/VmRSS/ { print $2 }' "/proc/$svc/status")
p_bad=0
for r in $(seq "$rounds"); do
  read -r _ _ _ x <<<"$(measure 2 "$conns" "$rest")"
  p_bad=$((p_bad + x))
  read -r _ _ _ x <<<"$(measure 1 1 "$rest")"
  p_bad=$((p_bad + x))
done
if [ "$p_bad" != 0 ]; then
  echo "vantel_http_bench: $p_bad answers of the pinned service are not 2xx" >&2
  exit 1
fi
p_peak=$(awk '/VmHWM/ { print $2 }' "/proc/$svc/status")
echo
echo "| RSS of vantel-service, the REST GET runs ($rounds rounds of $conns and 1 connections) | processors | idle KiB | peak KiB |"
echo "| --- | --- | --- | --- |"
echo "| every processor of this machine | $(nproc) | $idle_rss | $rss |"
echo "| pinned (taskset -c 0-$((pinned - 1))), as on the device | $pinned | $p_idle | $p_peak |"
echo
echo "Goal: pinned to 4 processors, the peak under 12 MiB (12288 KiB); each processor more adds a worker thread and a thread of the pool for blocking reads."
