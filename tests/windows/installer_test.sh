#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Windows installer under Wine: installed silently, the installed
# brixmond-cli.exe runs (and, given the simulator and a firmware file, does
# the end-to-end run of cli_e2e.sh), the uninstaller removes it again.
#   tests/windows/installer_test.sh BUILD-WIN-DIR [SIMULATOR FIRMWARE.hex]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
simulator=${2:-} firmware=${3:-}
: "${WINEPREFIX:?run inside tests/windows/session}"
installer=$(ls "$build"/brixmond-*-win64.exe 2>/dev/null | head -n 1)
[ -n "$installer" ] || {
  echo "skipped: no installer in $build (scripts/build-windows makes it)"
  exit 77
}
dir="$WINEPREFIX/drive_c/Program Files/Brixmond"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brixmond'
readme_link() { find "$menu" -iname 'Brixmond README.lnk' 2>/dev/null | head -n 1; }
registered() { wine reg query "$key" >/dev/null 2>&1; }
passed=0 failed=0
ok() {
  passed=$((passed + 1))
  echo "ok - $1"
}
fail() {
  failed=$((failed + 1))
  echo "FAIL - $1"
}
# Removals finish in a copy of the uninstaller that runs on after it: wait
# for them, a bounded time.
wait_gone() {
  for _ in $(seq 300); do
    [ ! -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

rm -rf "$dir"
code=0
"$here/wine-run" "$installer" /S || code=$?
[ "$code" -eq 0 ] && ok "the installer ran silently (/S)" || fail "the installer exited $code"
cli=$(find "$dir" -iname brixmond-cli.exe 2>/dev/null | head -n 1)
if [ -n "$cli" ]; then
  ok "brixmond-cli.exe is installed in Program Files\\Brixmond"
  version=$("$here/wine-run" "$cli" --version 2>&1 | tr -d '\r') || version=""
  case $version in
    *[0-9].[0-9]*) ok "the installed brixmond-cli.exe runs: $version" ;;
    *) fail "the installed brixmond-cli.exe did not run: $version" ;;
  esac
  if [ -n "$simulator" ]; then
    code=0
    "$here/cli_e2e.sh" "$cli" "$simulator" "$firmware" || code=$?
    case $code in
      0) ok "the installed brixmond-cli.exe discovers, sends to and upgrades controllers (UDP, TCP, COM1)" ;;
      77) echo "skipped - the end-to-end run of the installed program: no Linux simulator" ;;
      *) fail "the end-to-end run of the installed brixmond-cli.exe exited $code" ;;
    esac
  fi
else
  fail "no brixmond-cli.exe under $dir"
fi
[ -n "$(readme_link)" ] && ok "the Start menu has the README" || fail "no README in the Start menu"
registered && ok "Windows lists the program for removal" || fail "no $key"
# PATH is the user's choice on the installer's page; silently it stays as it was.
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
case $(wine reg query "$env_key" /v PATH 2>/dev/null) in
  *Brixmond*) fail "the silent install put Brixmond on PATH" ;;
  *) ok "the silent install left PATH alone" ;;
esac
if [ -f "$dir/Uninstall.exe" ]; then
  ok "the uninstaller is installed"
  code=0
  "$here/wine-run" "$dir/Uninstall.exe" /S || code=$?
  if [ "$code" -eq 0 ] && wait_gone "${cli:-$dir/bin/brixmond-cli.exe}"; then
    ok "Uninstall.exe /S removed brixmond-cli.exe"
  else
    fail "Uninstall.exe /S (exit $code) left brixmond-cli.exe"
  fi
  wait_gone "$dir" && ok "the program's folder is gone" || fail "the uninstaller left $dir"
  [ -z "$(readme_link)" ] && ok "the Start-menu entry is gone" || fail "the uninstaller left $(readme_link)"
  registered && fail "the uninstaller left $key" || ok "Windows no longer lists the program"
else
  fail "no Uninstall.exe in $dir"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
