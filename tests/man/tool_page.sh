#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every command and option that kelvorin --help (and each command's --help)
# lists is described in kelvorin(1), so that the page cannot fall behind.
#   tool_page.sh TOOL PAGE_SOURCE
set -euo pipefail
tool=$1
page=$2
failures=0

# "sign", "token request", ...: a command and its sub-command when it has one.
commands=$("$tool" --help | awk '
  /^Commands:/ { inside = 1; next }
  inside && /^[^ ]/ { inside = 0 }
  inside && /^  [a-z]/ { print $1 ($2 ~ /^[a-z][a-z-]*$/ ? " " $2 : "") }')
[ -n "$commands" ] || { echo "FAIL no commands in kelvorin --help"; exit 1; }

helps=$("$tool" --help)
while read -r command; do
  [ "$command" = help ] && continue
  # shellcheck disable=SC2086
  helps+=$'\n'$("$tool" $command --help) || { echo "FAIL kelvorin $command --help failed"; failures=$((failures + 1)); }
done <<<"$commands"
options=$(sed -n -E 's/^ +(-[a-zA-Z#], )?(--[a-z][a-z0-9-]*).*/\2/p' <<<"$helps" | sort -u)

described=0
while read -r word; do
  [ -n "$word" ] || continue
  described=$((described + 1))
  # Described as a term of its own: "*word*" in bold.
  grep -qF -- "*$word*" "$page" || { echo "FAIL kelvorin(1) does not describe '$word'"; failures=$((failures + 1)); }
done <<<"$commands"$'\n'"$options"
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "tool page: $described commands and options described"
