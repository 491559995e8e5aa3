/* SPDX-License-Identifier: MIT */
/* The verifier's parsers, shared with the tests: the Authorization header
 * and the query or form body of an incoming request. */
#ifndef KELVORIN_VERIFY_H
#define KELVORIN_VERIFY_H

#include <stddef.h>

#include "kelvorin.h"

/* The collectors below append to an array (count and block, as the
 * parameter array functions take them). They are the verifier's own
 * collectors, shown as decoded texts. */

/* Appends each parameter of an "OAuth" Authorization header value
 * (RFC 5849, 3.5.1) to the array as a decoded "name=value" text, realm left
 * out. A header of another scheme adds nothing. Returns 0, or
 * OAUTH_MALFORMED for an unparsable header or bad percent-encoding. */
int collect_header_parameters(const char *authorization, int *param_count, char ***params);

/* Appends each parameter of a query or form body of length bytes ('+' is a
 * space, RFC 5849, 3.4.1.3.1) to the array as a decoded "name=value" text,
 * a bare name as it stands. Returns 0, or OAUTH_MALFORMED for bad
 * percent-encoding or a decoded NUL byte. */
int collect_form_parameters(const char *text, size_t length, int *param_count, char ***params);

#endif
