#!/bin/bash
# The discovery route end to end: vantel-service on a private bus (port 3000 in a private network
# namespace), driven with curl. Every OpenAPI document it serves (each unit of the example and
# test directories, and the device) must pass openapi-spec-validator and swagger-parser; every
# markdown document must render with cmark.
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

BIN=$KV_BIN/vantel-service
HERE=$KV_SOURCE_DIR/vantel-api/src/discovery
DIR1=$KV_SOURCE_DIR/vantel-api/tests/units
DIR2=$KV_SOURCE_DIR/vantel-api/src/openapi/testdata
mkdir -p "$T/res/web-ui"

"$BIN" --cu-dir-1 "$DIR1" --cu-dir-2 "$DIR2" --resource-dir "$T/res" --log-level debug >"$T/out" 2>"$T/err" &
svc=$!; pids+=("$svc")
for _ in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:3000/ && break; sleep 0.05; done
D=http://127.0.0.1:3000/config/discover
# Status, the Content-Type headers (all of them) and the body's first line.
req() {
  curl -s -D "$T/h" -o "$T/b" -w '%{http_code}' "$@"
  printf ' %s ' "$(grep -i '^content-type:' "$T/h" | tr -d '\r' | tr '\n' ';')"
  head -c 40 "$T/b" | head -1
}

expect_eq "listing" '200 Content-Type: application/json; {' "$(req "$D/")"
grep -q '"device"' "$T/b" || fail "listing without device links"
grep -q '"clock"' "$T/b" && fail "alpha unit listed"
grep -q 'Skipping CU unit clock - it is in alpha state' "$T/out" || fail "no alpha debug line"
expect_eq "one id" '200 Content-Type: application/json; {' "$(req "$D/cu/network")"
grep -q '"device"' "$T/b" && fail "unit listing with device links"
expect_eq "escaped slash" '200 Content-Type: application/json; {' "$(req "$D/cu%2Fnetwork%2Fv1")"
grep -q '"version": "1.4"' "$T/b" || fail "escaped slash: not the network unit"
expect_eq "alpha by version" '200 Content-Type: application/json; {' "$(req "$D/cu/clock/v2")"
grep -q '"state": "alpha"' "$T/b" || fail "alpha unit by version"
expect_eq "doc" '200 Content-Type: text/plain; # network.v1 (Version 1.4)' "$(req "$D/cu/network/v1/doc.md")"
expect_eq "not UTF-8" '400' "$(req "$D/cu/%FF" | cut -d' ' -f1)"
for tail in cu/ cu/network/v1/ cu/network/V1 cu/network/v1/DOC.md cu/unknown/v1 openapi.json/ cu/network/v1/doc.md/x; do
  expect_eq "$tail" '404 Content-Type: text/plain; ' "$(req "$D/$tail")"
done
expect_eq "route without the slash" '404' "$(curl -s -o /dev/null -w '%{http_code}' "$D")"
expect_eq "POST" '405' "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$D/")"

# Every unit version of both directories, found by its file name, alpha ones included.
mkdir -p "$T/api" "$T/md"
curl -s -o "$T/api/device.json" "$D/openapi.json"
for f in "$DIR1"/cu-*-v[0-9]-model.yaml "$DIR2"/cu-*-v[0-9]-model.yaml; do
  n=$(basename "$f" -model.yaml); n=${n#cu-}; id=${n%-v*}; v=${n##*-}
  code=$(curl -s -o "$T/api/$id-$v.json" -w '%{http_code}' "$D/cu/$id/$v/openapi.json")
  expect_eq "openapi of $id $v" 200 "$code"
  code=$(curl -s -o "$T/md/$id-$v.md" -w '%{http_code}' "$D/cu/$id/$v/doc.md")
  expect_eq "doc of $id $v" 200 "$code"
done
kill -INT "$svc"; wait "$svc"; expect_eq "exit after SIGINT" 0 "$?"; svc=

ls "$T/api" | grep -q network-v1.json || fail "no network document"
python3 -m openapi_spec_validator --schema 3.0 "$T"/api/*.json >"$T/osv" 2>&1 || fail "openapi-spec-validator: $(grep -v ': OK$' "$T/osv")"
NODE_PATH=$KV_SOURCE_DIR/node_modules node "$HERE/validate_openapi.js" "$T"/api/*.json || fail "swagger-parser refused a document"
for m in "$T"/md/*.md; do
  cmark "$m" >"$m.html" 2>"$m.err" || fail "cmark failed on $m"
  [ -s "$m.err" ] && fail "cmark warned on $m: $(cat "$m.err")"
  for h in '<h2>Overview</h2>' '<h2>Structure</h2>' '<h3>Objects</h3>' '<h3>Data Types</h3>'; do
    grep -q "$h" "$m.html" || fail "$m: no $h"
  done
done

finish
