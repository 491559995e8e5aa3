#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the library into a prefix of its own and builds
# examples/cpp_client.cpp against that installation twice, through
# pkg-config and through find_package(kelvorin), with nothing but the
# installed headers and library. Each build then runs the three-legged flow
# and a JSON POST against the local OAuth 1.0 provider: this script plays
# the user, opening the authorize URL the program prints and typing the
# verifier back.
#   cpp_example.sh BUILD_DIR SOURCE_DIR PREFIX CXX GENERATOR [EXTRA_FLAGS]
set -euo pipefail
build=$1 source=$2 prefix=$3 cxx=$4 generator=$5 extra=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorin-cpp-example.XXXXXX")
provider_pid=""
cleanup() {
  if [ -n "$provider_pid" ]; then
    stop_child "$provider_pid" provider || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$prefix"
for component in runtime development; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
[ -f "$prefix/include/kelvorin.hpp" ] || { echo "cpp example: kelvorin.hpp not installed" >&2; exit 1; }
pc=$(find "$prefix" -name kelvorin.pc | head -n 1)
[ -n "$pc" ] || { echo "cpp example: no kelvorin.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
pkg_config() { pkg-config --define-prefix "$@"; }
libdir=$(pkg_config --variable=libdir kelvorin)
example=$source/examples/cpp_client.cpp

# 1. pkg-config
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic $extra $(pkg_config --cflags kelvorin) \
  "$example" -o "$work/cpp_client-pkgconfig" $(pkg_config --libs kelvorin) -Wl,-rpath,"$libdir"

# 2. find_package(kelvorin), from a separate project
cmake -S "$source/tests/install/cpp" -B "$work/cmake-build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DEXAMPLE="$example" "-DCMAKE_CXX_FLAGS=$extra" "-DCMAKE_EXE_LINKER_FLAGS=$extra" \
  "-DCMAKE_BUILD_RPATH=$libdir" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
found=$(sed -n 's/^kelvorin_DIR:[A-Z]*=//p' "$work/cmake-build/CMakeCache.txt")
case $found in
  "$prefix"/*) ;;
  *) echo "cpp example: find_package found kelvorin outside the prefix: $found" >&2; exit 1 ;;
esac

. "$source/tests/support/provider.sh"
start_provider "$source" "$work" kelvorin-cpp-example

export KELVORIN_CONSUMER_KEY=kelvorinDemoConsumer
export KELVORIN_CONSUMER_SECRET=consumer.secret-for_kelvorin~1
export CURLOPT_TIMEOUT=20 CURLOPT_CONNECTTIMEOUT=5

# The provider approves at once: the authorize URL answers with the verifier.
verifier_of() {
  bounded 60 /usr/bin/python3 -c '
import sys, urllib.parse, urllib.request
reply = urllib.request.urlopen(sys.argv[1], timeout=20).read().decode()
print(urllib.parse.parse_qs(reply)["oauth_verifier"][0])' "$1"
}

status=0
for program in "$work/cpp_client-pkgconfig" "$work/cmake-build/cpp_client"; do
  name=${program#"$work/"}
  coproc client { bounded 120 "$program" "$base" 2>&1; }
  exec {from}<&"${client[0]}" {to}>&"${client[1]}"
  pid=$client_PID
  word="" url=""
  read -r -t 60 word url <&"$from" || true
  if [ "$word" != open ]; then
    echo "cpp example: $name: no authorize URL: $word $url" >&2
    status=1
  else
    verifier_of "$url" >&"$to" || status=1
  fi
  exec {to}>&-
  answer=$(cat <&"$from")
  exec {from}<&-
  rc=0
  wait "$pid" || rc=$?
  # Verified, with the method asked for and the token the flow handed out
  # (not the provider's built-in one).
  case $rc:$answer in
    0:'200 '*'"signature_method": "HMAC-SHA256"'*'"token": "kelvorinDemoAccessToken"'*)
      echo "cpp example: $name: signed with the built-in token: $answer" >&2; status=1 ;;
    0:'200 '*'"signature_method": "HMAC-SHA256"'*'"token": "'[A-Za-z0-9]*'"'*'"verdict": "verified"'*)
      echo "cpp example: $name: flow done, JSON POST verified" ;;
    *) echo "cpp example: $name: failed (exit $rc): $answer" >&2; status=1 ;;
  esac
done
exit $status
