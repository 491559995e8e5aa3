#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints each argument on a line of its own between < and >, so a test can
# tell one argument holding a newline from two arguments.
for arg in "$@"; do
  printf '<%s>\n' "$arg"
done
