#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Instructions per call by function, inclusive, from two callgrind runs of
# the same workload with n1 and n2 calls (scripts/bench-stages): the
# difference divided by n2 - n1, so that process set-up and first-use work
# (libcrypto's random generator, fetched digests) drop out.
#
# Usage: bench_stages.py OUT1 N1 OUT2 N2 [MIN]
import re, subprocess, sys

def inclusive(path):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100",
                           path], check=True, capture_output=True, text=True).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+(?:\([\d. ]+%\)\s+)?(\S.*)$", line)
        if not m or ":" not in m.group(2):
            continue
        where = m.group(2)
        # "file:function [object]": keep the function and the object's name.
        obj = re.search(r"\[([^\]]*)\]\s*$", where)
        if obj is None:
            continue
        name = where[:obj.start()].strip()
        name = name.split(":", 1)[1] if ":" in name else name
        name = re.sub(r"\(.*", "", name).strip()  # drop argument lists
        key = (name, obj.group(1).rsplit("/", 1)[-1])
        costs[key] = max(costs.get(key, 0), int(m.group(1).replace(",", "")))
    return costs

out1, n1, out2, n2 = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
minimum = int(sys.argv[5]) if len(sys.argv) > 5 else 200
a, b = inclusive(out1), inclusive(out2)
rows = []
for key, cost in b.items():
    per_call = (cost - a.get(key, 0)) / (n2 - n1)
    if per_call >= minimum:
        rows.append((per_call, key))
for per_call, (name, obj) in sorted(rows, reverse=True):
    if obj.startswith(("libkelvorin", "libcrypto", "libc.so")) or name == "main":
        print(f"{per_call:>10,.0f}  {name}  [{obj}]")
