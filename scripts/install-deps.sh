#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, test and benchmark the project.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config make git
  clang-16 libclang-rt-16-dev clang-format
  # libraries
  libsystemd-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libavro-dev
  libfcgi-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev uuid-dev
  zlib1g-dev libre2-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  # peers and references used by the tests
  dbus dbus-daemon systemd python3 python3-dbus python3-gi python3-jsonschema python3-yaml
  python3-ruamel.yaml python3-botocore python3-websockets
  nginx-light libfcgi-bin sqlite3 curl util-linux procps tinyproxy openssl acl iproute2
  cmark
  # benchmarks
  hyperfine wrk
  # the device build (make cross-arm64, make test-arm64); its libraries are the arm64 forms of
  # the -dev packages above, unpacked into a sysroot under build/ by scripts/arm64-sysroot.sh
  g++-aarch64-linux-gnu qemu-user-static
)

# The device build's sysroot holds the arm64 forms of exactly these libraries, so a library added
# above joins the device build too.
if [ "${1:-}" = "--dev-packages" ]; then
  printf '%s\n' "${PACKAGES[@]}" | grep -e '-dev$'
  exit 0
fi
# The device build alone needs only the build tools and the cross tools on the machine.
if [ "${1:-}" = "--cross" ]; then
  PACKAGES=(cmake ninja-build ccache pkg-config make g++-aarch64-linux-gnu qemu-user-static)
fi

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [ "${st:0:2}" = "ii" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: Debian packages present"
else
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
fi

[ "${1:-}" = "--cross" ] && exit 0

# Node.js with npm (a machine may already carry a Node.js build that bundles npm)
if ! command -v npm >/dev/null 2>&1; then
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
