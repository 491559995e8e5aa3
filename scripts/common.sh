# SPDX-License-Identifier: MIT
# Sourced by the scripts that build into a tree of their own choosing.

# configure_if_missing DIR [CMAKE ARGS...]: configures DIR as an optimised
# Ninja build unless it is configured already. An existing cache keeps its
# other options; the ones given here are applied to it (so a tree that the
# demo configured without benchmarks gets them for scripts/bench).
configure_if_missing() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  elif (($#)); then
    cmake -S . -B "$dir" "$@" >/dev/null
  fi
}
