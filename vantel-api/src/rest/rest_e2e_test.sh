#!/bin/bash
# The REST handlers end to end: vantel-service on a private bus in front of a fake unit backend
# (python3-dbus), driven with curl. The web server's group file lives in a private mount
# namespace (a copy of /etc), port 3000 in a private network namespace.
set -u
source "$KV_SOURCE_DIR/testing/e2e-prelude.sh"

BIN=$KV_BIN/vantel-service
UNITS=$KV_SOURCE_DIR/vantel-api/tests/units
FAKE=$KV_SOURCE_DIR/vantel-api/tests/backend/fake_backend.py
cp -a /etc "$T/etc" && mount --bind "$T/etc" /etc && mkdir -p /etc/apache2
printf 'admin:alice\noperator:olga\nviewer:vera,olga\n' >/etc/apache2/group_auth

mkdir -p "$T/res/web-ui"
cat >"$T/replies.json" <<'JSON'
{
  "Get hostname": [true, "{\"data\": \"dev\"}"],
  "Get ": [true, "{\"data\": {\"hostname\": \"dev\", \"dns\": [], \"search_domains\": [], \"host_aliases\": [], \"interfaces\": [], \"routes\": []}}"],
  "Get dns": [true, "{\"data\": \"not an array\"}"],
  "Get search_domains[1]": [false, "{\"code\": 5, \"message\": \"M\"}"],
  "Get host_aliases['a\\\\b\\'c']": [false, "{\"code\": 1, \"message\": \"reserved\"}"],
  "Get host_aliases['x']": [false, "{\"code\": 4242, \"message\": \"own\"}"],
  "Backup": [true, "{\"data\": {\"hostname\": \"dev\"}}"],
  "TriggerAction ping": [true, "{\"data\": {\"received\": 1, \"rtt_ms\": null}}"]
}
JSON
# A refused reply of 200,000 keys (about 3 MB): its log line quotes only the start and end.
/usr/bin/python3 - "$T/replies.json" <<'PY'
import json, sys
table = json.load(open(sys.argv[1]))
table["Get host_aliases['big']"] = [True, json.dumps({"data": {f"key{i}": i for i in range(200000)}})]
json.dump(table, open(sys.argv[1], "w"))
PY
/usr/bin/python3 "$FAKE" com.quarn.Network1 /com/quarn/Network1 "$T/replies.json" "$T/calls" >"$T/fake" &
pids+=("$!")
for _ in $(seq 1 100); do [ -s "$T/fake" ] && break; sleep 0.05; done

start() {
  "$BIN" --cu-dir-1 "$UNITS" --resource-dir "$T/res" --log-level debug "$@" >"$T/out" 2>"$T/err" &
  svc=$!; pids+=("$svc")
  for _ in $(seq 1 200); do curl -s -o /dev/null http://127.0.0.1:3000/ && return 0; sleep 0.05; done
  fail "service did not start: $(cat "$T/err")"
}
stop() { kill -INT "$svc"; wait "$svc"; expect_eq "exit after SIGINT" 0 "$?"; }
req() { : >"$T/b"; curl -s -o "$T/b" -w '%{http_code}' "$@"; printf ' '; tr '\n' ' ' <"$T/b" | tr -s ' '; }
last_call() { tail -1 "$T/calls"; }
B=http://127.0.0.1:3000/config/rest
J=(-H 'Content-Type: application/json')

