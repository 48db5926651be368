#!/bin/bash
# A worker busy with a large answer goes on serving its other connections: vantel-service with
# one worker in front of a unit backend that holds its calls (python3-dbus fake); the HTTP clients
# are busy_worker_e2e.py. Port 3000 lives in a private network namespace.
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

mkdir -p "$T/res/web-ui"
timeout 400 /usr/bin/python3 "$KV_SOURCE_DIR/vantel-api/src/server/busy_worker_e2e.py" "$T" ||
  { fail "busy worker (see above)"; grep -A40 -m1 'ERROR: AddressSanitizer' "$T/out" || tail -20 "$T/out"; }
finish
