#!/usr/bin/env bash
# `make run-vantel`: starts vantel-service on a private session bus with the example units of
# vantel-api/tests/units and a fake backend for each of them (audio, clock, network), on
# 127.0.0.1:3000, in the foreground until Ctrl-C, and prints curl lines to try.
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
for unit in Audio1:audio Clock2:clock Network1:network; do
  name=${unit%%:*}
  /usr/bin/python3 vantel-api/tests/backend/fake_backend.py "com.quarn.$name" "/com/quarn/$name" \
    "$run/${unit#*:}.json" >/dev/null &
  backends+=($!)
done
"$bin" --cu-dir-1 vantel-api/tests/units --resource-dir "$run/resources" --log-level debug &
service=$!
stop() {
  trap - INT TERM
  kill -INT "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  for b in "${backends[@]}"; do kill "$b" 2>/dev/null || true; done
  exit 0
}
trap stop INT TERM
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.1; done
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
wait "$service"
