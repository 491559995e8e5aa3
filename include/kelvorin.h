/* SPDX-License-Identifier: MIT */
/*
 * kelvorin: OAuth 1.0 request signing (HMAC-SHA1/256/512, RSA-SHA1/256/512,
 * PLAINTEXT) and a minimal HTTP client, behind a plain C interface.
 *
 * Memory and ownership
 * --------------------
 * Every text or array a function returns, or stores through an out-argument,
 * is newly allocated and belongs to the caller, who releases it with the C
 * library's free() (an array element by element and then the block, or with
 * oauth_free_array()). Inputs are read only, except where a comment says an
 * array is extended in place or a buffer is taken over.
 *
 * The library keeps no request state between calls: every function is
 * reentrant and may run on any number of threads at once, as long as one
 * parameter array is used by one thread at a time. What it does keep, to
 * save work: per thread, a buffer of random bytes for nonces (wiped in a
 * forked child, released when the thread ends) and one digest context that
 * every HMAC on the thread reuses (holding no key between calls, freed when
 * the thread ends); per process, up to 8 decoded private keys (see
 * oauth_forget_keys()). The only other objects kept are libcrypto's
 * algorithm objects (the digests of the signature methods), fetched once
 * per process on first use and never changed afterwards; and connections,
 * kept per thread for reuse: each thread that sends a libcurl request keeps
 * one libcurl handle (its open connections, TLS sessions and DNS results)
 * for its next request, releases it when the thread ends, and a child after
 * fork() never writes on its parent's connections (it starts afresh).
 *
 * fork(): in the child of a program that runs more than one thread, call
 * this library only after exec (or fork before starting threads), but for
 * oauth_forget_keys(), which there only sets the parent's keys aside. The
 * library calls libcrypto and libcurl, which take locks; one that another
 * thread held at the moment of the fork is never released in the child, so
 * a signature or a request made there can wait for ever. End such a child
 * with exec or _exit(), not exit(): libcrypto's exit handler takes its
 * locks too. The library's own parts need nothing from the child and take
 * no lock another thread may have held: its fork handler sets the parent's
 * decoded keys aside without touching them (freeing a key would call into
 * libcrypto), the nonce page reads as empty in the child, and the parent's
 * connections are left alone; all go with the child's exec or exit.
 * Objects the application creates and owns, the nonce stores, hold their
 * own state until it frees them.
 *
 * When memory runs out, the library writes "Out of memory." to standard error
 * and ends the process with status 1; no function returns null for that. The
 * one exception is a reply body: a reply that does not fit in memory fails
 * its request instead.
 *
 * Each entry below says, in this order: what the function does (with its
 * RFC section), what it returns and who frees it, what null inputs do, and
 * how it fails.
 */
#ifndef KELVORIN_H
#define KELVORIN_H

#include <stddef.h>

/* clang-format off */
#if defined(_WIN32)
#  define KELVORIN_API
#elif defined(__GNUC__) || defined(__clang__)
#  define KELVORIN_API __attribute__((visibility("default")))
#else
#  define KELVORIN_API
#endif

/* KELVORIN_NODISCARD marks the functions that return a new text: dropping
 * it leaks it. KELVORIN_DEPRECATED(advice) marks the historic misspelled
 * names, which stay exported and behave as before. */
#if defined(__GNUC__) || defined(__clang__)
#  define KELVORIN_NODISCARD __attribute__((warn_unused_result))
#  define KELVORIN_DEPRECATED(advice) __attribute__((deprecated(advice)))
#else
#  define KELVORIN_NODISCARD
#  define KELVORIN_DEPRECATED(advice)
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Percent-encoding (RFC 5849, 3.6: the unreserved set of RFC 3986, 2.3,
 * upper-case hex digits)
 * ====================================================================== */

/* Escapes every byte outside A-Z a-z 0-9 - . _ ~ as "%XX".
 * Returns a new text, freed by the caller; never null.
 * Null text gives a new empty text. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_url_escape(const char *text);

/* Decodes every "%XX" (either case of hex digits); anything else is copied,
 * '+' included. Returns a new buffer of the decoded bytes plus a NUL, freed
 * by the caller, and stores their count (NUL not counted) through
 * decoded_length when that is not null.
 * Null text gives null and leaves decoded_length untouched. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_url_unescape(const char *text, size_t *decoded_length);

/* Escapes count texts and joins them with "&" (RFC 5849, 3.4.1.1 and 3.4.2).
 * Returns a new text, freed by the caller; never null; count <= 0 gives "".
 * A null text among them counts as empty. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_catenc(int count, ...);

/* ======================================================================
 * Base64 (RFC 4648, 4: standard alphabet, '=' padding, no line breaks)
 * ====================================================================== */

/* Maps a 6-bit value to its alphabet character; 63 and above give '/'. */
KELVORIN_API char oauth_b64_encode(unsigned char value);

/* Maps an alphabet character to its value; any other byte gives 63. */
KELVORIN_API unsigned char oauth_b64_decode(char ch);

/* Returns 1 for A-Z a-z 0-9 + / =, otherwise 0. */
KELVORIN_API int oauth_b64_is_base64(char ch);

/* Encodes size bytes of data (size 0: the text length of data).
 * Returns a new text, freed by the caller; a negative size gives "".
 * Null data gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_encode_base64(int size, const unsigned char *data);

/* Decodes src into dest, skipping characters outside the alphabet, and
 * writes a NUL after the bytes. Each group of four yields only the bytes its
 * characters before the first '=' carry ("QQ" and "QQ==" give one byte).
 * Returns the number of bytes written; dest stays the caller's and needs
 * strlen(src) + 3 bytes (3 * ceil(strlen(src) / 4) + 1 suffice).
 * Null or empty src returns 0 and leaves dest untouched. A src whose
 * decoded size an int cannot count (more than INT_MAX bytes) returns -1
 * with nothing written. */
KELVORIN_API int oauth_decode_base64(unsigned char *dest, const char *src);

