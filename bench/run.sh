#!/usr/bin/env bash
# Runs the benchmarks of a Release build (default build/release) one after the other.
set -euo pipefail
build=${1:-build/release}
cd "$(dirname "$0")/.."
for b in request_validation_bench; do
  echo "== $b"
  "$build/bin/$b"
done
