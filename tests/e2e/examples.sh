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
cleanup() {
  if [ -n "$provider_pid" ]; then
    kill "$provider_pid" 2>/dev/null || true
    wait "$provider_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$prefix"
# Installed component by component (those of the three packages): each run
# names its component, so it writes a manifest file of its own, apart from
# the other installation tests running at the same time.
for component in runtime development tool; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
pc=$(find "$prefix" -name kelvorin.pc | head -n 1)
[ -n "$pc" ] || { echo "examples: no kelvorin.pc under $prefix" >&2; exit 1; }
# The .pc file names the configured prefix; read it relative to where it lies.
export PKG_CONFIG_PATH=$(dirname "$pc")
pkg_config() { pkg-config --define-prefix "$@"; }
libdir=$(pkg_config --variable=libdir kelvorin)

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kelvorin-examples \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
/usr/bin/python3 "$source/tests/support/oauth_provider.py" --rsa-cert "$work/cert.pem" \
  --port-file "$work/port" --lifetime 240 >/dev/null 2>"$work/provider.log" &
provider_pid=$!
for _ in $(seq 300); do
  [ -s "$work/port" ] && break
  kill -0 "$provider_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/port" ] || { cat "$work/provider.log" >&2; echo "examples: no provider" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$work/port")"

export KELVORIN_CONSUMER_KEY=kelvorin-demo-consumer
export KELVORIN_CONSUMER_SECRET=consumer.secret-for_kelvorin~1
export KELVORIN_TOKEN=kelvorin-demo-access-token
export KELVORIN_TOKEN_SECRET=token.secret-for_kelvorin~2
export CURLOPT_TIMEOUT=20 CURLOPT_CONNECTTIMEOUT=5

status=0
for example in "$source"/examples/*.c; do
  name=$(basename "$example" .c)
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c99 -Wall -Wextra -Werror $extra $(pkg_config --cflags kelvorin) \
    "$example" -o "$work/$name" $(pkg_config --libs kelvorin) -Wl,-rpath,"$libdir"
  answer=$("$work/$name" "$base/examples/$name?size=original&title=Caf%C3%A9") || true
  case $answer in
    *'"verdict": "verified"'*) echo "examples: $name: verified" ;;
    *) echo "examples: $name: not verified: $answer" >&2; status=1 ;;
  esac
done

# The installed command finds the installed library on its own.
answer=$("$prefix/bin/kelvorin" get "$base/examples/kelvorin?installed=yes") || true
case $answer in
  *'"verdict": "verified"'*) echo "examples: installed kelvorin: verified" ;;
  *) echo "examples: installed kelvorin: not verified: $answer" >&2; status=1 ;;
esac
exit $status
