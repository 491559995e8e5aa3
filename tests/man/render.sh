#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders every built manual page with groff and man, failing on any
# warning, and looks every exported name up through man's own search, as
# "man oauth_catenc" does once the pages are installed. The examples keep
# their line-continuation backslashes when rendered.
#   render.sh PAGES_DIR EXPORTS_FILE
set -euo pipefail
pages=$1
exports=$2
export LC_ALL=C.UTF-8 MANWIDTH=80 MAN_DISABLE_SECCOMP=1 MANPAGER=cat PAGER=cat
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# quiet WHAT COMMAND...: runs the command; any message on standard error or
# a non-zero status is a failure.
quiet() {
  local what=$1 err
  shift
  if ! err=$("$@" 2>&1 >/dev/null) || [ -n "$err" ]; then
    fail "$what: $err"
  fi
}

count=0
for page in "$pages"/man[0-9]/*.gz; do
  [ -L "$page" ] && continue
  count=$((count + 1))
  name=$(basename "$page" .gz)
  quiet "groff $name" sh -c 'gzip -dc "$1" | groff -ww -z -b -man -Tutf8' sh "$page"
  quiet "man -l $name" man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
  # The NAME line as apropos and whatis read it.
  lexgrog "$page" >/dev/null 2>&1 || fail "lexgrog $name: no whatis entry"
done
[ "$count" -ge 2 ] || fail "only $count pages in $pages"

# Each exported name, and the two overview pages, resolve and render.
while read -r name; do
  [ -n "$name" ] || continue
  if ! path=$(man -M "$pages" -w 3 "$name" 2>/dev/null); then
    fail "man 3 $name: no page"
    continue
  fi
  quiet "man 3 $name" man -M "$pages" --warnings 3 "$name"
done <"$exports"
for section in 1 3; do
  man -M "$pages" -w "$section" kelvorin >/dev/null 2>&1 || fail "man $section kelvorin: no page"
done
man -M "$pages" 1 kelvorin | grep -q 'EXIT STATUS' || fail "man 1 kelvorin: no EXIT STATUS section"

# A shell example continued over lines: each backslash at the end of a line
# of a literal block in the source (scdoc needs it written "\\") is still
# there in what man shows.
sources=$(cd "$(dirname "$exports")/../man" && pwd)
for scd in "$sources"/*.scd; do
  name=$(basename "$scd" .scd)
  section=${name##*.}
  page=$pages/man$section/$name.gz
  [ -f "$page" ] || continue
  wanted=$(awk '/^```/ { inside = !inside; next } inside && /\\$/ { n++ } END { print n + 0 }' "$scd")
  [ "$wanted" -gt 0 ] || continue
  shown=$(man -l -Tutf8 "$page" 2>/dev/null | col -b | grep -c '\\$' || true)
  [ "$shown" -ge "$wanted" ] ||
    fail "man -l $name: $wanted example lines end with a backslash in the source, $shown when rendered (write it \\\\ in scdoc)"
done

if [ "$failures" -ne 0 ]; then
  echo "render: $failures failures"
  exit 1
fi
echo "render: $count pages without a warning, every exported name resolves"
