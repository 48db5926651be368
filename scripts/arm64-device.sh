#!/usr/bin/env bash
# Puts stripped copies of the device build's programs into <build>/device/ and says, for each,
# its size and the shared libraries it needs on the device.
#   scripts/arm64-device.sh <build folder>
set -euo pipefail
build=${1:?usage: $0 <build folder>}
budget=$((4 * 1024 * 1024))   # what a program may take on the device's flash
mkdir -p "$build/device"
shopt -s nullglob
found=0
for prog in "$build"/bin/*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  name=$(basename "$prog")
  aarch64-linux-gnu-strip -o "$build/device/$name" "$prog"
  size=$(stat -c %s "$build/device/$name")
  needed=$(aarch64-linux-gnu-readelf -d "$build/device/$name" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%s: %d KiB stripped (%d bytes; budget %d KiB); needs %s\n' "$build/device/$name" \
    $((size / 1024)) "$size" $((budget / 1024)) "$needed"
  if [ "$size" -gt "$budget" ]; then
    echo "warning: $name is over the 4 MiB a device program may take" >&2
  fi
  found=1
done
[ $found = 1 ] || { echo "no program in $build/bin" >&2; exit 1; }
