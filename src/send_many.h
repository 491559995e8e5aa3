/* SPDX-License-Identifier: MIT */
/* Many signed requests at once (oauth_send_many(), declared in kelvorin.h),
 * private pieces the tests drive directly. */
#ifndef KELVORIN_SEND_MANY_H
#define KELVORIN_SEND_MANY_H

#include <stddef.h>

/* The lanes of a call: max_parallel, 16 when it is 0 or less, and never
 * more than there are requests (at least 1). */
int send_many_lanes(int max_parallel, size_t count);

/* The wait a Retry-After value asks for, in milliseconds: delta-seconds or
 * an HTTP-date (RFC 9110, 10.2.3), at most 60 s; a date in the past is 0.
 * now is the current time in seconds since the epoch. -1 for a value that
 * is neither (the caller's default wait then applies). */
long send_many_retry_after_ms(const char *value, long long now);

/* The value of the first header line called name (any case) in a reply's
 * header block, blanks around it dropped, copied into out (size bytes,
 * NUL-terminated, cut to fit); false when there is none. */
bool send_many_header_value(const char *headers, const char *name, char *out, size_t size);

#endif
