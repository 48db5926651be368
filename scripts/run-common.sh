# Sourced by scripts/run.sh and scripts/run-vantel.sh with the build directory as $1 and the
# program's file name in $program: goes to the top of the repository and sets $bin to the program
# in <build dir>/bin, or ends when it is not built.
cd "$(dirname "$0")/.."
name=$(basename "$0" .sh)
if [ -z "${1:-}" ]; then
  echo "usage: scripts/$name.sh <build dir>" >&2
  exit 1
fi
build=$1
bin=$build/bin/$program
if [ ! -x "$bin" ]; then
  echo "$name: $bin is missing, build it first" >&2
  exit 1
fi

# The demo takes the terminal's Ctrl-C itself, in a process group of its own: GNU make ends with
# "Error 130" once a Ctrl-C reaches it, however the demo then ends.
if [ -z "${KV_RUN_IN_FOREGROUND:-}" ]; then
  KV_RUN_IN_FOREGROUND=1 exec /usr/bin/python3 scripts/foreground.py bash "$0" "$@"
fi

# Runs the calling script again (with its arguments) on a private bus that lives as long as the
# script and is stopped whatever happens; returns when the script already runs on it.
run_on_private_bus() {
  if [ -z "${KV_RUN_ON_PRIVATE_BUS:-}" ]; then
    KV_RUN_ON_PRIVATE_BUS=1 exec sh testing/with-private-bus.sh bash "$0" "$@"
  fi
}
