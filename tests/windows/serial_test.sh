#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs the Windows COM port tests with their peers on pseudo-terminals:
# COM5 echoes, COM6 echoes four bytes and hangs up (tests/windows/session).
#   tests/windows/serial_test.sh TEST.exe [GTEST ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
links=${BRIXMOND_COM_LINKS:?run inside tests/windows/session}
peers=""
cleanup() {
  [ -z "$peers" ] || kill $peers 2>/dev/null || true
  rm -f "$links/com5" "$links/com6"
}
trap cleanup EXIT
rm -f "$links/com5" "$links/com6"
socat PTY,rawer,link="$links/com5" EXEC:cat &
peers="$peers $!"
socat PTY,rawer,link="$links/com6" SYSTEM:'head -c 4' &
peers="$peers $!"
for _ in $(seq 100); do
  [ -e "$links/com5" ] && [ -e "$links/com6" ] && break
  sleep 0.05
done
# Raw before the first byte: socat names the terminal before it has set it
# up, and a line discipline that still echoes or waits for whole lines would
# answer for the backend.
stty -F "$links/com5" raw -echo
stty -F "$links/com6" raw -echo
"$here/wine-run" "$@"
