/* What the units of the library share beyond the public header. */
#ifndef KELVORIN_OAUTH_H
#define KELVORIN_OAUTH_H

#include <stddef.h>

#include "kelvorin.h"

/* Percent-encoding building blocks, so that callers assembling a larger text
 * (base string, signing key, serialised parameters) can size it exactly once
 * and escape straight into it instead of going through oauth_url_escape()
 * and a temporary copy. */

/* Length of the percent-encoded form of the first length bytes of text. */
size_t url_escaped_length(const char *text, size_t length);

/* Writes the percent-encoded form of the first length bytes of text to out,
 * which has room for url_escaped_length(text, length) bytes, and returns the
 * end of what it wrote. Writes no NUL. */
char *url_escape_to(char *out, const char *text, size_t length);

#endif
