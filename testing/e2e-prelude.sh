# The common start of the end-to-end test scripts, sourced as their first command:
#   source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"
# It runs the calling script again in private network and mount namespaces on a private bus (so
# port 3000, /run and /etc may be changed freely), with the loopback interface up. The script then
# has:
#   T            a temporary directory, removed at exit
#   pids         an array: every process added to it is stopped at exit, whatever the outcome
#   fail TEXT    counts a failure and prints it
#   expect_eq NAME WANT GOT, expect_match NAME REGEX GOT
#   finish       ends the script: 1 after any failure (with their count), else 0
if [ "${KV_E2E_INNER:-}" != 1 ]; then
  export KV_E2E_INNER=1
  exec unshare -n -m --propagation private "$KV_SOURCE_DIR/testing/with-private-bus.sh" bash "$0" "$@"
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/$(basename "$0" .sh)-XXXXXX") || exit 1
failures=0
pids=()
e2e_exit() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap e2e_exit EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"; }
expect_match() { [[ "$3" =~ $2 ]] || fail "$1: [$3] does not match [$2]"; }
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all passed"
  exit 0
}

ip link set lo up
