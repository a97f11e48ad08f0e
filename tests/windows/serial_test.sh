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
# Held open here for the whole run: the tests open and close the ports
# again and again, and a pseudo-terminal whose last user closes it reads as
# hung up to the peer, which would end. Raw before the first byte: socat
# names the terminal before it has set it up.
exec 5<>"$links/com5" 6<>"$links/com6"
stty raw -echo <&5
stty raw -echo <&6
"$here/wine-run" "$@"
