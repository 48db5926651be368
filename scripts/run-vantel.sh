#!/usr/bin/env bash
# `make run-vantel`: starts vantel-service on a private session bus with the example units of
# vantel-api/tests/units and a fake backend for the network unit, on 127.0.0.1:3000, in the
# foreground until Ctrl-C, and prints curl lines to try.
#   bash scripts/run-vantel.sh <build dir>
set -euo pipefail
program=vantel-service
. "$(dirname "$0")/run-common.sh"
run_on_private_bus "$@"

run=${KV_RUN_DIR:-build/run-vantel}
mkdir -p "$run/resources/web-ui"
[ -f "$run/resources/web-ui/index.html" ] || echo '<html><body>vantel-service</body></html>' >"$run/resources/web-ui/index.html"
cat >"$run/replies.json" <<'JSON'
{
  "Get hostname": [true, "{\"data\": \"device-1\"}"],
  "Get ": [true, "{\"data\": {\"hostname\": \"device-1\", \"dns\": [\"10.0.0.1\"], \"search_domains\": [], \"host_aliases\": [], \"interfaces\": [], \"routes\": []}}"],
  "Backup": [true, "{\"data\": {\"hostname\": \"device-1\"}}"],
  "TriggerAction ping": [true, "{\"data\": {\"received\": 1, \"rtt_ms\": 0.4}}"]
}
JSON
/usr/bin/python3 vantel-api/tests/backend/fake_backend.py com.quarn.Network1 /com/quarn/Network1 \
  "$run/replies.json" >/dev/null &
backend=$!
"$bin" --cu-dir-1 vantel-api/tests/units --resource-dir "$run/resources" --log-level debug &
service=$!
stop() {
  trap - INT TERM
  kill -INT "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  kill "$backend" 2>/dev/null || true
  exit 0
}
trap stop INT TERM
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.1; done
cat <<'TEXT'
vantel-service runs on http://127.0.0.1:3000 (Ctrl-C stops it). Try:
  curl http://127.0.0.1:3000/config/rest/network/v1/hostname
  curl 'http://127.0.0.1:3000/config/rest/network/v1?recursive=false'
  curl -X PUT -H 'Content-Type: application/json' -d '{"data":"new-name"}' http://127.0.0.1:3000/config/rest/network/v1/hostname
  curl -X PUT -H 'Content-Type: application/json' -d '{"data":{"host":"x","count":1}}' http://127.0.0.1:3000/config/rest/network/v1/ping
  curl 'http://127.0.0.1:3000/config/rest/$all'
  curl http://127.0.0.1:3000/config/web-ui/
TEXT
wait "$service"