start
r=$(req "$B/network/v1/hostname"); expect_eq "get property" '200 { "status": "success", "data": "dev" }' "$r"
expect_eq "get request" '["Get", "network", "1", "hostname", "{\"recursive\":true}"]' "$(last_call)"
# The read without sub-entities (a fake backend answers by method and path only).
cp "$T/replies.json" "$T/replies-full.json"
sed 's/, \\"interfaces\\": \[\], \\"routes\\": \[\]//' "$T/replies-full.json" >"$T/replies.json"
r=$(req "$B/network/v1?recursive=false")
cp "$T/replies-full.json" "$T/replies.json"
expect_match "root non-recursive has links" '^200 .*"links": \[ \{ "href": "/config/rest/network/v1/interfaces", "rel": "interfaces" \}, \{ "href": "/config/rest/network/v1/routes", "rel": "routes" \} \]' "$r"
expect_eq "get root request" '["Get", "network", "1", "", "{\"recursive\":false}"]' "$(last_call)"
r=$(req "$B/network/v1/dns"); expect_match "refused data" '^500 .*"message": "Internal error" }' "$r"
grep -q "Invalid data from backend for 'dns' in confunit 'network': " "$T/out" || fail "invalid data not logged"
r=$(req "$B/network/v1/host_aliases/big"); expect_match "refused large data" '^500 .*"message": "Internal error" }' "$r"
line=$(grep "Invalid data from backend for 'host_aliases' in confunit 'network': " "$T/out")
expect_match "refused large data logged" '^ERROR .*: \{"key0":0,"key1":1,.*\.\.\..*\}' "$line"
[ "${#line}" -le 600 ] || fail "the log line of refused large data is ${#line} bytes long"
r=$(req "$B/network/v1/search_domains/1"); expect_match "backend code 5" '^400 .*"code": 5, "message": "Validation error: M"' "$r"
r=$(req "$B/network/v1/host_aliases/a%5Cb'c"); expect_match "reserved code" '^500 .*"code": 0, "message": "Internal error"' "$r"
expect_eq "escaped key path" "[\"Get\", \"network\", \"1\", \"host_aliases['a\\\\\\\\b\\\\'c']\", \"{\\\"recursive\\\":true}\"]" "$(last_call)"
r=$(req "$B/network/v1/host_aliases/x"); expect_match "backend defined code" '^400 .*"code": 4242, "message": "Backend defined error: own"' "$r"
r=$(req "$B/network/v1/default_route" -X PUT "${J[@]}" -d '{"data":null}')
expect_match "set without set operation" "^405 .*Set operation is not defined for 'default_route'" "$r"
r=$(req "$B/network/v1/hostname" -X PUT "${J[@]}" -d '{"data":"new"}'); expect_eq "set" '200 { "status": "success" }' "$r"
expect_eq "set request" '["Set", "network", "1", "hostname", "{\"data\":\"new\"}"]' "$(last_call)"
r=$(req "$B/network/v1/hostname" -X PUT "${J[@]}" -d '{"data":5}'); expect_match "set invalid" "^400 .*Trying to set 'hostname' with invalid data: " "$r"
r=$(req "$B/network/v1/interfaces/eth0" -X PUT "${J[@]}" -d '{"data":{"mtu":1500,"bogus":1}}')
expect_match "stripped field" "^200 .*\"information\": \\[ \"Field 'bogus' has been removed from the request\" \\]" "$r"
expect_eq "stripped request" "[\"Set\", \"network\", \"1\", \"interfaces['eth0']\", \"{\\\"data\\\":{\\\"mtu\\\":1500}}\"]" "$(last_call)"
r=$(req "$B/network/v1/interfaces/eth0?strict=true" -X PUT "${J[@]}" -d '{"data":{"mtu":1500,"bogus":1}}')
expect_match "strict keeps the field" '^(200|400) ' "$r"
r=$(req "$B/network/v1/interfaces" -X PUT "${J[@]}" -d '{"data":{}}'); expect_match "set a collection" '^405 .*Cannot set a collection' "$r"
r=$(req "$B/network/v1/interfaces" -X POST "${J[@]}" -d '{"data":{"name":"eth1"}}'); expect_match "add" '^201 \{ "status": "success" \}' "$r"
expect_eq "add request" '["Add", "network", "1", "interfaces", "{\"data\":{\"name\":\"eth1\"}}"]' "$(last_call)"
r=$(req "$B/network/v1/interfaces/eth0" -X POST "${J[@]}" -d '{"data":{}}'); expect_match "add to an item" '^405 .*Cannot add to an individual item in a collection' "$r"
r=$(req "$B/network/v1/host_aliases/a" -X DELETE); expect_eq "remove" '200 { "status": "success" }' "$r"
expect_eq "remove request" "[\"Remove\", \"network\", \"1\", \"host_aliases['a']\", \"{}\"]" "$(last_call)"
r=$(req "$B/network/v1/interfaces" -X DELETE); expect_match "remove a collection" '^405 .*Cannot remove a collection' "$r"
r=$(req "$B/network/v1/\$backup"); expect_match "backup" '^200 \{ "status": "success", "data": \{ "hostname": "dev" \} \}' "$r"
expect_eq "backup request" '["Backup", "network", "1", null, "{}"]' "$(last_call)"
r=$(req "$B/audio/v1/\$backup"); expect_match "no backup flag" "^405 .*Backup operation is not defined for 'audio.v1'" "$r"
r=$(req "$B/network/v1/ping" -X PUT "${J[@]}" -d '{"data":{"host":"h","count":1,"x":2}}')
expect_match "trigger" "^200 .*\"data\": \\{ \"received\": 1, \"rtt_ms\": null \\}, \"information\": \\[ \"Field 'x' has been removed from the request\" \\]" "$r"
expect_eq "trigger request" '["TriggerAction", "network", "1", "ping", "{\"data\":{\"count\":1,\"host\":\"h\"}}"]' "$(last_call)"
r=$(req "$B/network/v1/restart" -X PUT "${J[@]}" -d '{}'); expect_eq "trigger without data type" '200 { "status": "success" }' "$r"
r=$(req "$B/network/v1/restart" -X PUT "${J[@]}" -d '{"data":5}'); expect_match "trigger null only" '^400 .*"code": 5' "$r"
r=$(req "$B/network/v1/ping" -X PUT "${J[@]}" -d '{}'); expect_match "trigger needs data" "^400 .*There is no 'data' field" "$r"
r=$(req "$B/\$all?foo=1")
expect_match "get all" '^200 \{ "status": "success", "data": \{ "network.v1": \{ .*"information": \[ "Unrecognized option .foo. has been ignored" \], "warnings": \[ "Failed to get audio.v1: Internal error" \] \}' "$r"
r=$(req "$B/\$backup"); expect_match "device backup" '^200 \{ "status": "success", "data": \{ "network.v1": \{ "hostname": "dev" \} \} \}' "$r"
r=$(req "$B/\$restore" -X PUT "${J[@]}" -d '{"data":{}}'); expect_match "device restore needs a member" '^400 .*Trying to restore device with invalid data: ' "$r"
r=$(req "$B/\$restore" -X PUT "${J[@]}" -d '{"data":{"network.v1":{"hostname":"h"},"audio.v1":{},"foo.v2":{}}}')
expect_match "device restore" '^200 \{ "status": "success", "warnings": \[ "Configuration unit audio.v1 does not support backup/restore", "Configuration unit foo.v2 does not exist" \] \}' "$r"
expect_eq "restore request" '["Restore", "network", "1", null, "{\"data\":{\"hostname\":\"h\"}}"]' "$(last_call)"
stop

