#!/bin/bash
# Backend calls under load end to end: vantel-service on a private bus with dbus-daemon's own
# limits (128 pending replies per connection, no reply timeout), in front of two unit backends
# (python3-dbus fakes) of which one stops answering; the HTTP clients are backend_calls_e2e.py.
# Port 3000 lives in a private network namespace.
set -u
export KV_PRIVATE_BUS_CONF=$KV_SOURCE_DIR/vantel-api/src/dbus_handling/default-limits-bus.conf
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

# A thousand clients held open at once, on both sides.
ulimit -n "$(ulimit -Hn)"
mkdir -p "$T/res/web-ui"
timeout 840 /usr/bin/python3 "$KV_SOURCE_DIR/vantel-api/src/dbus_handling/backend_calls_e2e.py" "$T" ||
  { fail "backend calls (see above)"; grep -A40 -m1 'ERROR: AddressSanitizer' "$T/out" || tail -20 "$T/out"; }
finish
