# SPDX-License-Identifier: MIT
# Sourced by the scripts that build into a tree of their own choosing.

# configure_if_missing DIR [CMAKE ARGS...]: configures DIR as an optimised
# Ninja build unless it is configured already (an existing cache is kept,
# with whatever options it was made with).
configure_if_missing() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
}
