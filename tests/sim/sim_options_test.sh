#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# brixmond-sim refuses, as a usage error and at once, a range of more
# controllers than one simulator is meant for.
#   sim_options_test.sh BRIXMOND_SIM
set -u
sim=$1
failed=0
check() { # WANT-STATUS WANT-FIRST-LINE ARGS...
  local want=$1 line=$2
  shift 2
  local err status
  err=$(timeout 20 "$sim" "$@" 2>&1 >/dev/null)
  status=$?
  if [ $status != "$want" ] || [ "${err%%$'\n'*}" != "$line" ]; then
    echo "FAIL: brixmond-sim $*: status $status (want $want): ${err%%$'\n'*}"
    failed=1
  fi
}
many="brixmond-sim: --ethernet-range 127.0.0.1-127.255.255.255: more than 65536 Ethernet"
check 2 "$many controllers in one simulator; run several" --ethernet-range 127.0.0.1-127.255.255.255
many="brixmond-sim: --ethernet-range 127.1.0.1-127.1.1.254: more than 65536 Ethernet"
check 2 "$many controllers in one simulator; run several" \
  --ethernet-range 127.0.0.1-127.1.0.254 --ethernet-range 127.1.0.1-127.1.1.254
check 2 "brixmond-sim: --ethernet-range 127.0.0.20-127.0.0.10: not FIRST-LAST with FIRST <= LAST in 127.0.0.0/8" \
  --ethernet-range 127.0.0.20-127.0.0.10
exit $failed
