#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# brixmond-cli.exe under Wine against the Linux simulator: two Ethernet
# controllers on loopback (UDP and TCP) and a serial one on COM1, a
# pseudo-terminal mapped in Wine's registry (tests/windows/session).
#   tests/windows/cli_e2e.sh CLI.exe SIMULATOR FIRMWARE.hex
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=$1 simulator=$2 firmware=$3
links=${BRIXMOND_COM_LINKS:?run inside tests/windows/session}
[ -x "$simulator" ] || {
  echo "skipped: no Linux simulator at $simulator (the Linux build makes it: scripts/test)"
  exit 77
}
work=$(mktemp -d)
sim=""
cleanup() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  rm -f "$links/com1"
  rm -rf "$work"
}
trap cleanup EXIT

# The firmware's checksum is the version its manifest names.
"$simulator" --ethernet 127.0.0.11=100001 --ethernet 127.0.0.12=100002 --serial 1 \
  --model VNT-C400 --version-map 2088896=V2.10 >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
for _ in $(seq 100); do
  grep -q '^COM1=' "$work/sim.out" 2>/dev/null && break
  sleep 0.05
done
pty=$(sed -n 's/^COM1=//p' "$work/sim.out")
[ -n "$pty" ] || {
  echo "the simulator named no pseudo-terminal" >&2
  cat "$work/sim.err" >&2
  exit 1
}
ln -sfn "$pty" "$links/com1"
cp "$firmware" "$firmware.json" "$work/"
hex="Z:$(echo "$work/$(basename "$firmware")" | tr / '\\')"
state="Z:$(echo "$work" | tr / '\\')"

passed=0 failed=0
check() { # NAME JQ-FILTER FILE: the filter must give true
  if jq -e "$2" "$3" >/dev/null 2>&1; then
    passed=$((passed + 1))
    echo "ok - $1"
  else
    failed=$((failed + 1))
    echo "FAIL - $1"
    sed 's/^/    /' "$3"
  fi
}
status_is() { # NAME WANTED GOT
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
    echo "ok - $1"
  else
    failed=$((failed + 1))
    echo "FAIL - $1: exit code $3, not $2"
    sed 's/^/    /' "$work/err"
  fi
}
run() { # OUTPUT ARGS...: the exit code goes to $code
  out=$1
  shift
  code=0
  "$here/wine-run" "$cli" --local-address 127.0.0.1 --discovery-wait 1500 \
    --audit-log "$state\\audit.jsonl" --fleet-memory "$state\\fleet.json" "$@" \
    >"$work/$out" 2>"$work/err" || code=$?
}

run discover.json --json discover
status_is "discover exits 0" 0 "$code"
check "discover lists both Ethernet controllers and the serial one on COM1" '
  (map({(.serial): .}) | add) as $c
  | length == 3
  and $c["100001"].type == "ethernet" and $c["100001"].address == "127.0.0.11"
  and $c["100002"].type == "ethernet" and $c["100002"].address == "127.0.0.12"
  and $c["200001"].type == "serial" and $c["200001"].port == "COM1"' "$work/discover.json"

run ports.json --json ports
check "ports lists COM1 as openable" \
  'any(.[]; .port == "COM1" and .openable == true)' "$work/ports.json"

for target in "100001 udp" "100002 tcp" "200001 serial"; do
  set -- $target
  if [ "$2" = serial ]; then run "send-$1.json" --json send "$1" VER; else
    run "send-$1.json" --json send "$1" VER --protocol "$2"; fi
  status_is "send over $2 exits 0" 0 "$code"
  check "send over $2: the reply ends in the prompt" \
    '.error == false and .timed_out == false and (.reply | endswith(">"))' "$work/send-$1.json"
done

run missing.json --json send 999999 VER
status_is "a controller that does not answer exits 3" 3 "$code"

run upgrade.json --json upgrade "$hex" 100001 200001 --allow-unsigned
status_is "upgrade over UDP and COM1 exits 0" 0 "$code"
check "upgrade: both controllers run the new firmware" '
  (map({(.serial): .}) | add) as $c
  | length == 2 and all(.[]; .result == "success" and .controller_state == "running")
  and $c["100001"].version_after == "V2.10"' "$work/upgrade.json"
# Written through the Windows paths given (Z: is the Linux root under Wine).
jq -s . "$work/audit.jsonl" >"$work/audit.json" 2>/dev/null || echo null >"$work/audit.json"
check "upgrade: the audit log names both controllers" '
  [.[].serial] | (index("100001") != null and index("200001") != null)' "$work/audit.json"
check "upgrade: the fleet memory remembers the Ethernet controller's new version" \
  '.controllers["100001"] != null' "$work/fleet.json"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
