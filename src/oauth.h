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

/* Splits a URL with query, or a form body, as oauth_split_post_paramters()
 * does; with drop_fragment the first '#' and all after it are left out
 * (RFC 3986, 3.5), as for a URL. *holds_nul (when not null) tells whether a
 * decoded element held a NUL byte, so that it was cut there. */
int split_parameters(const char *url, char ***params, short split_flags, bool drop_fragment,
                     bool *holds_nul);

/* Appends text, a block from the fail-stop allocators that the array takes
 * over, as the last element (what oauth_add_param_to_array() does with its
 * copy). */
void append_owned_element(int *param_count, char ***params, char *text);

/* The base string URI of RFC 5849, 3.4.1.2 for a base URL, as a new text
 * (write_base_string_uri() of the pipeline); null gives "". */
char *base_string_uri(const char *url);

#endif