/* ======================================================================
 * Parameter arrays (RFC 5849, 3.4.1.3)
 *
 * An array is a count and a block of that many texts, both held by the
 * caller. Element 0 is the base URL; every other element is a decoded
 * "name=value" text (or a bare name), read up to its first '=': a name
 * holding '=' cannot be told from its value there, and can only be signed
 * through the URL functions or oauth_sign_header(), which read the name and
 * the value of each parameter apart. Functions that change an array take
 * pointers to the count and to the block pointer. The empty array is
 * count 0 with a null block.
 * ====================================================================== */

/* Appends a copy of param_text as the last element (in place); the array
 * stays the caller's. A negative *param_count, or a null argument, leaves
 * the array unchanged. */
KELVORIN_API void oauth_add_param_to_array(int *param_count, char ***params,
                                           const char *param_text);

/* Tells whether an element (element 0 included) starts with "param_name=".
 * Returns 1 when one does, otherwise 0.
 * Null elements or param_name gives 0. */
KELVORIN_API int oauth_param_exists(char *const *elements, int element_count,
                                    const char *param_name);

/* qsort() comparator over element slots (RFC 5849, 3.4.1.3.2): by encoded
 * name, a bare name before any value, then by encoded value. Returns <0, 0
 * or >0 as strcmp() does. */
KELVORIN_API int oauth_cmpstringp(const void *elem_a, const void *elem_b);

/* Frees every element and then the block. Leaves *param_count and *params
 * as they were: reset them before reuse.
 * A null params or null block is a no-op. */
KELVORIN_API void oauth_free_array(int *param_count, char ***params);

/* Split flags */
#define SPLIT_PLUS_IS_SPACE 1 /* read '+' as a space (not in a base URL) */
#define SPLIT_KEEP_SOH 2      /* keep byte 0x01 instead of making it '&' */
#define SPLIT_DECODE_FIRST 4  /* percent-decode element 0 as well */

/* Splits url (a URL with query, or a form body) into *params (RFC 5849,
 * 3.4.1.3.1), which must be null or a block whose elements the caller no
 * longer needs. A text beginning with "scheme://" is a URL: element 0 is
 * all before its first '?', '&' included (RFC 3986, 3.3), and its query is
 * split on '&'; any other text is split from its start on '&' and its
 * first '?'. Element 0 is the base URL, given a '/' when it has no path
 * and without the default port of its own scheme (80 for http, 443 for
 * https; 3.4.1.2); it keeps its '+'. oauth_signature parameters are
 * dropped. Returns the number of elements stored (the new
 * count); the array is the caller's.
 * Null url or params returns 0. The name is historic and misspelled. */
/* clang-format off */
KELVORIN_API KELVORIN_DEPRECATED("misspelled historic name of the splitter; "
                                 "oauth_split_url_parameters() splits a query")
int oauth_split_post_paramters(const char *url, char ***params, short split_flags);
/* clang-format on */

/* oauth_split_post_paramters() with SPLIT_PLUS_IS_SPACE. */
KELVORIN_API int oauth_split_url_parameters(const char *url, char ***params);

/* Serialize flags */
#define SER_SKIP_OAUTH 1   /* leave out oauth_* and x_oauth_* parameters */
#define SER_ONLY_OAUTH 2   /* keep only oauth_* and x_oauth_* parameters */
#define SER_QUOTE_VALUES 4 /* put each encoded value in double quotes */

/* Serializes elements first_index.. as "base?n=v<sep>n=v..." (RFC 5849,
 * 3.5): names and values percent-encoded, the base URL (element 0, when it
 * holds ":/") followed by '?'; a bare name is encoded and followed by '='
 * (never quoted). Returns a new text, freed by the caller; never null.
 * Null elements gives ""; a null separator counts as "". */
KELVORIN_API KELVORIN_NODISCARD char *oauth_serialize_url_sep(int element_count, int first_index,
                                                              char *const *elements,
                                                              const char *separator,
                                                              int serialize_flags);

/* oauth_serialize_url_sep() with separator "&" and no flags. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_serialize_url(int element_count, int first_index,
                                                          char *const *elements);

/* oauth_serialize_url_sep() from element 1 with "&" and no flags. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_serialize_url_parameters(int element_count,
                                                                     char *const *elements);

/* ======================================================================
 * Signing (RFC 5849, 3.1 to 3.4)
 * ====================================================================== */

/* Signature methods (RFC 5849, 3.4; the SHA-256 and SHA-512 ones as
 * today's services and libraries name them). The signing functions refuse
 * any other value (null, nothing changed); oauth_add_protocol() names one
 * "PLAINTEXT". */
typedef enum SignMethod {
  METHOD_HMAC_SHA1 = 0,
  METHOD_RSA_SHA1 = 1,
  METHOD_PLAINTEXT = 2,
  METHOD_HMAC_SHA256 = 3,
  METHOD_RSA_SHA256 = 4,
  METHOD_HMAC_SHA512 = 5,
  METHOD_RSA_SHA512 = 6
} SignMethod;

/* Makes a random nonce (RFC 5849, 3.3) of 24 characters [A-Za-z0-9], each
 * of the 62 equally likely: oauthlib's default validator and services that
 * cap nonces at 24 characters accept it. The signing functions make theirs
 * the same way. Returns a new text, freed by the caller; never null.
 * A failing random source ends the process with "Random source failed.". */
KELVORIN_API KELVORIN_NODISCARD char *oauth_gen_nonce(void);

/* Appends the protocol parameters (RFC 5849, 3.1) to the array, in place:
 * oauth_nonce and oauth_timestamp (unless present), oauth_token (when token
 * is not null), oauth_consumer_key, oauth_signature_method and
 * oauth_version (unless present). The array stays the caller's.
 * Null consumer_key is sent as the empty key. */
KELVORIN_API void oauth_add_protocol(int *param_count, char ***params, int method,
                                     const char *consumer_key, const char *token);

