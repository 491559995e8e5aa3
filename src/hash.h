/* SPDX-License-Identifier: MIT */
/* Internals of the hash unit shared with the other units: the signature
 * methods by number and name, their digests, and the one reader of RSA
 * private keys. The signing pipeline and the verification of received
 * requests both go through these, so that they sign and check alike. */
#ifndef KELVORIN_HASH_H
#define KELVORIN_HASH_H

#include <stddef.h>
#include <stdio.h>

#include <openssl/evp.h>

#include "kelvorin.h"

/* Number of signature methods: the valid SignMethod values are 0 to
 * kSignMethodCount - 1. */
constexpr int kSignMethodCount = 7;

/* Whether method is one of the SignMethod values. */
bool is_sign_method(int method);

/* The protocol name of a method ("HMAC-SHA256"), a static text; null for a
 * value that is no method. */
const char *sign_method_name(int method);

/* The method a protocol name stands for (exact bytes, case counts), or -1
 * for a name that is no method. Null gives -1. */
int sign_method_from_name(const char *name);

/* Whether the method signs with an RSA private key (RSA-SHA1/256/512). */
bool sign_method_is_rsa(int method);

/* Whether the method is one of the HMAC methods (HMAC-SHA1/256/512). */
bool sign_method_is_hmac(int method);

/* The message digest of a method, fetched once per process and never
 * released; null for PLAINTEXT, a value that is no method, or when
 * libcrypto cannot provide it. */
const EVP_MD *sign_method_digest(int method);

/* HMAC of message under key with the method's digest (RFC 2104), written to
 * digest (room for EVP_MAX_MD_SIZE bytes). Returns the digest length, or 0
 * when the method is not an HMAC method or libcrypto fails. */
size_t hmac_digest(int method, const char *key, size_t key_len, const char *message,
                   size_t message_len, unsigned char *digest);

/* Why a PEM text gave no RSA private key. */
enum RsaKeyFailure {
  kRsaKeyOk = 0,
  kRsaKeyUnreadable, /* no readable (unencrypted) private key in the text */
  kRsaKeyNotRsa,     /* a key of another type (EC, DSA, Ed25519, RSA-PSS) */
  kRsaKeyTooShort    /* an RSA key of fewer than kRsaMinimumBits bits */
};

constexpr int kRsaMinimumBits = 1024;

/* Reads the first private key of a PEM text with libcrypto's reader, never
 * asking for a pass phrase, and accepts it only when it is an RSA key
 * (rsaEncryption) of at least kRsaMinimumBits bits. Returns the key, which
 * the caller releases with EVP_PKEY_free(), or null with the reason through
 * failure (when not null). Every private key the library uses is read here. */
EVP_PKEY *load_rsa_private_key(const char *pem, RsaKeyFailure *failure);

/* RSASSA-PKCS1-v1_5 signature of message (length bytes) with the method's
 * digest, in Base64, as a new text; null when the key cannot be used, with
 * the reason through failure (kRsaKeyOk when the signing itself failed). */
char *rsa_sign_base64(int method, const char *message, size_t length, const char *private_pem,
                      RsaKeyFailure *failure);

/* The text that stands in a request in place of an RSA signature that could
 * not be made, for the reason given; a static text. */
const char *rsa_failure_text(int method, RsaKeyFailure failure);

/* The body hash element ("oauth_body_hash=...", the method's digest, as
 * oauth_body_hash_file2() makes it) of what is left to read in file, read
 * to its end in fixed steps. Returns a new text; null for PLAINTEXT, a
 * value that is no method, or a read error. */
char *body_hash_of_stream(FILE *file, int method);

#endif
