#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Prints the ratios of one benchmark run (scripts/bench): the medians of the
# Google Benchmark JSON output (argument 1) and the peak memory of the body
# hash (argument 2, lines "MiB self-KiB gnu-time-KiB"), and the fast-path
# run (argument 3, optional: each fast path against the library built
# without it). Every ratio compares two figures of the same run.
import json, statistics, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
if len(sys.argv) > 3:
    runs += json.load(open(sys.argv[3]))["benchmarks"]
rss = [line.split() for line in open(sys.argv[2]) if line.strip()]

samples, bps = {}, {}
for r in runs:
    if r.get("run_type") == "aggregate" or r.get("error_occurred"):
        continue
    name = r["run_name"].replace("/real_time", "")
    # Child processes do not show in this process's CPU time, so the body
    # hash compares wall-clock times; everything else compares CPU time.
    key = "real_time" if name.startswith("body_hash/") else "cpu_time"
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[r["time_unit"]]
    samples.setdefault(name, []).append(r[key] * unit)
    if "bytes_per_second" in r:
        bps.setdefault(name, []).append(r["bytes_per_second"])
t = {name: statistics.median(v) for name, v in samples.items()}
rate_of = {name: statistics.median(v) / 1e6 for name, v in bps.items()}

rows = []
def ratio(label, num, den, target=None, op="<="):
    if num not in t or den not in t:
        rows.append((label, "n/a", target and f"{op} {target}" or "", "missing"))
        return
    v = t[num] / t[den]
    verdict = ""
    if target is not None:
        verdict = "met" if (v <= target if op == "<=" else v >= target) else "MISSED"
    rows.append((label, f"{v:.3f}", f"{op} {target}" if target is not None else "", verdict))

for w, target in (("W1", 1.0), ("W2", 1.5)):
    ratio(f"{w} oauth_sign_url2 / (a) HMAC+Base64", f"sign/{w}/oauth_sign_url2",
          f"sign/{w}/baseline_a_HMAC", target)
    ratio(f"{w} (a) HMAC+Base64 / (c) SHA-1", f"sign/{w}/baseline_a_HMAC", f"sign/{w}/baseline_c_SHA1")
    ratio(f"{w} oauth_sign_url2 / (c) SHA-1", f"sign/{w}/oauth_sign_url2", f"sign/{w}/baseline_c_SHA1")
    ratio(f"{w} oauth_sign_hmac_sha1 alone / (a)", f"sign/{w}/oauth_sign_hmac_sha1",
          f"sign/{w}/baseline_a_HMAC")
    ratio(f"{w} (b) pre-fetched SHA-1 HMAC / (a)", f"sign/{w}/baseline_b_prefetched",
          f"sign/{w}/baseline_a_HMAC")
    ratio(f"{w} (e) EVP_MAC, per-thread context / (a)", f"sign/{w}/baseline_e_EVP_MAC",
          f"sign/{w}/baseline_a_HMAC")
ratio("W1 oauth_sign_header / oauth_sign_url2", "sign/W1/oauth_sign_header",
      "sign/W1/oauth_sign_url2", 1.05)
ratio("W2 oauth_sign_header / oauth_sign_url2", "sign/W2/oauth_sign_header",
      "sign/W2/oauth_sign_url2")
ratio("W1 PLAINTEXT oauth_sign_array2 (fixed nonce, timestamp) / W1 (a)",
      "sign/W1/oauth_sign_array2_plaintext_fixed", "sign/W1/baseline_a_HMAC", 0.4)
ratio("oauth_sign_header, 1 KiB JSON PUT / W1 header", "sign/json_1KiB/oauth_sign_header",
      "sign/W1/oauth_sign_header")
ratio("W1 HMAC-SHA256 oauth_sign_url2 / its (a)", "sign/W1/oauth_sign_url2_hmac_sha256",
      "sign/W1/baseline_a_HMAC_SHA256", 1.0)
ratio("oauth_gen_nonce (per-thread buffer) / W1 (a)", "sign/oauth_gen_nonce",
      "sign/W1/baseline_a_HMAC", 0.05)
