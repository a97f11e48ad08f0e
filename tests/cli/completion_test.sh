#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Completes every option of every command of a program with its generated
# bash completion and checks each answer against what the program's own help
# says of that option: listed after "--", files after an option that takes
# a file, its choices after an option that takes one of a list, nothing
# after one that takes another value, and files (not nothing) after a flag.
#   completion_test.sh NAME BINARY COMPLETION
set -uo pipefail
name=$1 bin=$(realpath "$2") completion=$(realpath "$3")
# shellcheck disable=SC1090
source "$completion" || {
  echo "the completion does not load" >&2
  exit 1
}
func=_$(echo "$name" | tr -c 'a-zA-Z0-9\n' _)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch afile
failures=0

complete_words() { # WORD... (the last is the one being completed)
  COMP_WORDS=("$name" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  "$func"
  printf '%s\n' "${COMPREPLY[@]}"
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# "OPTION ARGUMENT" per option line of one help text, read independently of
# the generator: the argument is the word one space after the option (the
# description stands two or more spaces away) unless that word is CLI11's
# "Excludes:"/"Needs:", with CLI11's ":TYPE" or ":{...}" and Qt's "<...>"
# or "[...]" taken off.
option_lines() {
  "$bin" "$@" --help 2>/dev/null | grep -E '^ +(-[A-Za-z], ?)?--[a-z]' |
    sed -E -e 's/^ +(-[A-Za-z], ?)?//' -e 's/^(--[a-z][a-z-]*)(([ =])([^ ]+))?.*/\1 \4/' \
      -e 's/ (Excludes|Needs|Required):?$/ /' -e 's/ \.\.\.$/ /' \
      -e 's/ [<[]([^]>]*)[]>]$/ \1/' -e 's/:(\{|[A-Z]).*$//'
}

commands=$("$bin" --help | sed -n '/^Commands:/,/^$/p' | sed -nE 's/^  ([a-z][a-z-]*) .*/\1/p')
contexts=("")
for c in $commands; do contexts+=("$c"); done
checked=0
for c in "${contexts[@]}"; do
  prefix=()
  [ -n "$c" ] && prefix=("$c")
  offered=$(complete_words "${prefix[@]}" --)
  while read -r opt arg; do
    [ -n "$opt" ] || continue
    checked=$((checked + 1))
    grep -qxF -- "$opt" <<<"$offered" || fail "'$name ${c:+$c }--' does not offer $opt"
    got=$(complete_words "${prefix[@]}" "$opt" "")
    case $arg in
      "")
        # Files, or the commands before one is named.
        [ -n "$got" ] || fail "'$name ${c:+$c }$opt ' completes nothing after a flag"
        ;;
      *FILE | PATH | *=PATH)
        grep -qx afile <<<"$got" || fail "'$name ${c:+$c }$opt ' does not complete a file (got: $got)"
        ;;
      *\|*)
        want=$(tr '|' '\n' <<<"$arg" | sort)
        [ "$(sort <<<"$got")" = "$want" ] || fail "'$name ${c:+$c }$opt ' offers '$(echo $got)', not '${arg//|/ }'"
        ;;
      *)
        [ -z "$got" ] || fail "'$name ${c:+$c }$opt ' offers '$(echo $got)' for a value $arg"
        ;;
    esac
  done < <(option_lines "${prefix[@]}")
done
if [ -n "$commands" ]; then
  got=$(complete_words "")
  for c in $commands; do
    grep -qx "$c" <<<"$got" || fail "'$name ' does not offer the command $c"
  done
fi
[ $checked -gt 0 ] || fail "no option was found in the help of $name"
echo "$name: $checked options completed, $failures failed"
[ $failures -eq 0 ]
