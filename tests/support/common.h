// SPDX-License-Identifier: MIT
// Helpers every test file may use: owning the texts the library returns, and
// big inputs that shrink under valgrind. Test code only.
#ifndef KELVORIN_TESTS_COMMON_H
#define KELVORIN_TESTS_COMMON_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kelvorin.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KELVORIN_ON_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define KELVORIN_ON_VALGRIND false
#endif

namespace test_support {

// Takes over a text returned by the library and frees it; "<null>" for null,
// so that a null result never passes for an empty one.
inline std::string take(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  std::free(text);
  return copy;
}

// Owns a text returned by the library, for tests that look at it in place.
struct FreeText {
  void operator()(char *text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Under valgrind the big inputs shrink: the paths walked stay the same, the
// instrumented run stays within its budget.
inline size_t scaled(size_t full, size_t under_valgrind) {
  return KELVORIN_ON_VALGRIND ? under_valgrind : full;
}

// A parameter array owned by the test, released on every path.
struct Array {
  int count = 0;
  char **params = nullptr;
  Array() = default;
  explicit Array(const std::vector<std::string> &elements) {
    for (const std::string &e : elements) add(e);
  }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  ~Array() { oauth_free_array(&count, &params); }
  void add(const std::string &text) { oauth_add_param_to_array(&count, &params, text.c_str()); }
  std::vector<std::string> texts() const {
    return std::vector<std::string>(params, params + count);
  }
  // The name of element i (the text before its first '=').
  std::string name(int i) const {
    std::string e = params[i];
    return e.substr(0, e.find('='));
  }
};

}  // namespace test_support

#endif
