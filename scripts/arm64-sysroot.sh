#!/usr/bin/env bash
# Makes the sysroot that the device build (make cross-arm64) compiles and links against and that
# qemu runs its programs in: Debian's arm64 packages of the libraries scripts/install-deps.sh
# names, downloaded with a private APT configuration whose state, lists and cache lie under
# build/, and unpacked with dpkg-deb. The machine's own package database is never touched.
#
#   scripts/arm64-sysroot.sh [folder]      (default build/arm64-sysroot)
#
# KV_ARM64_SOURCES names an APT sources file (one-line or deb822 form) to take the packages from
# instead of the machine's Debian sources, a local mirror for instance.
#
# The folder appears only once it is complete; a run that fails leaves nothing half-made behind,
# so the next run starts over (downloads already checked by APT are kept in the cache).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/arm64-sysroot}
mkdir -p "$(dirname "$out")"
out=$(realpath -m "$out")
apt_dir=$out.apt      # the private APT configuration, state, lists and downloads
tmp=$out.new          # the sysroot while it is being unpacked

die() { echo "arm64 sysroot: $*" >&2; exit 1; }

for tool in apt-get dpkg-deb realpath; do
  command -v "$tool" >/dev/null || die "$tool is missing (this script needs a Debian machine)"
done

# Every -dev package the host build uses, less the ones that only serve host tools, plus the C and
# C++ runtimes the cross compiler links against.
# KV_ARM64_PACKAGES, if set, names the packages instead.
if [ -n "${KV_ARM64_PACKAGES:-}" ]; then
  read -r -a packages <<<"$KV_ARM64_PACKAGES"
else
  mapfile -t packages < <(
    { bash scripts/install-deps.sh --dev-packages | grep -v -e '^libclang-rt-'
      echo libc6-dev; echo libstdc++-12-dev; } | sort -u)
  [ ${#packages[@]} -gt 2 ] || die "scripts/install-deps.sh --dev-packages named no library"
fi
wanted=$(printf '%s\n' "${packages[@]}")

if [ -f "$out/.kv-packages" ] && [ "$(cat "$out/.kv-packages")" = "$wanted" ]; then
  echo "arm64 sysroot: $out is up to date"
  exit 0
fi

# --- the private APT configuration -----------------------------------------------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "/etc/os-release names no release codename"
mkdir -p "$apt_dir"/{etc/sources.list.d,etc/preferences.d,state/lists/partial,cache/archives/partial}
: >"$apt_dir/state/status"
: >"$apt_dir/etc/sources.list"

# The machine's Debian sources of this release (deb822 or one-line form), restricted to arm64.
sources=$apt_dir/etc/sources.list.d/debian.sources
: >"$sources"
stanza_of_deb822() {
  # Prints each stanza whose Types has "deb" and whose Suites are this release, with its
  # Architectures replaced by arm64.
  awk -v rel="$codename" '
    function flush() {
      if (text != "" && deb && ours && enabled) printf "%sArchitectures: arm64\n\n", text
      text = ""; deb = 0; ours = 0; enabled = 1
    }
    BEGIN { enabled = 1 }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]*#/ { next }
    {
      key = tolower($1)
      if (key == "architectures:") next
      if (key == "types:") for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
      if (key == "suites:") for (i = 2; i <= NF; i++) if ($i == rel || index($i, rel "-") == 1) ours = 1
      if (key == "enabled:" && tolower($2) == "no") enabled = 0
      text = text $0 "\n"
    }
    END { flush() }' "$1"
}
one_line_to_deb822() {
  # "deb [opt=value ...] URI suite component..." lines of this release become deb822 stanzas.
  awk -v rel="$codename" '
    $1 != "deb" { next }
    {
      i = 2; signed = ""
      if ($2 ~ /^\[/) {
        while (i <= NF) {
          o = $i; gsub(/[\[\]]/, "", o)
          if (o ~ /^signed-by=/) { sub(/^signed-by=/, "", o); signed = o }
          if ($i ~ /\]$/) { i++; break }
          i++
        }
      }
      uri = $i; suite = $(i + 1)
      if (suite != rel && index(suite, rel "-") != 1) next
      comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
      printf "Types: deb\nURIs: %s\nSuites: %s\nComponents:%s\n", uri, suite, comps
      if (signed != "") printf "Signed-By: %s\n", signed
      printf "Architectures: arm64\n\n"
    }' "$1"
}
if [ -n "${KV_ARM64_SOURCES:-}" ]; then
  [ -f "$KV_ARM64_SOURCES" ] || die "KV_ARM64_SOURCES names no file: $KV_ARM64_SOURCES"
  case $KV_ARM64_SOURCES in
    *.sources) cp "$KV_ARM64_SOURCES" "$sources" ;;
    *) cp "$KV_ARM64_SOURCES" "$apt_dir/etc/sources.list" ;;
  esac