/* Signs a URL with query (RFC 5849, 3.4). post_out null: returns the new
 * signed URL. post_out not null: stores the new signed body through it and
 * returns a new copy of the base URL. Both are freed by the caller.
 * http_method null means "GET" or "POST" by mode. For the RSA methods,
 * consumer_secret holds the PEM private key (an RSA key of at least 1024
 * bits); a key that cannot sign leaves a failure text ("kelvorin/OpenSSL:
 * ...") in place of the signature.
 * The signature base string uses the base string URI (RFC 5849, 3.4.1.2:
 * scheme and host in lower case, no userinfo, no default or empty port);
 * what is sent keeps the caller's spelling. The base URL is all before the
 * first '?', an '&' included (RFC 3986, 3.3); a later '?' is data. In GET
 * mode a '#' starts the fragment, which is neither signed nor sent (in a
 * POST body a '#' is data). Each parameter's name and value are read apart
 * (3.4.1.3.1): "a%3Db=1" is the name "a=b", sent and signed as "a%3Db=1".
 * '+' is a space in both modes ("%2B" a plus); a byte 0x01 is itself.
 * Null secrets and token count as empty. Null, and *post_out untouched,
 * for a method that is no SignMethod value, a null or empty url (no base
 * URL), or a name or value that decodes to a NUL byte ("%00"). */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_url2(const char *url, char **post_out, int method,
                                                      const char *http_method,
                                                      const char *consumer_key,
                                                      const char *consumer_secret,
                                                      const char *token, const char *token_secret);

/* oauth_sign_url2() with http_method null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_url(const char *url, char **post_out, int method,
                                                     const char *consumer_key,
                                                     const char *consumer_secret, const char *token,
                                                     const char *token_secret);

/* Signs the caller's array in place (protocol parameters added, elements 1..
 * sorted, oauth_signature last) and returns the result as oauth_sign_url2()
 * does, freed by the caller. The array stays the caller's.
 * Null, with the array and *post_out untouched, for a method that is no
 * SignMethod value, a negative count or a null element. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_array2(
    int *param_count, char ***params, char **post_out, int method, const char *http_method,
    const char *consumer_key, const char *consumer_secret, const char *token,
    const char *token_secret);

/* oauth_sign_array2() with http_method null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_array(int *param_count, char ***params,
                                                       char **post_out, int method,
                                                       const char *consumer_key,
                                                       const char *consumer_secret,
                                                       const char *token, const char *token_secret);

/* Signs the array in place only; returns nothing. post_out is only tested
 * for null (it picks "POST" over "GET") and never written. Changes nothing
 * for what oauth_sign_array2() refuses. */
KELVORIN_API void oauth_sign_array2_process(int *param_count, char ***params, char **post_out,
                                            int method, const char *http_method,
                                            const char *consumer_key, const char *consumer_secret,
                                            const char *token, const char *token_secret);

/* Not supported: reads no argument and always returns null. */
KELVORIN_API char *oauth_sign_xmpp(const char *xml, int method, const char *consumer_secret,
                                   const char *token_secret);

/* ======================================================================
 * Signature methods, hashes and comparison
 * ====================================================================== */

/* PLAINTEXT (RFC 5849, 3.4.4): the signature is the key itself.
 * Returns a new copy of key, freed by the caller (message is ignored).
 * Null key gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_plaintext(const char *message, const char *key);

/* HMAC-SHA1 (RFC 5849, 3.4.2) of message under key.
 * Returns a new text, freed by the caller: the Base64 digest (28
 * characters).
 * Null message or key gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_hmac_sha1(const char *message, const char *key);

/* As oauth_sign_hmac_sha1() over byte blocks with explicit lengths
 * (NUL bytes included).
 * Null message or key with a length other than 0 gives null; a key longer
 * than INT_MAX bytes gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_hmac_sha1_raw(const char *message,
                                                               size_t message_len, const char *key,
                                                               size_t key_len);

/* RSA-SHA1 (RFC 5849, 3.4.3; RSASSA-PKCS1-v1_5) of message under the PEM
 * private key, an RSA key of at least 1024 bits. Returns a new text, freed
 * by the caller, never null: the Base64 signature.
 * Errors, and null arguments, give a new copy of
 * "kelvorin/OpenSSL: can not read private key" (none readable; encrypted
 * keys are refused), "kelvorin/OpenSSL: rsa key shorter than 1024 bits" or
 * "kelvorin/OpenSSL: rsa-sha1 signing failed" (a key of another type, or a
 * failed signing). */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign_rsa_sha1(const char *message,
                                                          const char *private_key);

/* Verifies a Base64 RSA-SHA1 signature of message (RFC 5849, 3.4.3)
 * against a PEM certificate or public key; characters outside the Base64
 * alphabet are skipped. Returns 1 valid, 0 invalid, -1 a key that is not an
 * RSA key of at least 1024 bits or a verification error, -2 no public key
 * could be read.
 * A null argument gives -2. */
KELVORIN_API int oauth_verify_rsa_sha1(const char *message, const char *certificate,
                                       const char *signature);

/* The signature of base_string by any SignMethod (RFC 5849, 3.4), as it
 * goes into oauth_signature before percent-encoding. key is, for the HMAC
 * methods and PLAINTEXT, the signing key as the signing functions make it
 * (encoded consumer secret, '&', encoded token secret); for the RSA methods
 * the PEM private key, an RSA key of at least 1024 bits, signed with
 * RSASSA-PKCS1-v1_5. PLAINTEXT gives a copy of key. Returns a new text,
 * freed by the caller.
 * Null on any failure: a null argument, a value that is no method, a key
 * that cannot sign (no error text in place of a signature). */
KELVORIN_API KELVORIN_NODISCARD char *oauth_sign(int method, const char *base_string,
                                                 const char *key);

/* Checks signature (the oauth_signature value, percent-decoded) of
 * base_string by any SignMethod (RFC 5849, 3.4). key as for oauth_sign(),
 * but the RSA methods take a PEM certificate or public key. The HMAC
 * methods and PLAINTEXT recompute the signature and compare in constant
 * time. The Base64 of a signature is read strictly: a character outside
 * the alphabet, a missing pad or a non-canonical last group makes it
 * invalid. Returns 1 valid, 0 invalid, -1 an unusable key (none readable,
 * not an RSA key of at least 1024 bits), -2 a null argument or a value
 * that is no method. */
KELVORIN_API int oauth_verify(int method, const char *base_string, const char *signature,
                              const char *key);