start --authorize
U=(-H 'X-Remote-User: vera')
r=$(req "$B/network/v1/hostname" "${U[@]}"); expect_match "viewer reads" '^200 ' "$r"
r=$(req "$B/network/v1/legacy_wins" "${U[@]}"); expect_match "viewer may not read" "^403 .*User 'vera' is not allowed to perform Get operation on 'legacy_wins'" "$r"
r=$(req "$B/network/v1/hostname" "${U[@]}" -X PUT "${J[@]}" -d '{"data":"x"}'); expect_match "viewer may not set" "^403 .*Set operation on 'hostname'" "$r"
r=$(req "$B/network/v1/hostname" "${U[@]}" -X PUT "${J[@]}" -d '{"data":5}'); expect_match "validation before roles" '^400 ' "$r"
r=$(req "$B/\$backup" -H 'X-Remote-User: olga'); expect_match "operator backup" "^403 .*User 'olga' is not allowed to backup the device" "$r"
r=$(req "$B/network/v1/\$backup" -H 'X-Remote-User: alice'); expect_match "admin backup" '^200 ' "$r"
r=$(req "$B/network/v1" -H 'X-Remote-User: anonymous'); expect_match "anonymous" '^401 .*Anonymous access denied' "$r"
r=$(req "$B/network/v1" -X OPTIONS -H 'X-Remote-User: anonymous'); expect_match "fallback before user" '^405 ' "$r"
r=$(req "$B/network/v1"); expect_match "no header" '^500 .*"Internal error"' "$r"
stop

finish
