// SPDX-License-Identifier: MIT
//
// Messages, wiping, the growing text and file reading for the kelvorin
// command.
#include "cli.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

int fail(int status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fputs("kelvorin: ", stderr);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  return status;
}

void wipe_free(char *text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
}

void wipe_free_array(int count, char **params) {
  for (int i = 0; i < count; ++i) wipe_free(params[i]);
  std::free(params);
}

void text_append(Text *t, const char *s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    size_t cap = (t->len + n + 1) * 2;
    char *grown = static_cast<char *>(std::malloc(cap));
    if (grown == nullptr) {
      std::fputs("Out of memory.", stderr);
      std::exit(1);
    }
    if (t->data != nullptr) {
      std::memcpy(grown, t->data, t->len);
      // The old block may hold a secret (a key file): wipe before release.
      OPENSSL_cleanse(t->data, t->cap);
      std::free(t->data);
    }
    t->data = grown;
    t->cap = cap;
  }
  std::memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}

void text_add(Text *t, const char *s) { text_append(t, s, std::strlen(s)); }

void text_release(Text *t) {
  if (t->data != nullptr) {
    OPENSSL_cleanse(t->data, t->cap);
    std::free(t->data);
  }
  *t = Text{nullptr, 0, 0};
}

bool read_file(const char *path, Text *out) {
  bool is_stdin = std::strcmp(path, "-") == 0;
  FILE *f = is_stdin ? stdin : std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Unbuffered: no copy of a secret stays behind in a stdio buffer.
  if (!is_stdin) std::setvbuf(f, nullptr, _IONBF, 0);
  text_append(out, "", 0);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text_append(out, buf, n);
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  OPENSSL_cleanse(buf, sizeof buf);
  if (!is_stdin) std::fclose(f);
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

void strip_line_break(Text *t) {
  if (t->len > 0 && t->data[t->len - 1] == '\n') t->data[--t->len] = '\0';
  if (t->len > 0 && t->data[t->len - 1] == '\r') t->data[--t->len] = '\0';
}

}  // namespace cli
