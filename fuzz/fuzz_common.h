// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: a property check that aborts (so that
// libFuzzer records the input and the replay driver fails), and a way to cut
// one input into several texts. The reference the targets hold the library
// to is the tests' own (tests/support/reference.h).
#ifndef KELVORIN_FUZZ_COMMON_H
#define KELVORIN_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/reference.h"

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

namespace fuzz {

// The input as one text: everything up to the first NUL.
inline std::string text_of(const uint8_t *data, size_t size) {
  const void *nul = memchr(data, 0, size);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  return std::string(reinterpret_cast<const char *>(data), n);
}

// Cuts the input at every NUL byte into at most max_fields texts (the last
// one keeps whatever follows, with NULs dropped); missing fields are empty.
inline std::vector<std::string> fields_of(const uint8_t *data, size_t size, size_t max_fields) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (fields.size() < max_fields) fields.emplace_back();
      continue;
    }
    fields.back().push_back(static_cast<char>(data[i]));
  }
  while (fields.size() < max_fields) fields.emplace_back();
  return fields;
}

}  // namespace fuzz

#endif
