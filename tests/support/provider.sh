# SPDX-License-Identifier: MIT
# Sourced by the shell tests that run programs against the local provider.
#
# A script's background jobs start with SIGINT and SIGQUIT ignored, and a
# script run from a job inherits whatever its parent ignored: every program
# started here gets its signals back at their defaults (env
# --default-signal), and every wait ends (timeout, then SIGKILL and a
# message that says so).

# bounded SECONDS COMMAND...: runs COMMAND in the foreground with its
# signals at their defaults; past SECONDS it gets SIGTERM, 5 s later
# SIGKILL, and the run fails with a message.
bounded() {
  local seconds=$1 rc=0
  shift
  timeout --kill-after=5 "$seconds" env --default-signal "$@" || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "$1: still running after $seconds s: killed" >&2
  fi
  return "$rc"
}

# stop_child PID NAME: SIGTERM, then SIGKILL after 10 s; fails (with a
# message) when it had to be killed or did not end with status 0.
stop_child() {
  local pid=$1 name=$2 rc=0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$name: still running 10 s after SIGTERM: killed with SIGKILL" >&2
    return 1
  fi
  wait "$pid" 2>/dev/null || rc=$?
  return "$rc"
}

# start_provider SOURCE WORK LABEL: makes a throw-away RSA key pair in WORK
# (key.pem, cert.pem), starts tests/support/oauth_provider.py of the SOURCE
# tree on a free loopback port with the certificate, and sets provider_pid
# and base (http://127.0.0.1:PORT). The caller's EXIT trap stops
# provider_pid (stop_child); a provider that does not come up ends the
# script. It also ends on its own after 240 s.
start_provider() {
  local source=$1 work=$2 label=$3
  bounded 60 openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$label" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
  env --default-signal /usr/bin/python3 "$source/tests/support/oauth_provider.py" \
    --rsa-cert "$work/cert.pem" \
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