/* ----------------------------------------------------------------------
 * Decoded private keys
 *
 * Decoding a PEM private key costs more than the signature made with it, so
 * the library keeps the decoded keys of the last 8 distinct PEM texts it
 * signed with, in this process only, keyed by the SHA-256 of each exact
 * text (the text itself is not stored). The least recently used key goes
 * first; a forked child never uses its parent's keys (it sets them aside,
 * unfreed, as the fork rule at the top describes). Kept keys are freed,
 * their secrets cleared, when they are evicted, by oauth_forget_keys(), and
 * when the library is unloaded or the process exits.
 * ---------------------------------------------------------------------- */

/* Frees every kept decoded key now, for instance after a key was revoked
 * or before the process drops its privileges. Safe at any time, from any
 * thread; the next signature with a key decodes it again. */
KELVORIN_API void oauth_forget_keys(void);

/* The oauth_body_hash parameter (OAuth Request Body Hash) of a digest.
 * Returns a new "oauth_body_hash=<Base64 of digest>" text, freed by the
 * caller. Takes over digest (a malloc'ed block) and frees it.
 * Null digest gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_body_hash_encode(size_t digest_len,
                                                             unsigned char *digest);

/* Body hash (SHA-1) of a file's bytes. Returns a new text, freed by the
 * caller, as oauth_body_hash_encode() makes it.
 * Null filename gives null; so does a file that cannot be opened or read (a
 * directory, a read error). */
KELVORIN_API KELVORIN_NODISCARD char *oauth_body_hash_file(const char *filename);

/* Body hash (SHA-1) of data_len bytes. Returns a new text, freed by the
 * caller, as oauth_body_hash_encode() makes it.
 * Null data with data_len > 0 gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_body_hash_data(size_t data_len, const char *data);

/* As oauth_body_hash_file() and oauth_body_hash_data(), with the digest of
 * the signature method: SHA-1 for HMAC-SHA1 and RSA-SHA1, SHA-256 for
 * HMAC-SHA256 and RSA-SHA256, SHA-512 for HMAC-SHA512 and RSA-SHA512.
 * Returns a new text, freed by the caller.
 * Null for PLAINTEXT or a value that is no method, and where the SHA-1
 * functions give null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_body_hash_file2(const char *filename, int method);
KELVORIN_API KELVORIN_NODISCARD char *oauth_body_hash_data2(size_t data_len, const char *data,
                                                            int method);

/* Equality of two byte strings in a time that depends only on a_len (never
 * on the bytes or on where they differ). Returns 1 equal, 0 not.
 * Two null pointers are equal; one null pointer is not. */
KELVORIN_API int oauth_time_independent_equals_n(const char *a, const char *b, size_t a_len,
                                                 size_t b_len);
/* The same function under its historic misspelled name. */
/* clang-format off */
KELVORIN_API KELVORIN_DEPRECATED("use oauth_time_independent_equals_n")
int oauth_time_indepenent_equals_n(const char *a, const char *b, size_t a_len, size_t b_len);
/* clang-format on */

/* As oauth_time_independent_equals_n() on two texts.
 * Null counts as absent, as above. */
KELVORIN_API int oauth_time_independent_equals(const char *a, const char *b);
/* The same function under its historic misspelled name. */
/* clang-format off */
KELVORIN_API KELVORIN_DEPRECATED("use oauth_time_independent_equals")
int oauth_time_indepenent_equals(const char *a, const char *b);
/* clang-format on */

/* ======================================================================
 * Verifying requests (the server side)
 *
 * oauth_verify_request() judges one incoming request: it parses the
 * Authorization header (RFC 5849, 3.5.1), collects the parameters of the
 * header, the query and a form body, rebuilds the signature base string
 * exactly as the signing functions build it, and checks the signature, the
 * body hash, the timestamp window and, through the caller's callback, the
 * nonce. It keeps no state; the nonce store is the caller's.
 * ====================================================================== */

/* The verdicts, in the order the checks run (7 and 9, the nonce, come last:
 * a request whose signature fails never reaches the nonce store). */
typedef enum OAuthVerdict {
  OAUTH_VERIFIED = 0,
  /* unparsable Authorization header; a protocol parameter twice or in two places;
     oauth_version other than "1.0"; bad percent-encoding; oauth_body_hash on a form
     body */
  OAUTH_MALFORMED = 1,
  /* no oauth_consumer_key, oauth_signature_method or oauth_signature; no oauth_nonce /
     oauth_timestamp (not required for PLAINTEXT, RFC 5849, 3.1) */
  OAUTH_MISSING_PARAMETER = 2,
  /* unknown method name, or one the verifier does not accept; PLAINTEXT for a URL
     that is not https (RFC 5849, 3.4.4) */
  OAUTH_UNSUPPORTED_METHOD = 3,
  OAUTH_UNKNOWN_CONSUMER = 4,
  OAUTH_UNKNOWN_TOKEN = 5,
  OAUTH_STALE_TIMESTAMP = 6,
  OAUTH_REPLAYED_NONCE = 7,
  /* also: a body that does not match its oauth_body_hash; an HMAC or PLAINTEXT
     request whose consumer secret is a PEM text (one that holds "-----BEGIN ") */
  OAUTH_BAD_SIGNATURE = 8,
  /* nonce_is_new returned a negative value: the replay store could not answer (a server
     answers 503, and never treats the request as verified) */
  OAUTH_UNAVAILABLE = 9
} OAuthVerdict;

