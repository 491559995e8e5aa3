#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package built from debian/:
#  - the five packages are there, each with the files it should hold and
#    none it should not; no file is in two packages; together they hold
#    every file the build installs;
#  - the dependencies were computed (shlibdeps) and link the packages;
#  - unpacked into a temporary root with dpkg-deb -x, the installed examples
#    build through pkg-config and the CMake package finds the library, and
#    the C programs, the kelvorin command included, get their requests
#    verified by the local OAuth 1.0 provider (python3-oauthlib); the C++
#    examples build; man finds a page for every exported name;
#  - the library carries its symbols file;
#  - lintian --pedantic reports no error and no warning (explained
#    overrides aside).
#
#   check.sh SOURCE_DIR BUILD_DIR    (BUILD_DIR: where scripts/package put them)
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
packages=$build

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorin-package.XXXXXX")
provider_pid=""
cleanup() {
  if [ -n "$provider_pid" ]; then
    stop_child "$provider_pid" provider || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n 's/^project(kelvorin VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
# The release in debian/changelog is the one the build carries.
deb_version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
[ "${deb_version%-*}" = "$version" ] ||
  fail "debian/changelog is at ${deb_version%-*}, CMakeLists.txt at $version"
triplet=$(gcc -print-multiarch)
libdir=usr/lib/$triplet

deb_of() {
  local found=("$packages/$1"_"$version"-*.deb)
  [ -f "${found[0]}" ] || { echo "FAIL no package $1 $version in $packages" >&2; exit 1; }
  echo "${found[0]}"
}
runtime=$(deb_of libkelvorin1)
dev=$(deb_of libkelvorin-dev)
tool=$(deb_of kelvorin)
redis=$(deb_of libkelvorin-redis1)
redis_dev=$(deb_of libkelvorin-redis-dev)

# Files and links of a package, one path a line without the leading "./".
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort
}
contents "$runtime" >"$work/runtime.list"
contents "$dev" >"$work/dev.list"
contents "$tool" >"$work/tool.list"
contents "$redis" >"$work/redis.list"
contents "$redis_dev" >"$work/redis_dev.list"

# need LIST PATH...: each path is in the package.
need() {
  local list=$1 path
  shift
  for path in "$@"; do
    grep -qxF "$path" "$work/$list.list" || fail "$list package lacks $path"
  done
}
# only LIST REGEX: every path of the package matches the pattern.
only() {
  local stray
  stray=$(grep -vE "^($2)$" "$work/$1.list" || true)
  [ -z "$stray" ] || fail "$1 package holds files that belong elsewhere: $(echo $stray)"
}

need runtime "$libdir/libkelvorin.so.1" "$libdir/libkelvorin.so.$version" \
  usr/share/doc/libkelvorin1/copyright
only runtime "$libdir/libkelvorin\.so\.1(\.[0-9.]+)?|usr/share/doc/libkelvorin1/.*"

need dev usr/include/kelvorin.h "$libdir/libkelvorin.so" "$libdir/pkgconfig/kelvorin.pc" \
  "$libdir/cmake/kelvorin/kelvorinConfig.cmake" "$libdir/cmake/kelvorin/kelvorinConfigVersion.cmake" \
  usr/share/man/man3/kelvorin.3.gz usr/share/doc/libkelvorin-dev/copyright
[ ! -f "$source/include/kelvorin.hpp" ] || need dev usr/include/kelvorin.hpp
while read -r name; do
  [ -n "$name" ] && need dev "usr/share/man/man3/$name.3.gz"
