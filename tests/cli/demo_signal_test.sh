#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# "brixmond-cli demo" ended by Ctrl-C, kill or a closed pipe while its
# upgrade runs leaves no image file in /tmp, and still dies of the signal.
#   demo_signal_test.sh BRIXMOND_CLI
set -u
set -m # background jobs keep SIGINT, as from a terminal
cli=$1
failed=0
for signal in INT TERM PIPE; do
  coproc DEMO { exec "$cli" --discovery-wait 300 demo 2>/dev/null; }
  pid=$DEMO_PID
  out=${DEMO[0]}
  file=
  while IFS= read -r -t 60 line <&"$out"; do
    case $line in "== upgrade "*)
      file=${line#== upgrade }
      file=${file%% *}
      break
      ;;
    esac
  done
  if [ $signal = PIPE ]; then
    exec {out}<&- # its next line on stdout meets a closed pipe
  else
    kill -s $signal $pid
  fi
  wait $pid
  status=$?
  want=$((128 + $(kill -l $signal)))
  if [ -z "$file" ]; then
    echo "SIG$signal: the demo never reached its upgrade" >&2
    failed=1
  elif [ -e "$file" ]; then
    echo "SIG$signal: $file left behind" >&2
    rm -f "$file"
    failed=1
  elif [ $status -ne $want ]; then
    echo "SIG$signal: exit status $status, not $want" >&2
    failed=1
  else
    echo "SIG$signal: $file removed, status $status"
  fi
done
exit $failed
