#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the library into a prefix of its own, builds every examples/*.c
# against that installation through pkg-config, and runs each against the
# local OAuth 1.0 provider; the installed kelvorin command runs as well.
#   examples.sh BUILD_DIR SOURCE_DIR PREFIX CC [EXTRA_CFLAGS]
set -euo pipefail
build=$1 source=$2 prefix=$3 cc=$4 extra=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorin-examples.XXXXXX")
provider_pid=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    stop_child "$server_pid" verify_server || true
  fi
  if [ -n "$provider_pid" ]; then
    stop_child "$provider_pid" provider || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$prefix"
# Installed component by component (those of the three packages): each run
# names its component, so it writes a manifest file of its own, apart from
# the other installation tests running at the same time.
# The command links libkelvorin-redis when the build has it.
components="runtime development tool"
[ ! -e "$build/src/redis/libkelvorin-redis.so.1" ] || components="$components redis_runtime"
for component in $components; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
pc=$(find "$prefix" -name kelvorin.pc | head -n 1)
[ -n "$pc" ] || { echo "examples: no kelvorin.pc under $prefix" >&2; exit 1; }
# The .pc file names the configured prefix; read it relative to where it lies.
export PKG_CONFIG_PATH=$(dirname "$pc")
pkg_config() { pkg-config --define-prefix "$@"; }
libdir=$(pkg_config --variable=libdir kelvorin)

. "$source/tests/support/provider.sh"
start_provider "$source" "$work" kelvorin-examples

export KELVORIN_CONSUMER_KEY=kelvorinDemoConsumer
export KELVORIN_CONSUMER_SECRET=consumer.secret-for_kelvorin~1
export KELVORIN_TOKEN=kelvorinDemoAccessToken
export KELVORIN_TOKEN_SECRET=token.secret-for_kelvorin~2
export CURLOPT_TIMEOUT=20 CURLOPT_CONNECTTIMEOUT=5

status=0
for example in "$source"/examples/*.c; do
  name=$(basename "$example" .c)
  [ "$name" = verify_server ] && continue  # a server: checked below
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c99 -Wall -Wextra -Werror $extra $(pkg_config --cflags kelvorin) \
    "$example" -o "$work/$name" $(pkg_config --libs kelvorin) -Wl,-rpath,"$libdir"
  answer=$(bounded 60 "$work/$name" "$base/examples/$name?size=original&title=Caf%C3%A9") || true
  case $answer in
    *'"verdict": "verified"'*) echo "examples: $name: verified" ;;
    *) echo "examples: $name: not verified: $answer" >&2; status=1 ;;
  esac
done

# verify_server (libmicrohttpd) judges requests signed by python3-oauthlib
# and by the sign_and_send example: genuine ones pass once, a tampered one
# and a replay get 401 with the verdict.
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $extra $(pkg_config --cflags kelvorin) \
  $(pkg-config --cflags libmicrohttpd) "$source/examples/verify_server.c" -o "$work/verify_server" \
  $(pkg_config --libs kelvorin) $(pkg-config --libs libmicrohttpd) -Wl,-rpath,"$libdir"
# It stops on SIGTERM (which it waits for, so it must not be ignored); at
# the latest after 240 s.
timeout --kill-after=5 240 env --default-signal "$work/verify_server" 0 "$work/server-port" \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server-port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -s "$work/server-port" ]; then
  server="http://127.0.0.1:$(cat "$work/server-port")"
  send() { bounded 60 /usr/bin/python3 "$source/tests/support/oauthlib_send.py" "$@" 2>&1 || true; }
  expect() {
    if [ "$2" = "$3" ]; then echo "examples: verify_server: $1: $2"
    else echo "examples: verify_server: $1: got '$2', wanted '$3'" >&2; status=1; fi
  }
  expect "oauthlib GET, sent twice" "$(send --times 2 GET "$server/transfer?amount=10&to=alice" | tr '\n' '|')" \
    "200 verified|401 replayed nonce|"
  expect "oauthlib GET, tampered" "$(send --tamper amount=10=amount=1000 GET "$server/transfer?amount=10")" \
    "401 bad signature"
  expect "oauthlib PUT with a JSON body" "$(send --json '{"title":"Caf\u00e9"}' PUT "$server/items/7?x=1")" \
    "200 verified"
  expect "sign_and_send" "$(bounded 60 "$work/sign_and_send" "$server/photos?size=original" 2>&1 || true)" "verified"
  stop_child "$server_pid" verify_server || { echo "examples: verify_server did not stop cleanly" >&2; status=1; }
  server_pid=""
else
  cat "$work/server.log" >&2
  echo "examples: verify_server did not start" >&2
  status=1
fi

# The installed command finds the installed library on its own.
answer=$(bounded 60 "$prefix/bin/kelvorin" get "$base/examples/kelvorin?installed=yes") || true
case $answer in
  *'"verdict": "verified"'*) echo "examples: installed kelvorin: verified" ;;
  *) echo "examples: installed kelvorin: not verified: $answer" >&2; status=1 ;;
esac
exit $status
