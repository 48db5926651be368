#!/bin/sh
# Runs a command against a private message bus: starts a dbus-daemon with its own configuration
# and socket in a temporary directory, points DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS
# at it, runs the command and stops the daemon whatever the command's outcome. Exits with the
# command's status.
#   testing/with-private-bus.sh <command> [args...]
set -u
if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-bus-XXXXXX") || exit 1
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="reply_timeout">300000</limit>
</busconfig>
CONF

mkfifo "$dir/address"
# The daemon's own complaints (such as an fd limit it may not raise) go to its log.
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" 2>"$dir/daemon.log" &
pid=$!
# The daemon prints its address once it listens.
read -r address <"$dir/address"
if [ -z "$address" ]; then
  echo "$0: dbus-daemon did not start" >&2
  cat "$dir/daemon.log" >&2
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$address
DBUS_SYSTEM_BUS_ADDRESS=$address
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS

"$@"
status=$?
exit $status
