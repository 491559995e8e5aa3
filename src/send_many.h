/* SPDX-License-Identifier: MIT */
/* Many signed requests at once (oauth_send_many(), declared in kelvorin.h),
 * on the steps of the send unit (send.h). Private: what the tests drive
 * directly. */
#ifndef KELVORIN_SEND_MANY_H
#define KELVORIN_SEND_MANY_H

#include <stddef.h>

/* The lanes of a call (easy handles, transfers in flight at most):
 * max_parallel, 16 when it is 0 or less, and never more than there are
 * requests (at least 1). */
int send_many_lanes(int max_parallel, size_t count);

#endif
