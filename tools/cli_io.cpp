// SPDX-License-Identifier: MIT
//
// Messages, wiping arrays and file reading for the kelvorin command.
#include "cli.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {
// Only fail_request() looks at this; fail() prints whatever it holds, so -s cannot hide an error
// reported through fail().
bool quiet = false;

void vreport(const char *format, va_list ap) {
  std::fputs("kelvorin: ", stderr);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
}
}  // namespace

int fail(int status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(format, ap);
  va_end(ap);
  return status;
}

int fail_request(int status, const char *format, ...) {
  if (quiet) return status;
  va_list ap;
  va_start(ap, format);
  vreport(format, ap);
  va_end(ap);
  return status;
}

void set_quiet(bool value) { quiet = value; }

void wipe_free_array(int count, char **params) {
  for (int i = 0; i < count; ++i) wipe_and_free(params[i]);
  std::free(params);
}

// On failure out keeps what was read before the error, and releasing it is left to the caller. "-"
// reads standard input, which stays open.
bool read_file(const char *path, TextBuilder *out) {
  bool is_stdin = std::strcmp(path, "-") == 0;
  FILE *f = is_stdin ? stdin : std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Unbuffered: no copy of a secret stays behind in a stdio buffer.
  if (!is_stdin) std::setvbuf(f, nullptr, _IONBF, 0);
  text_append(out, "", 0);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text_append(out, buf, n);
  // Taken before the wipe and fclose(), which may change errno; EIO stands in when the stream has
  // an error but errno is 0.
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  OPENSSL_cleanse(buf, sizeof buf);
  if (!is_stdin) std::fclose(f);
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

// Removes one line break at most: "abc\r\n" becomes "abc", "abc\n\n" becomes "abc\n". A final '\r'
// without '\n' goes too.
void strip_line_break(TextBuilder *t) {
  if (t->length > 0 && t->text[t->length - 1] == '\n') t->text[--t->length] = '\0';
  if (t->length > 0 && t->text[t->length - 1] == '\r') t->text[--t->length] = '\0';
}

}  // namespace cli
