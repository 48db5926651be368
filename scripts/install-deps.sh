#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, test and benchmark the project.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config make git
  clang-16 libclang-rt-16-dev
  # libraries
  libsystemd-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libavro-dev
  libfcgi-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # peers and references used by the tests
  dbus dbus-daemon systemd python3 python3-dbus python3-gi python3-jsonschema python3-yaml
  python3-ruamel.yaml python3-botocore
  nginx-light sqlite3 curl util-linux procps
  # benchmarks
  hyperfine
)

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
  if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
fi

# Node.js with npm (a machine may already carry a Node.js build that bundles npm)
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends nodejs npm
fi

# npm test peers, pinned by the committed lock file
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    echo "deps: npm peers present"
  fi
fi