done <"$source/src/exports.txt"
for example in "$source"/examples/*; do
  need dev "usr/share/doc/kelvorin/examples/$(basename "$example")"
done
only dev "usr/include/.*|$libdir/libkelvorin\.so|$libdir/pkgconfig/kelvorin\.pc|$libdir/cmake/kelvorin/.*|usr/share/man/man3/.*|usr/share/doc/(kelvorin/examples|libkelvorin-dev)/.*"

need tool usr/bin/kelvorin usr/share/man/man1/kelvorin.1.gz \
  usr/share/bash-completion/completions/kelvorin usr/share/doc/kelvorin/copyright
need tool usr/share/zsh/vendor-completions/_kelvorin usr/share/fish/vendor_completions.d/kelvorin.fish
only tool "usr/bin/kelvorin|usr/share/man/man1/.*|usr/share/bash-completion/completions/kelvorin|usr/share/zsh/vendor-completions/_kelvorin|usr/share/fish/vendor_completions.d/kelvorin\.fish|usr/share/doc/kelvorin/(copyright|changelog\.Debian\.gz)"

need redis "$libdir/libkelvorin-redis.so.1" "$libdir/libkelvorin-redis.so.$version" \
  usr/share/doc/libkelvorin-redis1/copyright
only redis "$libdir/libkelvorin-redis\.so\.1(\.[0-9.]+)?|usr/share/doc/libkelvorin-redis1/.*"
need redis_dev usr/include/kelvorin-redis.h usr/include/kelvorin-redis.hpp \
  "$libdir/libkelvorin-redis.so" "$libdir/pkgconfig/kelvorin-redis.pc" \
  "$libdir/cmake/kelvorin/kelvorinRedisTargets.cmake" \
  usr/share/man/man3/oauth_nonce_store_redis_new.3.gz usr/share/doc/libkelvorin-redis-dev/copyright
only redis_dev "usr/include/kelvorin-redis\.(h|hpp)|$libdir/libkelvorin-redis\.so|$libdir/pkgconfig/kelvorin-redis\.pc|$libdir/cmake/kelvorin/kelvorinRedisTargets.*|usr/share/man/man3/oauth_nonce_store_redis_new\.3\.gz|usr/share/doc/libkelvorin-redis-dev/.*"

# No file in two packages; together, every file the build installs.
sort "$work/runtime.list" "$work/dev.list" "$work/tool.list" "$work/redis.list" \
  "$work/redis_dev.list" >"$work/all.list"
twice=$(uniq -d "$work/all.list")
[ -z "$twice" ] || fail "files in two packages: $(echo $twice)"
# debian/tmp holds what the build installed (dh_missing --fail-missing
# checks the same during the build).
(cd "$build/kelvorin-$version/debian/tmp" && find . ! -type d | sed 's|^\./||' | sort) >"$work/full.list"
left_out=$(comm -23 "$work/full.list" <(sort -u "$work/all.list"))
[ -z "$left_out" ] || fail "installed but in no package: $(echo $left_out)"

# Dependencies: computed from the ELF files, and between the packages.
depends() { dpkg-deb -f "$1" Depends; }
for lib in libc6 libssl3 libcurl4; do
  [[ $(depends "$runtime") == *"$lib ("* ]] || fail "libkelvorin1 does not depend on $lib: $(depends "$runtime")"
done
[[ $(depends "$dev") == *"libkelvorin1 (= $version-"* ]] || fail "libkelvorin-dev does not depend on this libkelvorin1: $(depends "$dev")"
# The command's dependency comes from the symbols file: at least the
# release that brought the newest function it calls.
[[ $(depends "$tool") == *"libkelvorin1 (>= "* ]] || fail "kelvorin does not depend on libkelvorin1 through its symbols: $(depends "$tool")"
dpkg-deb -I "$runtime" shlibs | grep -q "^libkelvorin 1 libkelvorin1" || fail "libkelvorin1 has no shlibs entry"
# The symbols files as debian/ has them, every export listed.
dpkg-deb -I "$runtime" symbols >"$work/symbols" 2>/dev/null || fail "libkelvorin1 has no symbols file"
while read -r name; do
  [ -n "$name" ] || continue
  grep -q "^ $name@KELVORIN_1 " "$work/symbols" || fail "the symbols file lacks $name"
done <"$source/src/exports.txt"
[[ $(depends "$redis") == *"libkelvorin1 (= $version-"* && $(depends "$redis") == *"libhiredis"* ]] ||
  fail "libkelvorin-redis1 does not depend on this libkelvorin1 and hiredis: $(depends "$redis")"
[[ $(depends "$runtime") != *hiredis* ]] || fail "libkelvorin1 depends on hiredis: $(depends "$runtime")"
[[ $(depends "$redis_dev") == *"libkelvorin-redis1 (= $version-"* && $(depends "$redis_dev") == *"libkelvorin-dev (= $version-"* ]] ||
  fail "libkelvorin-redis-dev does not depend on its library and libkelvorin-dev: $(depends "$redis_dev")"
dpkg-deb -I "$redis" shlibs | grep -q "^libkelvorin-redis 1 libkelvorin-redis1" || fail "libkelvorin-redis1 has no shlibs entry"
dpkg-deb -I "$redis" symbols >"$work/redis.symbols" 2>/dev/null || fail "libkelvorin-redis1 has no symbols file"
while read -r name; do
  [ -n "$name" ] || continue
  grep -q "^ $name@KELVORIN_REDIS_1 " "$work/redis.symbols" || fail "the Redis symbols file lacks $name"
done <"$source/src/redis/exports.txt"

# Unpacked into a root of its own.
root=$work/root
for deb in "$runtime" "$dev" "$tool" "$redis" "$redis_dev"; do
  dpkg-deb -x "$deb" "$root"
done
export LD_LIBRARY_PATH=$root/$libdir
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig

. "$source/tests/support/provider.sh"
start_provider "$source" "$work" kelvorin-package
export KELVORIN_CONSUMER_KEY=kelvorinDemoConsumer
export KELVORIN_CONSUMER_SECRET=consumer.secret-for_kelvorin~1
export KELVORIN_TOKEN=kelvorinDemoAccessToken
export KELVORIN_TOKEN_SECRET=token.secret-for_kelvorin~2
export CURLOPT_TIMEOUT=20 CURLOPT_CONNECTTIMEOUT=5

verified() {
  local what=$1 answer
  shift
  answer=$(bounded 60 "$@" 2>&1) || true
  case $answer in
    *'"verdict": "verified"'*) echo "package: $what: verified" ;;
    *) fail "$what: not verified: $answer" ;;
  esac
}

cflags=$(pkg-config --cflags kelvorin)
libs=$(pkg-config --libs kelvorin)
[[ $cflags == *"-I$root/usr/include"* ]] || fail "pkg-config --cflags does not point into the unpacked root: $cflags"
for example in "$root"/usr/share/doc/kelvorin/examples/*.c; do
  name=$(basename "$example" .c)
  if [ "$name" = verify_server ]; then
    # A server on libmicrohttpd, run by the examples test; here it must build.
    # shellcheck disable=SC2086,SC2046
    cc -std=c99 -Wall -Wextra -Werror $cflags $(pkg-config --cflags libmicrohttpd) "$example" \
      -o "$work/$name" $libs $(pkg-config --libs libmicrohttpd) ||
      fail "example $name does not build through pkg-config"
    continue
  fi
  # shellcheck disable=SC2086
  if cc -std=c99 -Wall -Wextra -Werror $cflags "$example" -o "$work/$name" $libs; then
    verified "example $name" "$work/$name" "$base/package/$name?size=original"
  else
    fail "example $name does not build through pkg-config"
  fi
done
verified "kelvorin get" "$root/usr/bin/kelvorin" get "$base/package/kelvorin?from=deb"
# shellcheck disable=SC2046
if cc -std=c99 -Wall -Wextra -Werror "$source/tests/install/redis_consumer.c" \
  $(pkg-config --cflags --libs kelvorin-redis) -o "$work/redis_consumer"; then
  bounded 60 "$work/redis_consumer" || fail "the Redis consumer failed"
else
  fail "the Redis consumer does not build through pkg-config kelvorin-redis"
fi
# The C++ examples (interactive: built, not run) compile from the package's
# headers alone.
for example in "$root"/usr/share/doc/kelvorin/examples/*.cpp; do
  [ -f "$example" ] || continue
  name=$(basename "$example" .cpp)
  # shellcheck disable=SC2086
  if c++ -std=c++17 -Wall -Wextra -Werror $cflags "$example" -o "$work/$name" $libs; then
    echo "package: example $name builds"
  else
    fail "example $name does not build through pkg-config"
  fi
done

# The CMake package of the unpacked root, from a project of its own.
if cmake -S "$source/tests/install" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  grep -q "^kelvorin_DIR:PATH=$root/" "$work/cmake/CMakeCache.txt" ||
    fail "find_package found kelvorin outside the unpacked root"
  bounded 60 "$work/cmake/consumer" >/dev/null || fail "the CMake consumer failed"
  bounded 60 "$work/cmake/redis_consumer" >/dev/null || fail "the CMake consumer of kelvorin::redis failed"
else
  cat "$work/cmake.log" >&2
  fail "find_package(kelvorin) against the unpacked root"
fi

# man finds every exported name, through the links.
while read -r name; do
  [ -n "$name" ] || continue
  man -M "$root/usr/share/man" -w 3 "$name" >/dev/null 2>&1 || fail "man 3 $name: no page in the package"
done <"$source/src/exports.txt"
man -M "$root/usr/share/man" -w 1 kelvorin >/dev/null 2>&1 || fail "man 1 kelvorin: no page in the package"

# lintian, pedantic: an error or a warning fails, but for the overrides in
# debian/, each with its reason.
if lintian --pedantic --fail-on error,warning "$build"/kelvorin_"$version"-*.changes >"$work/lintian.log" 2>&1; then
  grep -v '^running with root' "$work/lintian.log" || true
  echo "package: lintian --pedantic: no error or warning"
else
  grep -v '^running with root' "$work/lintian.log" >&2
  fail "lintian reports errors or warnings"
fi

if [ "$failures" -ne 0 ]; then
  echo "package: $failures failures" >&2
  exit 1
fi
echo "package: the five packages hold what they should and work unpacked"
