/* SPDX-License-Identifier: MIT */
/* The decoded private keys of the last few PEM texts signed with. Internal
 * to the library. */
#ifndef KELVORIN_KEY_CACHE_H
#define KELVORIN_KEY_CACHE_H

#include <openssl/evp.h>

/* How many decoded keys are kept at most. */
constexpr int kKeyCacheSlots = 8;

/* The private key of the PEM text pem, as a reference of the caller's own
 * (release it with EVP_PKEY_free()); null when decode() finds no key in it.
 * A text signed with recently, byte for byte the same, is not decoded
 * again: up to kKeyCacheSlots keys are kept, keyed by the SHA-256 of the
 * text, the least recently used one going first. A forked child never gets
 * a key its parent decoded. Safe to call from any number of threads. */
EVP_PKEY *cached_private_key(const char *pem, EVP_PKEY *(*decode)(const char *pem));

/* For tests: how many keys the cache holds now. */
int key_cache_size_for_testing(void);

#endif
