/* SPDX-License-Identifier: MIT */
/* Random bytes for nonces, drawn from libcrypto's RAND_bytes() through a
 * per-thread buffer. Internal to the library. */
#ifndef KELVORIN_NONCE_H
#define KELVORIN_NONCE_H

#include <stddef.h>

/* The length of every nonce. */
constexpr size_t kNonceLength = 24;

/* Writes a nonce of kNonceLength letters and digits (A-Z a-z 0-9, each
 * equally likely) to out, which has room for kNonceLength bytes, writes no
 * NUL, and returns kNonceLength. When the random source fails, writes
 * "Random source failed." to standard error and ends the process with
 * status 1. */
size_t nonce_fill(char *out);

/* For tests: with buffered false, this thread releases its buffer and draws
 * every nonce straight from RAND_bytes(), as it does where the kernel
 * refuses to mark the buffer's page; with buffered true it goes back to a
 * buffer. Returns whether this thread now draws through a buffer. */
bool nonce_use_buffer_for_testing(bool buffered);

/* For tests: the number of nonce buffers mapped in this process now. */
long nonce_live_buffers_for_testing(void);

#endif
