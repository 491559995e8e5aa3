#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file, script, build file and manual page source of the tree
# carries "SPDX-License-Identifier: MIT" in its first lines (after a shebang
# or a page title).
#   check_spdx.sh SOURCE_DIR
set -euo pipefail
cd "$1"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard)
else
  files=$(find . -path './build*' -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
fi

missing=()
checked=0
while read -r file; do
  [ -f "$file" ] || continue
  case $file in
    fuzz/corpus/* | tests/data/*) continue ;;
    *.c | *.cpp | *.h | *.hpp | *.py | *.sh | *.rb | *.php | *.cmake | *.cmake.in | *.pc.in | *.scd) ;;
    CMakeLists.txt | */CMakeLists.txt | scripts/* | tools/*.bash-completion) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || missing+=("$file")
done <<<"$files"

if ((${#missing[@]})); then
  printf 'no SPDX-License-Identifier: MIT line at the top of:\n' >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "spdx: all $checked source files carry the licence line"
