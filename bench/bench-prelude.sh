# The common start of the benchmark scripts, sourced first (beside them in <build>/bench/):
#   bench_network=private   # only for a benchmark that needs fixed ports (3000, 8080)
#   source "$(dirname "$0")/bench-prelude.sh"
# It runs the calling script again on a private bus, in a private network namespace with the
# loopback interface up when asked, with KV_SOURCE_DIR set to the source tree (the one the build
# tree is in, unless KV_SOURCE_DIR is set already). The script then has:
#   here                the directory of the script
#   T                   a temporary directory, removed at exit
#   pids                an array: every process added to it is stopped at exit
#   bench_need FILE...  ends the script with a message unless every FILE is an executable
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KV_BENCH_INNER:-}" ]; then
  export KV_BENCH_INNER=1
  src=$(cd "$here/../.." && pwd)
  [ -f "$src/testing/with-private-bus.sh" ] || src=$(cd "$here/../../.." && pwd)
  [ -n "${KV_SOURCE_DIR:-}" ] && src=$KV_SOURCE_DIR
  export KV_SOURCE_DIR=$src
  if [ "${bench_network:-}" = private ]; then
    exec unshare -n "$src/testing/with-private-bus.sh" bash "$0" "$@"
  fi
  exec "$src/testing/with-private-bus.sh" bash "$0" "$@"
fi

bench_need() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "$(basename "$0" .sh): $f is missing" >&2; exit 1; }
  done
}

T=$(mktemp -d)
pids=()
bench_exit() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap bench_exit EXIT
if [ "${bench_network:-}" = private ]; then ip link set lo up; fi
