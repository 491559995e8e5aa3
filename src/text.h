// SPDX-License-Identifier: MIT
// Texts the library and the kelvorin command put together or hold: a growing
// text on the fail-stop allocators, and the one wipe for texts that may hold
// a secret. Private to the library and the kelvorin command.
#ifndef KELVORIN_TEXT_H
#define KELVORIN_TEXT_H

#include <stddef.h>

#include <memory>

#include "handles.h"

// Overwrites a NUL-terminated secret with a wipe the compiler keeps, then
// releases it. Null is a no-op.
void wipe_and_free(char *secret);

// Owns a text that may hold a secret (a signing key, a base string, a
// PLAINTEXT signature): wiped and freed on every exit.
using SecretText = std::unique_ptr<char, Release<wipe_and_free>>;

// A growing text: text is null until the first append and then always
// NUL-terminated; length counts the bytes before that NUL, capacity the
// block. Start it as {nullptr, 0, 0}.
struct TextBuilder {
  char *text;
  size_t length;
  size_t capacity;
};

// Appends count bytes. A block outgrown is wiped before it is released, so
// that a text holding a secret leaves no copy behind.
void text_append(TextBuilder *out, const char *bytes, size_t count);
// Appends a NUL-terminated text.
void text_append_cstr(TextBuilder *out, const char *text);
// Wipes the whole block (capacity bytes) and releases it; out is empty again.
void text_release(TextBuilder *out);

#endif
