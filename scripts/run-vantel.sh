#!/usr/bin/env bash
# `make run-vantel`: starts vantel-service on a private session bus with the example units of
# vantel-api/tests/units and a fake backend for each of them (audio, clock, network), on
# 127.0.0.1:3000, in the foreground until Ctrl-C or a hang-up (either ends it with 0), and prints
# curl lines to try once the service itself answers there. When it cannot start (another program on port 3000, say), it says so in
# one line, stops the backends and ends with 1.
#   bash scripts/run-vantel.sh <build dir>
set -euo pipefail
program=vantel-service
. "$(dirname "$0")/run-common.sh"
run_on_private_bus "$@"

run=${KV_RUN_DIR:-build/run-vantel}
mkdir -p "$run/resources/web-ui"
[ -f "$run/resources/web-ui/index.html" ] || echo '<html><body>vantel-service</body></html>' >"$run/resources/web-ui/index.html"
# One fake backend per example unit, each answering from its table of replies.
cat >"$run/audio.json" <<'JSON'
{
  "Get volume": [true, "{\"data\": 40}"],
  "Get muted": [true, "{\"data\": false}"],
  "Get ": [true, "{\"data\": {\"volume\": 40, \"muted\": false}}"]
}
JSON
cat >"$run/clock.json" <<'JSON'
{
  "Get timezone": [true, "{\"data\": \"Europe/Berlin\"}"],
  "Get ntp": [true, "{\"data\": {\"enabled\": true}}"],
  "Get ntp/enabled": [true, "{\"data\": true}"],
  "Get ": [true, "{\"data\": {\"timezone\": \"Europe/Berlin\", \"ntp\": {\"enabled\": true}}}"]
}
JSON
cat >"$run/network.json" <<'JSON'
{
  "Get hostname": [true, "{\"data\": \"device-1\"}"],
  "Get interfaces": [true, "{\"data\": []}"],
  "Get routes": [true, "{\"data\": []}"],
  "Get ": [true, "{\"data\": {\"hostname\": \"device-1\", \"dns\": [\"10.0.0.1\"], \"search_domains\": [], \"host_aliases\": []}}"],
  "Backup": [true, "{\"data\": {\"hostname\": \"device-1\"}}"],
  "TriggerAction ping": [true, "{\"data\": {\"received\": 1, \"rtt_ms\": 0.4}}"]
}
JSON
backends=()
service=
# Stops the service and the backends, whatever ends the demo: Ctrl-C, a service that could not
# start, or a failed step of this script.
stop_all() {
  if [ -n "$service" ]; then
    kill -INT "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  for b in "${backends[@]}"; do kill "$b" 2>/dev/null || true; done
  for b in "${backends[@]}"; do wait "$b" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'exit 0' INT TERM HUP
for unit in Audio1:audio Clock2:clock Network1:network; do
  name=${unit%%:*}
  /usr/bin/python3 vantel-api/tests/backend/fake_backend.py "com.quarn.$name" "/com/quarn/$name" \
    "$run/${unit#*:}.json" >/dev/null &
  backends+=($!)
done
"$bin" --cu-dir-1 vantel-api/tests/units --resource-dir "$run/resources" --log-level debug &
service=$!

# The inodes of the sockets that listen on 127.0.0.1:3000 (or on every address, port 3000).
listeners() {
  awk '$4 == "0A" && ($2 == "0100007F:0BB8" || $2 == "00000000:0BB8") { print $10 }' /proc/net/tcp
  awk '$4 == "0A" && $2 ~ /^0+:0BB8$/ { print $10 }' /proc/net/tcp6 2>/dev/null || true
}
# The service is up once it is alive, holds the listening socket itself (another program on the
# port answers curl as well) and answers the discovery document.
serving() {
  local inode
  kill -0 "$service" 2>/dev/null || return 1
  for inode in $(listeners); do
    if readlink /proc/"$service"/fd/* 2>/dev/null | grep -qxF "socket:[$inode]"; then
      curl -sf -o /dev/null --max-time 5 http://127.0.0.1:3000/config/discover/
      return
    fi
  done
  return 1
}
up=
for _ in $(seq 300); do
  if serving; then
    up=1
    break
  fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$up" ]; then
  if kill -0 "$service" 2>/dev/null; then
    why="does not answer on 127.0.0.1:3000 after 30 s"
  else
    status=0
    wait "$service" || status=$?
    service=
    why="could not start (status $status)"
  fi
  [ -z "$(listeners)" ] || why="$why: another program listens on port 3000, stop it first"
  echo "run-vantel: vantel-service $why" >&2
  exit 1
fi
cat <<'TEXT'
vantel-service runs on http://127.0.0.1:3000 (Ctrl-C stops it). Try:
  curl http://127.0.0.1:3000/config/discover/
  curl http://127.0.0.1:3000/config/rest/audio/v1
  curl http://127.0.0.1:3000/config/rest/clock/v2/timezone
  curl http://127.0.0.1:3000/config/rest/network/v1/hostname
  curl 'http://127.0.0.1:3000/config/rest/network/v1?recursive=false'
  curl -X PUT -H 'Content-Type: application/json' -d '{"data":"new-name"}' http://127.0.0.1:3000/config/rest/network/v1/hostname
  curl -X PUT -H 'Content-Type: application/json' -d '{"data":{"host":"x","count":1}}' http://127.0.0.1:3000/config/rest/network/v1/ping
  curl 'http://127.0.0.1:3000/config/rest/$all'
  curl http://127.0.0.1:3000/config/web-ui/
TEXT
status=0
wait "$service" || status=$?
service=
exit "$status"
