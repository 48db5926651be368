#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build, run, test and benchmark the project.
#   scripts/install-deps.sh [group...]   the groups named (default: every group), then, with the
#                                        group test, the npm test peers
#   scripts/install-deps.sh --dev-packages   the -dev packages of every group (the device sysroot)
#   scripts/install-deps.sh --packages group...   the packages of the groups named, one a line
# `make run` asks for build and run-kelv, `make run-vantel` for build and run-vantel,
# `make format` for format, `make cross-arm64` for cross; `make deps` (and so `make test` and
# `make bench`) for all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

# The one package list, grouped by what needs the packages.
declare -A GROUP=(
  # compiling and linking both programs
  [build]="build-essential g++ cmake ninja-build ccache pkg-config make git
    libsystemd-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libavro-dev
    libfcgi-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev uuid-dev
    zlib1g-dev libre2-dev"
  # make run: a private bus (dbus-daemon, busctl), the Python fakes of the storage manager and the
  # recorder, unshare for the daemon's own /run and flock for the build (util-linux)
  [run-kelv]="dbus-daemon systemd python3 python3-dbus python3-gi util-linux"
  # make run-vantel: a private bus, the Python fake backends, curl to try it, flock (util-linux)
  # for the build
  [run-vantel]="dbus-daemon python3 python3-dbus python3-gi curl util-linux"
  # make test: the test framework, the fuzzers, the format check, the peers and references
  [test]="clang-16 libclang-rt-16-dev clang-format libgtest-dev libgmock-dev googletest
    dbus dbus-daemon systemd python3 python3-dbus python3-gi python3-jsonschema python3-yaml
    python3-ruamel.yaml python3-botocore python3-websockets
    nginx-light libfcgi-bin sqlite3 curl util-linux procps tinyproxy openssl acl iproute2 cmark"
  # make format
  [format]="clang-format git"
  # make bench
  [bench]="libbenchmark-dev hyperfine wrk"
  # the device build (make cross-arm64, make test-arm64); its libraries are the arm64 forms of
  # the -dev packages above, unpacked into a sysroot under build/ by scripts/arm64-sysroot.sh
  [cross]="cmake ninja-build ccache pkg-config make g++-aarch64-linux-gnu qemu-user-static"
)
ORDER=(build run-kelv run-vantel test format bench cross)

# The device build's sysroot holds the arm64 forms of exactly these libraries, so a library added
# above joins the device build too.
if [ "${1:-}" = "--dev-packages" ]; then
  for g in "${ORDER[@]}"; do printf '%s\n' ${GROUP[$g]}; done | grep -e '-dev$' | sort -u
  exit 0
fi
if [ "${1:-}" = "--packages" ]; then
  shift
  for g in "$@"; do
    [ -n "${GROUP[$g]+set}" ] || { echo "deps: no group $g (groups: ${ORDER[*]})" >&2; exit 2; }
    printf '%s\n' ${GROUP[$g]}
  done | awk '!seen[$0]++'
  exit 0
fi
# The former spelling of `cross`.
[ "${1:-}" = "--cross" ] && set -- cross

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=("${ORDER[@]}")
PACKAGES=()
for g in "${groups[@]}"; do
  if [ -z "${GROUP[$g]+set}" ]; then
    echo "deps: no group $g (groups: ${ORDER[*]})" >&2
    exit 2
  fi
  PACKAGES+=(${GROUP[$g]})
done
mapfile -t PACKAGES < <(printf '%s\n' "${PACKAGES[@]}" | awk '!seen[$0]++')

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
# A Debian 12 installed with a root password has no sudo: say what to do instead of failing on
# a missing command halfway through.
need_sudo() {
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
    echo "deps: $1 needs root and there is no sudo: run this as root, or install sudo for this user" >&2
    exit 1
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [ "${st:0:2}" = "ii" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: Debian packages present (${groups[*]})"
else
  echo "deps: installing ${missing[*]}"
  need_sudo "apt-get"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
fi

# The npm test peers (Azurite) serve the tests only.
[[ " ${groups[*]} " == *" test "* ]] || exit 0

# Node.js with npm (a machine may already carry a Node.js build that bundles npm)
if ! command -v npm >/dev/null 2>&1; then
  need_sudo "apt-get (nodejs, npm)"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm test peers, pinned by the committed lock file
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    echo "deps: npm peers present"
  fi
fi
