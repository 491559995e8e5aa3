// SPDX-License-Identifier: MIT
// The fail-stop allocators (see xmalloc.h): every block the library hands
// to a caller comes from them.
#include "xmalloc.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

[[noreturn]] void out_of_memory() {
  // One write(2) of exactly these 14 bytes: stdio could itself need memory.
  static constexpr char message[] = "Out of memory.";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  std::exit(1);
}

}  // namespace

void *xmalloc(size_t size) {
  void *block = std::malloc(size);
  if (block == nullptr && size != 0) out_of_memory();
  return block;
}

void *xcalloc(size_t count, size_t size) {
  void *block = std::calloc(count, size);
  if (block == nullptr && count != 0 && size != 0) out_of_memory();
  return block;
}

void *xrealloc(void *ptr, size_t size) {
  void *block = std::realloc(ptr, size);
  if (block == nullptr && size != 0) out_of_memory();
  return block;
}

char *xstrdup(const char *text) {
  size_t length = std::strlen(text);
  char *copy = static_cast<char *>(xmalloc(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}
