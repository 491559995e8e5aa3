#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every command and option that kelvorin --help (and each command's --help)
# lists is described in kelvorin(1), so that the page cannot fall behind.
#   tool_page.sh TOOL PAGE_SOURCE
set -euo pipefail
tool=$1
page=$2
failures=0

commands=$("$tool" --help | awk '
  /^Commands:/ { inside = 1; next }
  inside && /^[^ ]/ { inside = 0 }
  inside && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || { echo "FAIL no commands in kelvorin --help"; exit 1; }

options=$( { "$tool" --help; for c in $commands; do [ "$c" = help ] || "$tool" "$c" --help; done; } |
  sed -n -E 's/^ +(-[a-zA-Z], )?(--[a-z][a-z0-9-]*).*/\2/p' | sort -u)

for word in $commands $options; do
  # Described as a term of its own: "*word*" in bold.
  grep -qF -- "*$word*" "$page" || { echo "FAIL kelvorin(1) does not describe $word"; failures=$((failures + 1)); }
done
if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "tool page: $(echo $commands $options | wc -w) commands and options described"
