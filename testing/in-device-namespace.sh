#!/bin/sh
# Runs a command with the run-time paths that kelv-ingest fixes on the device private to it: a
# mount namespace of its own with an empty /run (a tmpfs) and a group file that holds the web
# server's group "www", so that the daemon's FastCGI socket never meets the machine's /run or
# another run's. Root gets "www" as a group of its own (4242); any other user runs in a user
# namespace as its root, where only its own group exists. Exits with the command's status; the
# command keeps this script's process id.
#   testing/in-device-namespace.sh <command> [args...]
set -eu
if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi
if [ -z "${KV_DEVICE_NAMESPACE_GID:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    KV_DEVICE_NAMESPACE_GID=4242 exec unshare --mount --propagation private sh "$0" "$@"
  fi
  KV_DEVICE_NAMESPACE_GID=0 exec unshare --user --map-root-user --mount --propagation private \
    sh "$0" "$@"
fi
gid=$KV_DEVICE_NAMESPACE_GID
unset KV_DEVICE_NAMESPACE_GID
mount -t tmpfs -o mode=0755 tmpfs /run
{ grep -v '^www:' /etc/group || true; echo "www:x:$gid:"; } >/run/.kv-group
mount --bind /run/.kv-group /etc/group
exec "$@"
