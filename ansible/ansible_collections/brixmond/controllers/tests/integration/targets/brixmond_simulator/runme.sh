#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The modules against brixmond-sim, in a network namespace of its own
# (loopback only): the simulator's controllers answer there and nowhere
# else. brixmond-cli and brixmond-sim are those on the PATH (ansible-test
# passes no other variable), or in the folder BRIXMOND_BIN names.
#   PATH=BUILD/bin:$PATH ansible-test integration brixmond_simulator
set -eu
bin=${BRIXMOND_BIN:-$(dirname "$(command -v brixmond-sim || echo /nonexistent/brixmond-sim)")}
if [ ! -x "$bin/brixmond-sim" ] || [ ! -x "$bin/brixmond-cli" ]; then
  echo "no brixmond-sim and brixmond-cli on the PATH (or in BRIXMOND_BIN)" >&2
  exit 1
fi
if [ -z "${BRIXMOND_IN_NAMESPACE:-}" ]; then
  export BRIXMOND_IN_NAMESPACE=1
  unshare -n true 2>/dev/null && exec unshare -n "$0" "$@"
  exec unshare -rn "$0" "$@"
fi
ip link set lo up
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
"$bin/brixmond-sim" --model VNT-C400 --ethernet 127.0.0.11=100001 --ethernet 127.0.0.12=100002 \
  --version-map "$("$bin/brixmond-cli" --json check-firmware "$here/files/vnt-c400-v2.10.hex" |
    sed -nE 's/.*"checksum": ([0-9]+).*/\1/p')=V2.10" 2>"$work/sim.log" &
sim=$!
trap 'kill $sim; wait $sim 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ "$(grep -c '^brixmond-sim: controller ' "$work/sim.log")" = 2 ] && break
  sleep 0.1
done
# Ansible's async_status looks for jobs under the user's home from the
# password file, the async wrapper under $HOME: where the two differ (a test
# home) they must be told one folder.
export ANSIBLE_ASYNC_DIR="$work/async"
# ansible-test points the interpreter at its own inventory, which this does not use.
ansible-playbook -i localhost, -c local "$here/playbook.yml" \
  -e 'ansible_python_interpreter={{ ansible_playbook_python }}' \
  -e "brixmond_cli=$bin/brixmond-cli" -e "work=$work" -e "files=$here/files" "$@"
