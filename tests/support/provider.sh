# SPDX-License-Identifier: MIT
# Sourced by the shell tests that run programs against the local provider.

# start_provider SOURCE WORK LABEL: makes a throw-away RSA key pair in WORK
# (key.pem, cert.pem), starts tests/support/oauth_provider.py of the SOURCE
# tree on a free loopback port with the certificate, and sets provider_pid
# and base (http://127.0.0.1:PORT). The caller's EXIT trap stops
# provider_pid; a provider that does not come up ends the script.
start_provider() {
  local source=$1 work=$2 label=$3
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$label" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
  /usr/bin/python3 "$source/tests/support/oauth_provider.py" --rsa-cert "$work/cert.pem" \
    --port-file "$work/port" --lifetime 240 >/dev/null 2>"$work/provider.log" &
  provider_pid=$!
  for _ in $(seq 300); do
    [ -s "$work/port" ] && break
    kill -0 "$provider_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$work/port" ]; then
    cat "$work/provider.log" >&2
    echo "$label: no provider" >&2
    exit 1
  fi
  base="http://127.0.0.1:$(cat "$work/port")"
}
