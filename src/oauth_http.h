/* SPDX-License-Identifier: MIT */
/* Private to the HTTP unit: the records libcurl's callbacks work on and the
 * callbacks themselves, declared here so the tests can drive them directly. */
#ifndef KELVORIN_OAUTH_HTTP_H
#define KELVORIN_OAUTH_HTTP_H

#include <stddef.h>

#include "kelvorin.h"

/* The reply of a transfer, owned: data is the heap block of the bytes
 * received (null until the first chunk, then always followed by a NUL) and
 * size their count. The block passes to the caller or is released. */
struct ReplyBuffer {
  char *data;
  size_t size;
  ProgressCallback progress;
  void *progress_data;
  /* The block grows ahead of the bytes (capacity counts it) with an
   * allocation that may fail; limit, when not 0, is the most bytes taken.
   * A chunk past the limit or without memory is refused and failure says
   * which: the transfer then fails, not the process. */
  size_t capacity;
  size_t limit;
  int failure;
};

/* ReplyBuffer.failure */
enum { kReplyComplete = 0, kReplyTooLarge = 1, kReplyOutOfMemory = 2 };

/* The body of an upload, borrowed: data is the next byte to send inside the
 * caller's memory (never written or freed), size the bytes left and total
 * the whole length. */
struct UploadCursor {
  const char *data;
  size_t size;
  size_t total;
  ProgressCallback progress;
  void *progress_data;
};

/* libcurl CURLOPT_WRITEFUNCTION: appends the chunk to the ReplyBuffer;
 * returns less than the chunk (failing the transfer) when the limit or the
 * memory does not allow it. */
size_t WriteMemoryCallback(void *ptr, size_t size, size_t nmemb, void *user);
/* As WriteMemoryCallback, then reports (progress_data, 0, size, size). */
size_t WriteMemoryCallbackAndCall(void *ptr, size_t size, size_t nmemb, void *user);
/* libcurl CURLOPT_READFUNCTION: hands out up to size * nmemb bytes of the
 * UploadCursor. */
size_t ReadMemoryCallback(void *ptr, size_t size, size_t nmemb, void *user);
/* As ReadMemoryCallback, then reports (progress_data, 1, total - size, total),
 * also when nothing is left. */
size_t ReadMemoryCallbackAndCall(void *ptr, size_t size, size_t nmemb, void *user);

#endif
