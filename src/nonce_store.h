/* SPDX-License-Identifier: MIT */
/* The in-process nonce store's helpers, shared with the tests: the keyed
 * fingerprint of a nonce and the hooks that let a test move the store's
 * clock and read its memory. Internal to the library. */
#ifndef KELVORIN_NONCE_STORE_H
#define KELVORIN_NONCE_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "kelvorin.h"

/* SipHash with a 64-bit result of length bytes under the 16-byte key:
 * SipHash-1-3 (the store's fingerprint) and SipHash-2-4 (the paper's
 * reference), written out here; the plain twin asks libcrypto's EVP_MAC
 * "SIPHASH" with the given rounds and returns 0 when libcrypto fails. */
uint64_t siphash13(const unsigned char key[16], const void *data, size_t length);
uint64_t siphash24(const unsigned char key[16], const void *data, size_t length);
uint64_t siphash_plain(const unsigned char key[16], const void *data, size_t length,
                       unsigned c_rounds, unsigned d_rounds);

/* For tests: the store reads its clock (whole seconds that never go back)
 * through clock from now on; null restores the monotonic clock. Call it
 * before the store is shared between threads. */
void nonce_store_set_clock_for_testing(OAuthNonceStore *store, long long (*clock)(void));

/* For tests: the bytes the store holds now (its tables and itself). */
size_t nonce_store_memory_for_testing(const OAuthNonceStore *store);

/* For tests: the number of shards of the store. */
unsigned nonce_store_shards_for_testing(const OAuthNonceStore *store);

#endif
