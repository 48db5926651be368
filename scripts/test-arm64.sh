#!/usr/bin/env bash
# Runs the device build's tests (make test-arm64) under qemu user-mode emulation.
#
#   scripts/test-arm64.sh <build folder> <sysroot> [ctest arguments...]
#
# ctest starts every test program through qemu itself, but some tests start one of our arm64
# programs in turn (a daemon, a death test's child, the run script). For those the kernel must
# know to hand aarch64 programs to qemu: ctest runs in a private user and mount namespace with a
# binfmt_misc of its own, where aarch64 ELF files are registered to qemu-aarch64-static. The
# registration goes away with the namespace; the machine's own binfmt_misc is never changed.
# Programs of the machine (dbus-daemon, python3, sh) run natively as always.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 <build folder> <sysroot> [ctest arguments...]" >&2; exit 2; }
build=$(realpath "$1")
sysroot=$(realpath "$2")
shift 2

die() { echo "test-arm64: $*" >&2; exit 1; }
qemu=$(command -v qemu-aarch64-static) || die "qemu-aarch64-static is missing (bash scripts/install-deps.sh installs it)"
[ -e "$sysroot/lib/ld-linux-aarch64.so.1" ] || die "no arm64 sysroot at $sysroot (scripts/arm64-sysroot.sh makes it)"
[ -f "$build/CTestTestfile.cmake" ] || die "no test tree at $build"

# The byte pattern and mask of a 64-bit little-endian aarch64 ELF executable or shared object,
# as qemu's own binfmt configuration has them. F: qemu is opened now, so it is found whatever
# root or namespace the program later runs in.
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
export KV_BINFMT=":kv-aarch64:M::$magic:$mask:$qemu:F"
export QEMU_LD_PREFIX=$sysroot
export KV_TEST_BUILD=$build

# The namespace maps every user and group id to itself, so that tests that change to another
# account (nobody, say) run as they do outside; unshare's own --map-root-user maps root alone.
sync=$(mktemp -d)
trap 'rm -rf "$sync"' EXIT
mkfifo "$sync/ready" "$sync/mapped"
unshare --user --mount --propagation private -- bash -c '
  set -euo pipefail
  echo >"$0/ready"
  read -r _ <"$0/mapped"
  if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
    echo "test-arm64: this kernel gives no private binfmt_misc in a user namespace (Linux 6.7 or later does)," >&2
    echo "test-arm64: so the tests that start an arm64 program themselves cannot run" >&2
    exit 1
  fi
  printf "%s" "$KV_BINFMT" >/proc/sys/fs/binfmt_misc/register
  cd "$KV_TEST_BUILD"
  exec ctest "$@"
' "$sync" "$@" &
ns=$!
trap 'kill "$ns" 2>/dev/null || true' INT TERM
read -r _ <"$sync/ready"
if ! { echo "0 0 4294967295" >"/proc/$ns/uid_map" && echo "0 0 4294967295" >"/proc/$ns/gid_map"; } 2>/dev/null; then
  kill "$ns" 2>/dev/null || true
  die "could not map the user ids of the test namespace (this needs root)"
fi
echo >"$sync/mapped"
rc=0
wait "$ns" || rc=$?
exit $rc
