// SPDX-License-Identifier: MIT
// The growing text and the secret wipe (see text.h).
#include "text.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "xmalloc.h"

void wipe_and_free(char *secret) {
  if (secret == nullptr) return;
  // The length comes from strlen, so the wipe stops at the first NUL and must run before the free.
  OPENSSL_cleanse(secret, std::strlen(secret));
  std::free(secret);
}

// bytes must not point into out->text, since growing frees that block before bytes is read.
void text_append(TextBuilder *out, const char *bytes, size_t count) {
  const size_t wanted = out->length + count + 1;
  if (wanted > out->capacity) {
    // Doubling from 64: length 60 plus count 10 wants 71 with the NUL, giving 128.
    size_t capacity = out->capacity != 0 ? out->capacity : 64;
    while (capacity < wanted) capacity *= 2;
    // realloc could move the text and free the old block unwiped.
    char *grown = static_cast<char *>(xmalloc(capacity));
    if (out->text != nullptr) {
      std::memcpy(grown, out->text, out->length);
      OPENSSL_cleanse(out->text, out->capacity);
      std::free(out->text);
    }
    out->text = grown;
    out->capacity = capacity;
  }
  // With count 0, bytes may be null.
  if (count != 0) std::memcpy(out->text + out->length, bytes, count);
  out->length += count;
  out->text[out->length] = '\0';
}

void text_append_cstr(TextBuilder *out, const char *text) {
  text_append(out, text, std::strlen(text));
}

void text_release(TextBuilder *out) {
  if (out->text != nullptr) {
    OPENSSL_cleanse(out->text, out->capacity);
    std::free(out->text);
  }
  *out = TextBuilder{nullptr, 0, 0};
}
