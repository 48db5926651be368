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
# A hang-up is trapped like INT and TERM, so that the daemon is stopped then too: dash runs no
# EXIT trap when a signal it does not trap ends it, and the daemon itself takes a hang-up as
# "reload" (a closed terminal sends one to the whole foreground group). A signal that comes while the
# command runs reaches the command too, as a rule (Ctrl-C, a hang-up), and its trap runs once the
# command has ended: this script then ends with the command's own status, so that a command that
# stops on Ctrl-C with 0 ends with 0 here too.
command_runs=
ended_by() {
  [ -n "$command_runs" ] || exit "$1"
}
trap 'ended_by 129' HUP
trap 'ended_by 130' INT
trap 'ended_by 143' TERM

# The bus configuration is shared with private_bus.cpp; "@DIR@" stands for the bus's directory.
# KV_PRIVATE_BUS_CONF names another one (a test of the bus's own default limits).
conf=${KV_PRIVATE_BUS_CONF:-$(dirname "$0")/private-bus.conf}
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
    *@DIR@*) printf '%s%s%s\n' "${line%%@DIR@*}" "$dir" "${line#*@DIR@}" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$conf" >"$dir/bus.conf" || exit 1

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

command_runs=1
"$@"
status=$?
exit $status
