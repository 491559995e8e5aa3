/* SPDX-License-Identifier: MIT */
/* Fail-stop allocators: a non-zero request either succeeds or ends the
 * process with "Out of memory." and status 1. Internal to the library. */
#ifndef KELVORIN_XMALLOC_H
#define KELVORIN_XMALLOC_H

#include <stddef.h>

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *text);

#endif
