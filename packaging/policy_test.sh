#!/bin/sh
# The shipped D-Bus policy on a private system-type bus that includes it: root owns the name and
# is answered; an account without a rule (nobody) can neither own the name nor call it.
set -u
src=${KV_SOURCE_DIR:?}
peer=$src/libs/dbus/test_peer.py
dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-policy-XXXXXX") || exit 1
chmod 755 "$dir"
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  cat "$dir/daemon.log" 2>/dev/null
  exit 1
}

cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <include>$src/packaging/dbus/com.quarn.kelv.ingest.conf</include>
</busconfig>
CONF
mkfifo "$dir/address"
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" 2>"$dir/daemon.log" &
pids=$!
read -r address <"$dir/address"
[ -n "$address" ] || { cat "$dir/daemon.log"; fail "dbus-daemon did not start"; }
chmod 666 "$dir/bus"
export DBUS_SESSION_BUS_ADDRESS="$address" DBUS_SYSTEM_BUS_ADDRESS="$address"

# nobody may not take the name
code=$(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$peer" hold com.quarn.kelv.ingest 4 2>&1)
case $code in *AccessDenied*) ;; *) fail "nobody owned the name: $code" ;; esac

# root may
/usr/bin/python3 "$peer" hold com.quarn.kelv.ingest 4 >"$dir/hold" &
pids="$pids $!"
while [ ! -s "$dir/hold" ]; do sleep 0.05; done
[ "$(head -1 "$dir/hold")" = 1 ] || fail "root could not own the name: $(cat "$dir/hold")"

call='{"calls": [{"dest": "com.quarn.kelv.ingest", "path": "/com/quarn/kelv/ingest", "iface": "com.quarn.kelv.ingest1", "member": "GetStatistics"}]}'
as_root=$(echo "$call" | /usr/bin/python3 "$peer" calls)
as_nobody=$(echo "$call" | setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$peer" calls)
case $as_nobody in *org.freedesktop.DBus.Error.AccessDenied*) ;; *) fail "nobody was not refused: $as_nobody" ;; esac
case $as_root in *AccessDenied*) fail "root was refused: $as_root" ;; *'"results"'*) ;; *) fail "root got no answer: $as_root" ;; esac
echo "1 passed, 0 failed"
