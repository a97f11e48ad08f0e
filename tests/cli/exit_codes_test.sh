#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The exit codes the help lists are those of the manual page and of the JSON
# reference, no more, no fewer.
#   exit_codes_test.sh BINARY SOURCE_DIR
set -euo pipefail
bin=$1 src=$2
from_help=$("$bin" --help | tr '\n' ' ' | sed -nE 's/.*Exit codes: (.*)$/\1/p' |
  grep -oE '(^|, )(128\+N|[0-9]+) ' | grep -oE '128\+N|[0-9]+' | sort -u)
from_man=$(grep -A1 -x '\.TP' "$src/man/brixmond-cli.h2m" | sed -nE 's/^\.B ([0-9]+|128 \+ N)$/\1/p' |
  sed 's/128 + N/128+N/' | sort -u)
from_json=$(sed -n '/^## Exit codes/,/^## /p' "$src/docs/cli-json.md" |
  sed -nE 's/^\| (128 \+ N|[0-9]+) \|.*/\1/p' | sed 's/128 + N/128+N/' | sort -u)
status=0
for pair in "manual page:$from_man" "docs/cli-json.md:$from_json"; do
  name=${pair%%:*} codes=${pair#*:}
  if [ "$codes" != "$from_help" ]; then
    echo "the help lists $(echo $from_help), the $name $(echo $codes)" >&2
    status=1
  fi
done
[ -n "$from_help" ] || { echo "no exit codes found in the help" >&2; exit 1; }
echo "exit codes agree: $(echo $from_help)"
exit $status
