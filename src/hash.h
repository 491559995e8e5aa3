/* SPDX-License-Identifier: MIT */
/* Internals of the hash unit shared with the other units. */
#ifndef KELVORIN_HASH_H
#define KELVORIN_HASH_H

#include <stddef.h>

#include "kelvorin.h"

constexpr size_t kSha1Size = 20;

// HMAC-SHA1 (RFC 2104) of message under key into digest; false only when
// libcrypto fails. The digest equals that of libcrypto's HMAC() with
// EVP_sha1().
bool hmac_sha1(const char *key, size_t key_len, const char *message, size_t message_len,
               unsigned char digest[kSha1Size]);

#endif