/* What the server knows: its callbacks, its clock and its policy. */
typedef struct OAuthVerifier {
  void *context;
  /* A new text, which the library wipes and frees: the shared secret (HMAC, PLAINTEXT) or
     the certificate or public key PEM (RSA methods) of consumer_key; null: unknown
     consumer. method is the request's SignMethod, passed so that the callback returns
     the secret of that kind, or null for a consumer that has none: a public key is no
     secret, and one taken as an HMAC key would let anyone who holds it sign. The
     library never uses a PEM text as an HMAC or PLAINTEXT secret (OAUTH_BAD_SIGNATURE),
     so even a callback that ignores method cannot make that mistake. */
  char *(*consumer_secret)(void *context, const char *consumer_key, int method);
  /* A new text, which the library wipes and frees, or null: unknown token. Not called for
     a request without oauth_token. */
  char *(*token_secret)(void *context, const char *consumer_key, const char *token);
  /* 1: the nonce is new for this consumer, token and timestamp (record it); 0: seen
     before; negative: the store cannot answer (OAUTH_UNAVAILABLE). Called only once the
     signature verified. Null: nonces are not checked. oauth_nonce_store_check() is one. */
  int (*nonce_is_new)(void *context, const char *consumer_key, const char *token,
                      const char *nonce, long long timestamp);
  long long now;      /* seconds since the epoch; 0: the current time */
  long long max_skew; /* |now - timestamp| <= max_skew passes, in seconds; 0: 600 */
  unsigned accepted;  /* bit (1u << method) for each accepted SignMethod;
                         0: every method but PLAINTEXT. PLAINTEXT, even when
                         accepted, only for https URLs */
} OAuthVerifier;

/* Verifies one request. http_method: as received (compared upper-cased);
 * url: absolute, as the client addressed it (scheme, host, port, path and
 * query; the fragment is ignored); authorization: the Authorization
 * header's value or null (a scheme other than "OAuth" is ignored);
 * content_type: the Content-Type header or null; body: body_len bytes
 * (null only with body_len 0). A form body
 * (application/x-www-form-urlencoded) is signed with its parameters and
 * carries no oauth_body_hash (OAUTH_MALFORMED); any other body must match
 * its oauth_body_hash when one is given. The token
 * passed to nonce_is_new is null for a request without oauth_token; the
 * timestamp is 0 for a PLAINTEXT request without one. Returns an
 * OAuthVerdict; a null verifier, http_method or url, or a missing
 * consumer_secret or token_secret callback gives OAUTH_MALFORMED. */
KELVORIN_API int oauth_verify_request(const OAuthVerifier *verifier, const char *http_method,
                                      const char *url, const char *authorization,
                                      const char *content_type, const char *body,
                                      size_t body_len);

/* A static text for a verdict, e.g. "bad signature"; never null ("unknown
 * verdict" for a value outside OAuthVerdict). */
KELVORIN_API const char *oauth_verdict_text(int verdict);

/* ----------------------------------------------------------------------
 * Nonce stores (replay protection)
 *
 * An OAuthNonceStore is an object the application creates and owns; the
 * library keeps nothing else for it. The in-process store holds its
 * entries in memory, in shards with a lock each, and may be used by any
 * number of threads at once; oauth_nonce_store_redis_new() of
 * libkelvorin-redis (<kelvorin-redis.h>) makes one that several servers
 * share. Every store is checked and freed with the two functions below. A
 * child made by fork() must not use a store another thread was using at
 * the fork.
 * ---------------------------------------------------------------------- */

typedef struct OAuthNonceStore OAuthNonceStore;

/* A new in-process store, freed with oauth_nonce_store_free(). It remembers
 * each (consumer key, token, timestamp, nonce) for window_seconds (use
 * 2 x max_skew) from the check that recorded it (as a keyed 64-bit
 * fingerprint, never the texts), and at most max_entries of them (0:
 * 1,000,000), in at most 32 bytes each, taken as entries come; each of its
 * shards holds an equal part of max_entries. When a shard is full it first
 * drops its expired entries, and if it is still full the store answers -1:
 * it never forgets an unexpired nonce. Null for a window_seconds below 1 or
 * above 2^40, a max_entries above 2^36, or when the random source fails. */
KELVORIN_API KELVORIN_NODISCARD OAuthNonceStore *oauth_nonce_store_new(long long window_seconds,
                                                                     size_t max_entries);

/* Frees a store of any kind (and closes its connections); null does nothing.
 * No thread may be checking it then. */
KELVORIN_API void oauth_nonce_store_free(OAuthNonceStore *store);

/* Checks the nonce of a verified request against store (an OAuthNonceStore)
 * and records it. Shaped like OAuthVerifier.nonce_is_new: used as it is with
 * the store as the verifier's context, or called from the application's own
 * nonce_is_new with its store (when the secret callbacks need the context).
 * token is null for a request without one (apart from an empty token).
 * Returns 1 new (now recorded), 0 seen, -1 the store cannot answer (full of
 * live entries, or a shared store unreachable); -1 also for a null store,
 * consumer_key or nonce. */
KELVORIN_API int oauth_nonce_store_check(void *store, const char *consumer_key, const char *token,
                                         const char *nonce, long long timestamp);

/* ======================================================================
 * HTTP
 *
 * Every request runs to its end on the calling thread and returns the reply
 * body as a new text, freed by the caller, or null when the request failed
 * or the reply had no body bytes. These environment variables are read at
 * every libcurl request: CURLOPT_PROXYAUTH, CURLOPT_SSL_VERIFYPEER,
 * CURLOPT_CAINFO, CURLOPT_FOLLOWLOCATION, CURLOPT_FAILONERROR,
 * CURLOPT_TIMEOUT, CURLOPT_CONNECTTIMEOUT, CURLOPT_MAXFILESIZE (numbers take
 * effect only when they are whole decimal numbers; timeouts in whole
 * seconds, by default 300 for the whole request and 30 to connect, 0 for
 * libcurl's own: none for the request, 300 to connect). The user agent is "kelvorin-agent/1.0.1". A null url gives null.
 *
 * Every libcurl request is safe by default:
 * - only http:// and https:// URLs, for the request and its redirects;
 * - redirects, when CURLOPT_FOLLOWLOCATION asks for them, are limited to 30,
 *   never lead from https to http, and lead to another origin (scheme, host
 *   or port) only for a request without a header line of the caller's and
 *   without a body; a redirect not followed is the reply;
 * - a method or header line holding CR or LF is refused, nothing is sent;
 * - a reply body larger than CURLOPT_MAXFILESIZE bytes (default 1 GiB; 0
 *   means no limit) fails its request, as does one that does not fit in
 *   memory.
 * ====================================================================== */

/* Progress report: direction 1 while sending (done of total bytes), 0 while
 * receiving (done == total == bytes received so far). */
