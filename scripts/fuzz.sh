#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs each for a short while on a copy of
# its seed corpus. FUZZ_SECONDS sets the time per target (default 10, as `make test` runs it).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-10}
build=build/fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_FUZZ=ON -DKV_WERROR=OFF >/dev/null
ninja -C "$build" $(awk '{print $1}' "$build/fuzz-targets.txt") >/dev/null
status=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  if ! "$build/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$build/$name-" "$work" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED, see $build/$name.log"; tail -30 "$build/$name.log"; status=1
  fi
  rm -rf "$work"
done < "$build/fuzz-targets.txt"
exit $status
