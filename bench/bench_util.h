// SPDX-License-Identifier: MIT
// Shared pieces of the benchmark binary: the smoke switch, the correctness
// checks that run before timing, and an OAuth 1.0 reference written apart
// from the library so that baselines do not lean on the code they measure.
#ifndef KELVORIN_BENCH_UTIL_H
#define KELVORIN_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

// Percent-encoding, Base64, the parameter order and RSA-SHA1 come from the
// tests' reference (reference::escape, reference::base64, ...).
#include "support/reference.h"

// Set by --smoke: small inputs only, so a short run covers every workload.
extern bool g_smoke;

// Runs `check` once per key for the whole process (the benchmark function is
// entered many times) and remembers the outcome. On failure the benchmark is
// skipped with an error, the failure is counted and main() exits non-zero.
bool bench_check_once(benchmark::State &state, const std::string &key,
                      const std::function<bool(std::string &why)> &check);
int bench_failures();

// The signature base string (RFC 5849, 3.4.1) of a GET request URL with
// query, '+' read as a space, plus the given decoded protocol parameters.
std::string ref_base_string(const std::string &method, const std::string &url,
                            const std::vector<std::string> &protocol);
std::vector<std::string> ref_protocol(const char *nonce, const char *timestamp, const char *token,
                                      const char *consumer_key, const char *sig_method);
std::string ref_hmac_key(const char *consumer_secret, const char *token_secret);

// The raw (still percent-encoded) value of parameter `name` in a serialized
// URL or body, or "<missing>".
std::string ref_param_value(const char *serialized, const std::string &name);

// Signs `url` through the array functions with oauth_nonce and
// oauth_timestamp given as array elements, and returns the encoded
// oauth_signature value of the result.
std::string lib_signature_fixed(const std::string &url, int method, const char *nonce,
                                const char *timestamp, const char *consumer_key,
                                const char *consumer_secret, const char *token,
                                const char *token_secret);

void register_sign_benchmarks();
void register_codec_benchmarks();
void register_body_hash_benchmarks();
void register_nonce_store_benchmarks();
void body_hash_cleanup();

#endif
