#!/usr/bin/env bash
# What the first `make run` and `make run-vantel` install on a fresh Debian 12 machine that holds
# only the required packages, apt, git and make: the number of packages and the megabytes to
# download and to unpack, as apt-get works them out for that machine. Nothing is installed and
# nothing is downloaded: apt-get simulates both installs against a package database of its own
# (under a temporary folder), made from this machine's package lists, which must be there
# (`apt-get update` makes them).
#   scripts/install-size.sh [group...]   (default: the groups of make run and make run-vantel)
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "install-size: $*" >&2; exit 1; }
command -v apt-get >/dev/null || die "apt-get is missing (this script needs a Debian machine)"

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/cache/archives/partial" "$T/state"
: >"$T/state/status"
# The machine's sources and lists, a database and a cache of this script's own, no recommends
# (install-deps.sh asks for none), no lock (nothing is changed).
apt_opts=(-o "Dir::State::status=$T/state/status" -o "Dir::State::extended_states=$T/state/ext"
  -o "Dir::Cache=$T/cache" -o "Dir::Cache::archives=$T/cache/archives"
  -o "Dir::Cache::pkgcache=$T/cache/pkgcache.bin" -o "Dir::Cache::srcpkgcache=$T/cache/srcpkgcache.bin"
  -o APT::Install-Recommends=false -o APT::Install-Suggests=false -o Debug::NoLocking=true
  -o APT::Get::Show-Versions=true)
apt_get() { LC_ALL=C apt-get "${apt_opts[@]}" "$@"; }
apt_cache() { LC_ALL=C apt-cache "${apt_opts[@]}" "$@"; }

# "<package> <version>" of every package an install of $@ would bring, against the current
# database.
would_install() {
  apt_get -s -qq install "$@" | awk '$1 == "Inst" { v = $3; gsub(/[()]/, "", v); print $2, v }'
}

# The fresh machine: the required packages with apt, git and make, installed into the private
# database with everything they depend on.
mapfile -t required < <(apt_cache dumpavail |
  awk '/^Package:/ { p = $2 } /^Priority: required$/ { print p }' | sort -u)
[ ${#required[@]} -gt 10 ] || die "no required packages in the package lists: run apt-get update"
would_install "${required[@]}" apt git make >"$T/base"
[ -s "$T/base" ] || die "apt-get found no way to install the base packages"
# Their stanzas as the lists have them, marked installed (one apt-cache call for all: each call
# reads every list again).
apt_cache show $(awk '{ print $1 "=" $2 }' "$T/base") |
  awk -v RS= -v ORS='\n\n' '{ if (!seen[$0]++) print }' |
  grep -v -e '^Filename:' -e '^Size:' -e '^MD5sum:' -e '^SHA256:' -e '^Description-md5:' |
  sed '/^Package:/a Status: install ok installed' >"$T/state/status"

# Sizes of the packages of $T/inst: "<packages> <download bytes> <installed KiB>". A version
# that two lists hold is shown twice; each package counts once.
sizes() {
  apt_cache show $(awk '{ print $1 "=" $2 }' "$T/inst") | awk '
    /^Package:/ { p = $2 } /^Version:/ { v = $2 }
    /^Size:/ { s[p " " v] = $2 } /^Installed-Size:/ { i[p " " v] = $2 }
    END { for (k in s) { n++; b += s[k]; kib += i[k] } print n + 0, b + 0, kib + 0 }'
}

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=("build run-kelv" "build run-vantel")
echo "On Debian $(. /etc/os-release && echo "${VERSION_ID:-?} (${VERSION_CODENAME:-?})"), $(dpkg --print-architecture), with only the required packages, apt, git and make ($(wc -l <"$T/base") packages):"
for g in "${groups[@]}"; do
  read -r -a names <<<"$g"
  mapfile -t packages < <(for n in "${names[@]}"; do
    bash scripts/install-deps.sh --packages "$n"; done | awk '!seen[$0]++')
  would_install "${packages[@]}" >"$T/inst"
  read -r n bytes kib < <(sizes)
  case "$g" in
    "build run-kelv") what="make run" ;;
    "build run-vantel") what="make run-vantel" ;;
    *) what="install-deps.sh $g" ;;
  esac
  awk -v w="$what" -v n="$n" -v b="$bytes" -v k="$kib" 'BEGIN {
    printf "%s: %d packages, %.0f MB to download, %.0f MB installed\n", w, n, b / 1e6, k * 1024 / 1e6 }'
done
