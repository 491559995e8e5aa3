/* SPDX-License-Identifier: MIT */
/*
 * kelvorin-redis: a nonce store on Redis, which several servers share, so
 * that a request verified by one is refused as a replay by all the others.
 * A library of its own (libkelvorin-redis.so.1, pkg-config kelvorin-redis),
 * on hiredis and libkelvorin: the store it makes is an OAuthNonceStore of
 * <kelvorin.h>, checked with oauth_nonce_store_check() and freed with
 * oauth_nonce_store_free().
 *
 * State: the store is an object the application owns. Each thread that
 * checks it opens one connection of its own on its first check and keeps
 * it for the next ones; a connection that failed is closed and opened
 * again on the thread's next check; a child made by fork() never speaks on
 * its parent's connections (it opens its own). oauth_nonce_store_free()
 * closes the connections; a thread's connection also closes when the
 * thread ends.
 */
#ifndef KELVORIN_REDIS_H
#define KELVORIN_REDIS_H

#include <kelvorin.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new nonce store on the Redis server at url, freed with
 * oauth_nonce_store_free(). url: "redis://[[user]:password@]host[:port][/db]"
 * (host a name, an IPv4 address or an IPv6 address in brackets; port 6379
 * and db 0 by default; user and password percent-decoded) or
 * "unix:///path/to/socket". Nothing connects yet: the first check on each
 * thread does. Each check is one "SET key 1 NX EX window_seconds", the key
 * a SHA-256 digest of the consumer key, token, timestamp and nonce (so no
 * secret and no long text is stored): 1 when Redis set it (new), 0 when it
 * existed (seen), and -1 for every error, refusal or an answer not back
 * within timeout_ms (0: 100 ms) from the start of the check, connecting
 * included: the verifier then fails closed (OAUTH_UNAVAILABLE). The
 * password never appears in an error, a log line or anything the library
 * writes, and is wiped when the store is freed. Null for a malformed url,
 * a window_seconds below 1 or above 2^40, or a negative timeout_ms. */
KELVORIN_API KELVORIN_NODISCARD OAuthNonceStore *oauth_nonce_store_redis_new(
    const char *url, long long window_seconds, long timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