else
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do stanza_of_deb822 "$f" >>"$sources"; done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && one_line_to_deb822 "$f" >>"$sources"
  done
  shopt -u nullglob
  [ -s "$sources" ] || die "found no Debian '$codename' source in /etc/apt/sources.list{,.d} to take arm64 packages from"
fi

export APT_CONFIG=$apt_dir/apt.conf
cat >"$APT_CONFIG" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
Acquire::Retries "3";
Dir::State "$apt_dir/state";
Dir::State::status "$apt_dir/state/status";
Dir::Cache "$apt_dir/cache";
Dir::Cache::archives "$apt_dir/cache/archives";
Dir::Etc::SourceList "$apt_dir/etc/sources.list";
Dir::Etc::SourceParts "$apt_dir/etc/sources.list.d";
Dir::Etc::Preferences "$apt_dir/etc/preferences";
Dir::Etc::PreferencesParts "$apt_dir/etc/preferences.d";
EOF

# A failed or cut download must not be resumed from a bad piece: drop the partial files.
start_over() {
  rm -rf "$tmp" "$apt_dir/cache/archives/partial" "$apt_dir/state/lists/partial"
  mkdir -p "$apt_dir/cache/archives/partial" "$apt_dir/state/lists/partial"
}
# Names the packages of every "Failed to fetch .../<package>_<version>_<arch>.deb" line.
failed_packages() {
  grep -o 'Failed to fetch [^ ]*' "$1" | sed 's|.*/||; s|_.*||' | sort -u | tr '\n' ' '
}

log=$apt_dir/last.log
echo "arm64 sysroot: reading the arm64 package lists"
if ! apt-get -q -o APT::Update::Error-Mode=any update >"$log" 2>&1; then
  cat "$log" >&2
  start_over
  die "could not read the arm64 package lists (no network, or a source refused them); run again to start over"
fi

# What will be unpacked: the wanted packages and everything they depend on.
if ! apt-get -s -q install "${packages[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  die "APT cannot provide the arm64 packages (${packages[*]}): see its message above"
fi
mapfile -t debs < <(awk '$1 == "Inst" {
    v = $3; sub(/^\(/, "", v); gsub(/:/, "%3a", v)
    a = ""; for (i = 4; i <= NF; i++) if ($i ~ /^\[[a-z0-9]+\]\)?$/) { a = $i; gsub(/[\[\])]/, "", a) }
    print $2 "_" v "_" a ".deb" }' "$log")
[ ${#debs[@]} -gt 0 ] || die "APT planned no arm64 package for: ${packages[*]}"

echo "arm64 sysroot: downloading ${#debs[@]} arm64 packages (${packages[*]} and what they depend on)"
if ! apt-get -q -y --download-only install "${packages[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  names=$(failed_packages "$log")
  start_over
  if [ -n "$names" ]; then
    die "the download of ${names}failed or was cut short; run again to start over"
  fi
  die "the download of the arm64 packages failed (see APT's message above); run again to start over"
fi

echo "arm64 sysroot: unpacking into $out"
rm -rf "$tmp"
mkdir -p "$tmp"
for deb in "${debs[@]}"; do
  file=$apt_dir/cache/archives/$deb
  pkg=${deb%%_*}
  if [ ! -f "$file" ]; then
    start_over
    die "the package $pkg is missing from the download cache ($deb); run again to start over"
  fi
  if ! dpkg-deb -x "$file" "$tmp" 2>"$log"; then
    cat "$log" >&2
    rm -f "$file"
    start_over
    die "the package $pkg could not be unpacked ($deb is damaged or the disk is full); run again to start over"
  fi
done
rm -rf "$tmp/usr/share/doc" "$tmp/usr/share/man" "$tmp/usr/share/locale" "$tmp/usr/share/info"

# Links such as usr/lib/aarch64-linux-gnu/libm.so point at /lib/...: make them point inside the
# sysroot, or the cross linker would pick up the machine's own x86 libraries.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfn "$(realpath -ms --relative-to="$(dirname "$link")" "$tmp$target")" "$link" ;;
  esac
done < <(find "$tmp" -type l -print0)

# qemu and the cross linker look for the dynamic loader where the device has it.
[ -e "$tmp/lib/ld-linux-aarch64.so.1" ] || die "the unpacked libc6 holds no lib/ld-linux-aarch64.so.1"

printf '%s\n' "${debs[@]}" >"$tmp/.kv-debs"
printf '%s\n' "$wanted" >"$tmp/.kv-packages"
rm -rf "$out"
mv "$tmp" "$out"
echo "arm64 sysroot: ready ($(du -sh "$out" | cut -f1), ${#debs[@]} packages)"