for w, target in (("W1", 1.0), ("W2", None)):
    ratio(f"{w} oauth_verify_request / oauth_sign_url2", f"verify/{w}/oauth_verify_request",
          f"sign/{w}/oauth_sign_url2", target)
ratio("W3 oauth_sign_url2 (PKCS#8 key) / (d) RSA", "sign/W3/oauth_sign_url2_pkcs8",
      "sign/W3/baseline_d_RSA", 1.05)
ratio("W3 oauth_sign_url2 (PKCS#1 key) / (d) RSA", "sign/W3/oauth_sign_url2_pkcs1",
      "sign/W3/baseline_d_RSA", 1.05)
# RSA-SHA256 beside RSA-SHA1, with the same floor.
ratio("W3 oauth_sign_url2 RSA-SHA256 (PKCS#8 key) / (d) RSA-SHA256",
      "sign/W3/oauth_sign_url2_rsa_sha256_pkcs8", "sign/W3/baseline_d_RSA_SHA256", 1.05)
s = "scaling/oauth_sign_url2/"
ratio("scaling 100 / 10 params", s + "100", s + "10")
ratio("scaling 1000 / 100 params", s + "1000", s + "100")
ratio("scaling 10000 / 1000 params", s + "10000", s + "1000")
ratio("scaling 100000 / 10000 params", s + "100000", s + "10000")
ratio("scaling 100000 / 1000 params (n log n: 167)", s + "100000", s + "1000")
# n log n: the pipeline grows from 1k to 100k parameters by at most 1.2 times
# what std::sort itself grows by over the same parameters.
g = "scaling/std_sort/"
ratio("std::sort 100000 / 1000 params", g + "100000", g + "1000")
if all(k in t for k in (s + "100000", s + "1000", g + "100000", g + "1000")):
    t["growth/pipeline"] = t[s + "100000"] / t[s + "1000"]
    t["growth/std_sort"] = t[g + "100000"] / t[g + "1000"]
ratio("scaling growth 1k->100k / std::sort's growth", "growth/pipeline", "growth/std_sort", 1.2)
# Throughput ratio: the same bytes, so the inverse ratio of the times.
for size, label, target in ((16 << 20, "16 MiB", None), (256 << 20, "256 MiB", 0.9)):
    lib, ossl = f"body_hash/oauth_body_hash_file/{size}", f"body_hash/openssl_dgst/{size}"
    if lib in t and ossl in t:
        t[f"inv/{lib}"] = 1 / t[lib]
        t[f"inv/{ossl}"] = 1 / t[ossl]
    ratio(f"body hash throughput / openssl dgst, {label}", f"inv/{lib}", f"inv/{ossl}", target, ">=")

# The in-process nonce store (bench/bench_nonce_store.cpp): one check against
# one W1 verification, and the rate of 8 threads sharing one store against
# 1 (items per second over wall-clock time), with the CPU time per check of
# each: what the rate would be with 8 idle cores.
items = {}
for r in runs:
    if r.get("run_type") != "aggregate" and not r.get("error_occurred") and "items_per_second" in r:
        items.setdefault(r["run_name"].replace("/real_time", ""), []).append(r["items_per_second"])
def named(prefix, suffix=""):
    return next((n for n in sorted(t) if n.startswith(prefix) and n.endswith(suffix)), prefix)
ratio("nonce store check (1M store) / W1 oauth_verify_request", named("nonce_store/check/"),
      "verify/W1/oauth_verify_request", 0.1)
one, eight = named("nonce_store/rate/", "threads:1"), named("nonce_store/rate/", "threads:8")
if one in items and eight in items:
    t["rate/8"] = statistics.median(items[eight])
    t["rate/1"] = statistics.median(items[one])
    ratio("nonce store rate, 8 threads / 1 thread (wall clock)", "rate/8", "rate/1", 5.0, ">=")
    ratio("nonce store CPU time per check, 8 threads / 1 thread", eight, one)

