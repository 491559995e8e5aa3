/* SPDX-License-Identifier: MIT */
/* What the units of the library share beyond the public header. */
#ifndef KELVORIN_OAUTH_H
#define KELVORIN_OAUTH_H

#include <stddef.h>

#include "kelvorin.h"

/* Percent-encoding building blocks, so that callers assembling a larger text
 * (base string, signing key, serialized parameters) can size it exactly once
 * and escape straight into it instead of going through oauth_url_escape()
 * and a temporary copy. */

/* Length of the percent-encoded form of the first length bytes of text. */
size_t url_escaped_length(const char *text, size_t length);

/* Writes the percent-encoded form of the first length bytes of text to out,
 * which has room for url_escaped_length(text, length) bytes, and returns the
 * end of what it wrote. Writes no NUL. */
char *url_escape_to(char *out, const char *text, size_t length);

/* Writes the Base64 form of the length bytes at data to out, which has room
 * for 4 * ceil(length / 3) + 1 bytes, with a NUL after it, and returns the
 * position of that NUL. oauth_encode_base64() is this into a new block. */
char *encode_base64_to(char *out, const unsigned char *data, size_t length);

/* Signature base strings for the verifier: the same stages the signing
 * functions run, on an array whose element 0 is the request's base URL as
 * received (scheme, authority and path, no query or fragment) and whose
 * other elements are the decoded parameters, oauth_signature left out.
 * Sorts elements 1.. in place and leaves element 0 as it was. Returns a new
 * text (RFC 5849, 3.4.1.1) that the caller wipes and frees. */
char *request_base_string(const char *http_method, int param_count,
                          char **params);

#endif