typedef void (*ProgressCallback)(void *progress_data, int direction, size_t done, size_t total);

/* GET url, or url "?" query when query is not null; custom_header, when not
 * null, is one extra header line ("Name: value"). Returns the reply body. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_get(const char *url, const char *query,
                                                     const char *custom_header);

/* POST body (a text) to url, with one optional extra header line. Returns
 * the reply body.
 * Null body gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_post(const char *url, const char *body,
                                                      const char *custom_header);

/* POST the content of a file; file_size 0 means the file's own size.
 * Exactly file_size bytes are sent. The one header line is custom_header,
 * or "Content-Type: image/jpeg;" when null. Returns the reply body.
 * Null filename gives null; so does a file that cannot be read, and one
 * that ends sooner fails the request. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_post_file(const char *url, const char *filename,
                                                           size_t file_size,
                                                           const char *custom_header);

/* Upload data_len bytes from memory (read in place, never changed) with
 * http_method (null: POST) and one header line as for
 * oauth_curl_post_file(); progress (may be null) is called with
 * progress_data in both directions. Returns the reply body.
 * Null data with data_len > 0 gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_send_data_with_callback(
    const char *url, const char *data, size_t data_len, const char *custom_header,
    ProgressCallback progress, void *progress_data, const char *http_method);

/* oauth_curl_send_data_with_callback() without progress, as POST. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_post_data(const char *url, const char *data,
                                                           size_t data_len,
                                                           const char *custom_header);

/* oauth_curl_send_data_with_callback() without progress. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_send_data(const char *url, const char *data,
                                                           size_t data_len,
                                                           const char *custom_header,
                                                           const char *http_method);

/* oauth_curl_send_data_with_callback() as POST. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_curl_post_data_with_callback(
    const char *url, const char *data, size_t data_len, const char *custom_header,
    ProgressCallback progress, void *progress_data);

/* Quotes text for a shell word: every ' is followed by \'' so that the text
 * can stand between single quotes. Returns a new text, freed by the caller.
 * Null gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_escape_shell(const char *text);

/* Runs command through /bin/sh. Returns its standard output as a new text,
 * freed by the caller ("" when it printed nothing).
 * Null command gives null; so does a command that cannot be started. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_exec_shell(const char *command);

/* POST through the command template in OAUTH_HTTP_CMD, or through curl
 * when it is unset: "%p" takes the body, "%u" the URL. Returns the command's
 * output as a new text, freed by the caller.
 * Built-in: curl runs without a shell and without ~/.curlrc or URL globbing;
 * URL and body reach it on pipes, never as arguments, so neither can become
 * an option, a file to read or a secret in the process list. It speaks only
 * http and https (--proto, --proto-redir): a URL of another scheme is null
 * before anything runs. CURLOPT_TIMEOUT and CURLOPT_CONNECTTIMEOUT apply,
 * with the libcurl transport's defaults (300 and 30 seconds); a failed
 * transfer (non-zero exit) is null.
 * Own template: the shell never sees a value as code, because each marker
 * becomes a quoted reference to a variable that holds the value, never the
 * value itself. A marker may stand only in an argument of a command whose
 * name is a literal word; command names, assignments and redirection files
 * hold no marker and no expansion; a wrapper that runs its arguments as a
 * command (env, timeout, nice, nohup, setsid, stdbuf, command, exec, xargs,
 * sudo, doas, chroot, time, sh -c, ...) puts the word where its command
 * stands under the same rule; sh FILE ARGS takes ARGS as arguments; $(...)
 * may hold no marker. Anything else that could read a value as code or a
 * name (eval, ., trap, read, export of a value, a shell reading standard
 * input, here-documents, comments, backticks, ${...}) is refused. Its exit
 * status is not looked at; past CURLOPT_TIMEOUT (default 300 seconds, 0 for
 * none) it is ended and gives null.
 * Null also for a null argument, a URL that does not begin with a letter, a
 * refused template or one without its markers (a message goes to standard
 * error), and a command that cannot be started. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_exec_post(const char *url, const char *body);

/* GET through OAUTH_HTTP_GET_CMD, or through curl when it is unset: "%u"
 * takes url, or url "?" query. Returns the command's output, with the
 * guarantees and the null results of oauth_exec_post().
 * Null url gives null. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_exec_get(const char *url, const char *query);

/* Transport front: each calls the libcurl function of the same shape and
 * returns its reply body, freed by the caller. */
KELVORIN_API KELVORIN_NODISCARD char *oauth_http_get(const char *url, const char *query);
KELVORIN_API KELVORIN_NODISCARD char *oauth_http_get2(const char *url, const char *query,
                                                      const char *custom_header);
KELVORIN_API KELVORIN_NODISCARD char *oauth_http_post(const char *url, const char *body);
KELVORIN_API KELVORIN_NODISCARD char *oauth_http_post2(const char *url, const char *body,
                                                       const char *custom_header);
KELVORIN_API KELVORIN_NODISCARD char *oauth_post_file(const char *url, const char *filename,
                                                      size_t file_size, const char *custom_header);
KELVORIN_API KELVORIN_NODISCARD char *oauth_post_data(const char *url, const char *data,
                                                      size_t data_len, const char *custom_header);
KELVORIN_API KELVORIN_NODISCARD char *oauth_send_data(const char *url, const char *data,
                                                      size_t data_len, const char *custom_header,
                                                      const char *http_method);
KELVORIN_API KELVORIN_NODISCARD char *oauth_post_data_with_callback(
    const char *url, const char *data, size_t data_len, const char *custom_header,
    ProgressCallback progress, void *progress_data);

/* ======================================================================
 * HTTP request with status, headers and body
 * ====================================================================== */

/* The outcome of oauth_http_request(). Release the members with
 * oauth_response_free(). */
typedef struct OAuthResponse {
  long status;     /* HTTP status of the final reply; 0 when none came */
  char *headers;   /* the final reply's header block as received */
  char *body;      /* NUL-terminated; "" for an empty body */
  size_t body_len; /* bytes in body, the NUL not counted */
  char *error;     /* null when a reply came, whatever its status; else what failed */
} OAuthResponse;