print(f"medians of {max(len(v) for v in samples.values())} repetitions; "
      "(a) one-shot HMAC(EVP_sha1) + Base64 over the finished base string, "
      "(b) HMAC from digest contexts on a SHA-1 fetched once per process, "
      "(e) EVP_MAC fetched once with a per-thread context re-keyed per call, "
      "(c) SHA-1 alone over the bytes HMAC hashes, (d) RSA-SHA1 + Base64 with the key parsed once")
width = max(len(r[0]) for r in rows)
print(f"{'ratio':<{width}}  {'value':>9}  {'target':<8}  verdict")
for label, value, target, verdict in rows:
    print(f"{label:<{width}}  {value:>9}  {target:<8}  {verdict}")

# A fast path stays only while it saves at least 10% on W1, W2 or the 1 MiB
# form body against its plain twin (the library built without it).
variants = sorted({n.split("/")[1] for n in t if n.startswith("paths/")} - {"fast"})
if variants:
    print()
    print("fast paths: time saved against the library built without each one")
    print(f"{'without':<16}{'W1':>9}{'W2':>9}{'1 MiB form':>12}  verdict (>= 10% somewhere)")
    for v in variants:
        saved = []
        for w in ("W1", "W2", "form_1MiB"):
            fast, plain = t.get(f"paths/fast/{w}"), t.get(f"paths/{v}/{w}")
            saved.append(1 - fast / plain if fast and plain else None)
        cells = "".join(f"{s * 100:>8.1f}%" if s is not None else f"{'n/a':>9}" for s in saved[:2])
        cells += f"{saved[2] * 100:>11.1f}%" if saved[2] is not None else f"{'n/a':>12}"
        pays = any(s is not None and s >= 0.10 for s in saved)
        print(f"{v:<16}{cells}  {'pays' if pays else 'DOES NOT PAY'}")

form = "sign/form_1MiB/oauth_sign_url2"
if form in t:
    print()
    print(f"1 MiB form body signed in POST mode: {t[form] * 1e3:.2f} ms "
          f"({rate_of.get(form, 0):.0f} MB/s of body)")

if len(rss) == 2:
    (m1, s1, g1), (m2, s2, g2) = rss
    d = int(s2) - int(s1)
    print()
    print(f"body hash peak RSS (KiB)  1 MiB file: {s1} (GNU time {g1})  "
          f"256 MiB file: {s2} (GNU time {g2})  growth {d} KiB  "
          f"target <= 1024: {'met' if abs(d) <= 1024 else 'MISSED'}")

print()
print("throughput (MB/s of input, median); linear coders keep the rate as the size grows")
codecs = ("url_escape", "url_unescape", "encode_base64", "decode_base64")
sizes = sorted({int(n.rsplit("/", 1)[1]) for n in t if n.startswith("codec/")})
hdr = "".join(f"{(str(s >> 10) + ' KiB') if s < (1 << 20) else (str(s >> 20) + ' MiB'):>10}" for s in sizes)
print(f"{'':<32}{hdr}  largest/smallest")
def rate(name, size):
    return rate_of.get(name)
for c in codecs + ("oauth_body_hash_file", "openssl_dgst"):
    group = "body_hash" if c in ("oauth_body_hash_file", "openssl_dgst") else "codec"
    ss = sorted({int(n.rsplit("/", 1)[1]) for n in t if n.startswith(f"{group}/{c}/")})
    if not ss: continue
    vals = []
    line = f"{group + '/' + c:<32}"
    for s_ in sizes if group == "codec" else ss:
        v = rate(f"{group}/{c}/{s_}", s_)
        vals.append(v)
        line += f"{v:>10.0f}" if v else f"{'':>10}"
    good = [v for v in vals if v]
    if len(good) >= 2:
        line += f"  {good[-1] / good[0]:.2f}"
    print(line)
    if group == "body_hash":
        print(f"{'':<32}" + "".join(f"{(str(s_ >> 10) + ' KiB') if s_ < (1 << 20) else (str(s_ >> 20) + ' MiB'):>10}" for s_ in ss))
