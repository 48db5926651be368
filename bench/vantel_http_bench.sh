#!/usr/bin/env bash
# vantel-service over HTTP: requests/s and p50/p99 latency (wrk on loopback) of a web-UI file and
# of a REST error answer (no backend involved), beside nginx serving the same file in the same
# run; and the service's peak RSS with the example units. Runs in a private network namespace (port 3000)
# on a private bus. Prints markdown lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VANTEL_BENCH_INNER:-}" ]; then
  export VANTEL_BENCH_INNER=1
  src=$(cd "$here/../.." && pwd)
  [ -f "$src/testing/with-private-bus.sh" ] || src=$(cd "$here/../../.." && pwd)
  [ -n "${KV_SOURCE_DIR:-}" ] && src=$KV_SOURCE_DIR
  export KV_SOURCE_DIR=$src
  exec unshare -n "$src/testing/with-private-bus.sh" bash "$0" "$@"
fi
bin=$here/../bin/vantel-service
T=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$T"' EXIT
ip link set lo up
mkdir -p "$T/res/web-ui"
head -c 4096 /dev/urandom | base64 >"$T/res/web-ui/page.html"
"$bin" --cu-dir-1 "$KV_SOURCE_DIR/vantel-api/tests/units" --resource-dir "$T/res" --log-level off >/dev/null 2>&1 &
svc=$!; pids+=("$svc")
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
nginx -c "$T/nginx.conf" -p "$T" &
pids+=("$!")
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done

# "<requests/s> <p50> <p99>" of one wrk run.
measure() {
  wrk -t2 -c32 -d4s --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
    END { printf "%d %s %s\n", rps, p50, p99 }'
}
read -r n_rps n_50 n_99 <<<"$(measure http://127.0.0.1:8080/web-ui/page.html)"
read -r s_rps s_50 s_99 <<<"$(measure http://127.0.0.1:3000/config/web-ui/page.html)"
read -r e_rps e_50 e_99 <<<"$(measure http://127.0.0.1:3000/config/rest/nothing/v1)"
rss=$(awk '/VmHWM/ { print $2 }' "/proc/$svc/status")
echo "### vantel-service HTTP (wrk -t2 -c32, 4 s each, loopback)"
echo
echo "| what | requests/s | p50 | p99 | ratio to nginx |"
echo "| --- | --- | --- | --- | --- |"
echo "| nginx, same 5.5 KB file | $n_rps | $n_50 | $n_99 | 1.00 |"
echo "| web-UI file | $s_rps | $s_50 | $s_99 | $(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }') |"
echo "| REST error envelope (404) | $e_rps | $e_50 | $e_99 | $(awk -v a="$e_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }') |"
echo
echo "Peak RSS of vantel-service with the example units after the runs: $((rss / 1024)) MiB ($rss KiB; goal under 12 MiB)."