/* Sends one request through libcurl, as the other libcurl functions do (the
 * same environment variables and safe defaults). http_method is any method
 * word (null: GET, or POST when body is given); header_lines a
 * null-terminated list of "Name: value" lines sent exactly as given, or
 * null; body the body_len bytes to send (they may hold NUL), or null for no
 * body ("" with body_len 0 sends an empty one). libcurl adds no
 * Content-Type and no "Expect: 100-continue" of its own.
 * Returns 0 when a reply came, whatever its status (204 and 404 included):
 * *response then holds status, headers and body, error null. Returns -1
 * otherwise: response->error is a new text naming what failed in plain
 * words ("connection refused", "timed out", "TLS certificate not trusted",
 * "reply larger than the limit", "header line holds a line break", ...),
 * status the status of a reply that came but failed the request (else 0),
 * headers and body null. Never a secret nor the URL in error. A null
 * response gives -1 and nothing is sent. */
KELVORIN_API int oauth_http_request(const char *http_method, const char *url,
                                    const char *const *header_lines, const char *body,
                                    size_t body_len, OAuthResponse *response);

/* Frees the members of *response and zeroes it; null is a no-op. */
KELVORIN_API void oauth_response_free(OAuthResponse *response);

/* ======================================================================
 * Send a signed request in one call
 *
 * oauth_send() signs a request (the Authorization header, the query or a
 * form body), sends it through libcurl and fills an OAuthResponse, with
 * its options per request. Each redirect it follows and each retry is
 * signed afresh for its own URL and method (a new nonce and timestamp), so
 * a service never sees one nonce twice from one call.
 * ====================================================================== */

/* Who signs. */
typedef struct OAuthCredentials {
  int method;                  /* SignMethod */
  const char *consumer_key;
  const char *consumer_secret; /* RSA methods: the PEM private key; null: "" */
  const char *token;           /* null: none */
  const char *token_secret;    /* null: none */
  const char *realm;           /* null: none (header placement only; not signed) */
} OAuthCredentials;

/* Where the protocol parameters and the signature go (RFC 5849, 3.5). */
enum { OAUTH_IN_HEADER = 0, OAUTH_IN_QUERY = 1, OAUTH_IN_BODY = 2 };

/* Takes len bytes of the reply body (len > 0); returning less than len
 * stops the transfer. */
typedef size_t (*OAuthSink)(void *user, const char *data, size_t len);
/* Reports the bytes received and sent so far (totals 0 while unknown);
 * returning non-zero stops the transfer. */
typedef int (*OAuthProgress)(void *user, long long down_total, long long down_now,
                             long long up_total, long long up_now);

/* The options of one oauth_send() call. Zero (or a null pointer) in any
 * field means: the CURLOPT_* environment variable named there, else the
 * default. Set size to sizeof(OAuthRequestOptions): the library reads only
 * the fields that fit in size bytes, so a program built against an older
 * header keeps working when fields are added at the end. */
typedef struct OAuthRequestOptions {
  size_t size;              /* sizeof(OAuthRequestOptions) as the caller compiled it; 0: all
                               defaults */
  int placement;            /* OAUTH_IN_*: header (default), query, or form body */
  int omit_body_hash;       /* 1: no oauth_body_hash on a non-form body */
  long timeout_ms;          /* whole call, redirects and retries included; 0: the
                               environment's CURLOPT_TIMEOUT (seconds; 0 there: none), else
                               300 s */
  long connect_timeout_ms;  /* 0: CURLOPT_CONNECTTIMEOUT from the environment, else 30 s */
  int follow_redirects;     /* 0: as the environment's CURLOPT_FOLLOWLOCATION (up to 30 hops;
                               off when it is unset); n > 0: follow up to n hops; -1: never */
  const char *ca_file;      /* null: the environment's CURLOPT_CAINFO, else the system store */
  const char *ca_path;      /* a directory of CA certificates; null: the system store */
  int insecure;             /* 1: no peer or host name check (explicit, never from a
                               default); 0: CURLOPT_SSL_VERIFYPEER from the environment */
  long long max_reply_bytes;/* 0: CURLOPT_MAXFILESIZE from the environment, else 1 GiB; -1:
                               none */
  int retries;              /* extra attempts after 429/503 (Retry-After honoured, at most 60 s
                               each) or a connection that failed before the request was sent */
  const char *body_file;    /* send this regular file as the body, streamed (not with body) */
  OAuthSink sink;           /* stream the reply body here; response->body is then null */
  void *sink_user;
  OAuthProgress progress;
  void *progress_user;
  const char *user_agent;   /* null: "kelvorin-agent/1.0.1" */
} OAuthRequestOptions;

/* Signs (credentials null: unsigned), sends and fills *response as
 * oauth_http_request() does (release it with oauth_response_free()).
 * http_method: any method word (null: GET, or POST with a body).
 * header_lines: null-terminated "Name: value" lines sent as given, or null
 * (an Authorization line beside a signature in the header is refused).
 * content_type: sent as the Content-Type line (then not also in
 * header_lines); "application/x-www-form-urlencoded" makes the body a form,
 * whose fields are signed. body, body_len: the body (it may hold NUL), or
 * null for none.
 * Placement (options->placement): OAUTH_IN_HEADER puts what
 * oauth_sign_header() makes in an Authorization line, and sends the URL
 * and the body as written; OAUTH_IN_QUERY puts the protocol parameters
 * (and oauth_body_hash for a non-form body) in the query, which then goes
 * out as oauth_sign_url2() writes it (sorted, encoded); OAUTH_IN_BODY puts
 * them in a form body (content_type null or the form type; a hop without a
 * body, such as a GET, carries them in the query). oauth_* parameters of
 * the URL's query and of a form body are signed and sent in that place
 * instead. Every redirect followed and every retry is
 * signed afresh for its own URL and method; a redirect that turns a POST
 * into a GET (RFC 9110, 15.4) drops the body and is signed as a GET; a
 * redirect to another origin is followed only without caller header lines
 * and body, and is then sent unsigned (credentials never reach another
 * host).
 * Returns 0 when a reply came, whatever its status; else the libcurl error
 * code of the failure (CURLE_COULDNT_RESOLVE_HOST 6, CURLE_COULDNT_CONNECT
 * 7, CURLE_HTTP_RETURNED_ERROR 22 with CURLOPT_FAILONERROR, CURLE_WRITE_ERROR
 * 23 when the sink refused, CURLE_READ_ERROR 26 when the body file could
 * not be read, CURLE_OPERATION_TIMEDOUT 28, CURLE_SSL_CONNECT_ERROR 35,
 * CURLE_ABORTED_BY_CALLBACK 42 when progress said stop,
 * CURLE_TOO_MANY_REDIRECTS 47, CURLE_PEER_FAILED_VERIFICATION 60,
 * CURLE_FILESIZE_EXCEEDED 63, ...), or -1 for a request refused before
 * anything was sent (a null url or response, a bad argument, a line break
 * in a header line, a body file that cannot be read, a key that cannot
 * sign). response->error then says why in plain words, never a secret or
 * the URL (a null response gives -1 alone). */
