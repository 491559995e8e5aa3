#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The texts that describe the program, held against the program, so that
# none of them can fall behind:
#  - the signature methods (the SignMethod list of the header) are the ones
#    that kelvorin --help offers, and every one is named by kelvorin.pc, by
#    each package description in debian/control and by the README;
#  - every command of kelvorin --help is described in the README;
#  - the README writes down no count of the demo's verdicts (the demo
#    prints its own) and points to no section "below" that stands above;
#  - NEWS has an entry for the release the build carries, and so has
#    debian/changelog.
#   texts.sh TOOL SOURCE_DIR
set -euo pipefail
tool=$1
source=$2
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# METHOD_HMAC_SHA256 -> HMAC-SHA256, in the header's order.
header_methods=$(sed -n -E 's/^ *METHOD_([A-Z0-9_]+) = [0-9]+,?$/\1/p' "$source/include/kelvorin.h" | tr _ -)
[ -n "$header_methods" ] || { echo "FAIL no SignMethod list in include/kelvorin.h"; exit 1; }
sorted_methods=$(sort <<<"$header_methods")

# The methods that kelvorin --help lists under --signature-method.
help_methods=$("$tool" --help | awk '
  /^ +--signature-method / { inside = 1; sub(/^ +--signature-method +[A-Z]+/, ""); }
  inside && /^ +-/ && !/--signature-method/ { inside = 0 }
  inside && /^[^ ]|^$/ { inside = 0 }
  inside {
    n = split($0, words, /[ ,;()]+/)
    for (i = 1; i <= n; i++)
      if (words[i] ~ /^[A-Z][A-Z0-9]*(-[A-Z0-9]+)*$/ && length(words[i]) > 2) print words[i]
  }' | sort -u)
[ "$help_methods" = "$sorted_methods" ] ||
  fail "kelvorin --help offers [$(echo $help_methods)], the header [$(echo $sorted_methods)]"

# names_all WHAT TEXT: TEXT names every method (HMAC-SHA256/512 counts for
# HMAC-SHA256 and HMAC-SHA512).
names_all() {
  local what=$1 text=$2 method family
  text=$(sed -E -e 's#(HMAC|RSA)-SHA([0-9]+)/([0-9]+)/([0-9]+)#\1-SHA\2 \1-SHA\3 \1-SHA\4#g' \
    -e 's#(HMAC|RSA)-SHA([0-9]+)/([0-9]+)#\1-SHA\2 \1-SHA\3#g' <<<"$text")
  while read -r method; do
    grep -qw -- "$method" <<<"$text" || fail "$what does not name $method"
  done <<<"$header_methods"
  # Nor does it name a method that does not exist.
  for family in $(grep -oE '(HMAC|RSA)-SHA[0-9]+' <<<"$text" | sort -u); do
    grep -qxF -- "$family" <<<"$header_methods" || fail "$what names $family, which is no method"
  done
}

names_all "kelvorin.pc" "$(grep '^Description:' "$source/cmake/kelvorin.pc.in")"
while read -r package; do
  description=$(awk -v p="$package" '
    /^Package: / { inside = ($2 == p) }
    inside && /^Description:/ { on = 1 }
    inside && on && /^[A-Z][A-Za-z-]*:/ && !/^Description:/ { on = 0 }
    inside && on { print }' "$source/debian/control")
  [ -n "$description" ] || { fail "debian/control: $package has no description"; continue; }
  # The library packages' descriptions say which methods; the other
  # packages (the Redis store) need not.
  case $package in
    libkelvorin1 | libkelvorin-dev | kelvorin) names_all "the description of $package" "$description" ;;
  esac
  grep -q 'GET and POST' <<<"$description" && fail "the description of $package still says GET and POST only"
done < <(sed -n 's/^Package: //p' "$source/debian/control")

readme=$source/README.md
names_all "the README's opening" "$(sed -n '1,/^## /p' "$readme")"
method_option=$(grep -oE -- '--signature-method [A-Z0-9-]+(\|[A-Z0-9-]+)+' "$readme" | head -n 1 | cut -d' ' -f2 | tr '|' '\n' | sort)
[ "$method_option" = "$sorted_methods" ] ||
  fail "the README's --signature-method list is [$(echo $method_option)], the header's [$(echo $sorted_methods)]"

# Every command of kelvorin --help, described in the README as `COMMAND ...`.
commands=$("$tool" --help | awk '
  /^Commands:/ { inside = 1; next }
  inside && /^[^ ]/ { inside = 0 }
  inside && /^  [a-z]/ { print $1 ($2 ~ /^[a-z][a-z-]*$/ ? " " $2 : "") }')
[ -n "$commands" ] || fail "no commands in kelvorin --help"
while read -r command; do
  [ "$command" = help ] && continue
  grep -qE -- "\`(kelvorin )?$command( [^\`]*)?\`" "$readme" || fail "the README does not describe '$command'"
done <<<"$commands"

grep -nE 'all [0-9]+ verdicts' "$readme" && fail "the README writes down a count of the demo's verdicts"
# "see X below" where X is a heading above the line that says so.
awk '
  /^#+ / { seen[tolower(substr($0, index($0, " ") + 1))] = NR }
  {
    line = tolower($0)
    for (h in seen)
      if (index(line, h " below") || index(line, "\"" h "\" below")) { print NR ": " $0; bad = 1 }
  }
  END { exit bad }' "$readme" || fail "the README points below to a section that stands above"

version=$(sed -n 's/^project(kelvorin VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
grep -qE "^(kelvorin )?$version( |$)" "$source/NEWS" || fail "NEWS has no entry for $version"
grep -q "^kelvorin ($version-" "$source/debian/changelog" || fail "debian/changelog has no entry for $version"

if [ "$failures" -ne 0 ]; then
  echo "texts: $failures failures"
  exit 1
fi
echo "texts: the methods, commands and release match the program"