KELVORIN_API int oauth_send(const OAuthCredentials *credentials, const char *http_method,
                            const char *url, const char *const *header_lines,
                            const char *content_type, const char *body, size_t body_len,
                            const OAuthRequestOptions *options, OAuthResponse *response);

/* ======================================================================
 * Many signed requests at once
 * ====================================================================== */

/* One request of oauth_send_many(), as the arguments of oauth_send():
 * http_method null means GET, or POST when body is given; header_lines a
 * null-terminated list of "Name: value" lines, or null; content_type, when
 * given, the Content-Type line; body the body_len bytes to send, or null
 * for none. */
typedef struct OAuthRequest {
  const char *http_method;
  const char *url;
  const char *const *header_lines;
  const char *content_type;
  const char *body;
  size_t body_len;
} OAuthRequest;

/* Signs and sends count requests at once on the calling thread, through
 * one libcurl multi handle made for the call: HTTP/2 streams on one
 * connection where an https server offers HTTP/2, otherwise up to
 * max_parallel connections per host (max_parallel <= 0: 16), reused for
 * the requests that follow; never more than max_parallel requests in
 * flight. Each request is signed (credentials null: sent unsigned) just
 * before its transfer starts, so a long batch sends no stale timestamp,
 * and every redirect followed and every retry is signed afresh, as
 * oauth_send() does. options apply to every request as to oauth_send();
 * options with a sink, a progress callback or a body_file are refused:
 * every result is then -1.
 * results[i] is what oauth_send() would return for requests[i] (0 when a
 * reply came, whatever its status; the libcurl error code of a failed
 * transfer; -1 for a request refused before anything was sent) and
 * responses[i] its response, released with oauth_response_free(); one
 * request failing never stops the others.
 * Returns the number of requests that got a reply. Null requests with a
 * count, null responses or null results give 0 and nothing is sent.
 * The connections, TLS sessions and DNS results of the call are released
 * when it returns. */
KELVORIN_API size_t oauth_send_many(const OAuthCredentials *credentials,
                                    const OAuthRequest *requests, size_t count,
                                    const OAuthRequestOptions *options, int max_parallel,
                                    OAuthResponse *responses, int *results);

/* ======================================================================
 * One-call signing and token replies
 * ====================================================================== */

/* Signs a request for the Authorization header and returns the header's
 * value: 'OAuth realm="REALM", ' (when realm is not null; the realm is not
 * signed), then every oauth_* parameter as name="value", percent-encoded
 * and joined by ", ", oauth_signature last.
 * http_method: the request method ("GET", "put", ...; upper-cased for the
 * signature); null means "POST" with a body and "GET" without one.
 * url: the URL as it is sent, "scheme://" at its start; its query is
 * signed and stays in the URL, names and values read apart as
 * oauth_sign_url2() reads them ('+' a space). oauth_* parameters in the query (oauth_callback,
 * oauth_verifier, fixed oauth_nonce and oauth_timestamp, ...) are signed
 * and moved into the header: send the URL without them. Copies of the
 * parameters this call sets (oauth_consumer_key, oauth_token when token is
 * given, oauth_signature_method, oauth_body_hash, oauth_signature) are
 * dropped.
 * body, body_len: the body as sent (it may hold NUL bytes), or null for
 * none. With content_type "application/x-www-form-urlencoded" (any case,
 * with or without parameters) its fields are signed, read as a query is;
 * any other body, content_type null included, is covered by oauth_body_hash
 * with the digest of the method's hash: SHA-1 for the SHA-1 methods,
 * SHA-256 and SHA-512 for theirs, none for PLAINTEXT (as
 * oauth_body_hash_data2() makes it).
 * method, consumer_key, consumer_secret, token, token_secret: as for
 * oauth_sign_url2() (token null: none).
 * Returns a new text; null when url or consumer_key is null, url does not
 * begin with "scheme://", method is not a SignMethod, http_method is not a
 * token, realm holds '"', '\\' or a control character, a name or value
 * decodes to a NUL byte ("%00"), a form body holds a NUL byte, or no
 * signature could be made (an unreadable RSA key). The value can hold the
 * secrets (PLAINTEXT): wipe it after use. */
KELVORIN_API char *oauth_sign_header(const char *http_method, const char *url,
                                     const char *content_type, const char *body, size_t body_len,
                                     int method, const char *realm, const char *consumer_key,
                                     const char *consumer_secret, const char *token,
                                     const char *token_secret);

/* The value of the first parameter called name in a form-encoded text, such
 * as a token reply ("oauth_token=a%2Bb&oauth_token_secret=c&..."): names
 * and values are decoded ("%XX" a byte, '+' a space) and compared decoded;
 * line breaks at the end of text are ignored. A URL ("scheme://...") is
 * read from its query, up to a '#' (the callback a service redirects to
 * with oauth_token and oauth_verifier), and a leading '?' is skipped.
 * Returns a new text, "" for a parameter without a value ("name" or
 * "name="); null when text or name is null, name is empty, no parameter has
 * that name, or the value decodes to a NUL byte. */
KELVORIN_API char *oauth_param_value(const char *text, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KELVORIN_H */
