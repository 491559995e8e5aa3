// SPDX-License-Identifier: MIT
// The parameter comparator: on any three elements it is reflexive,
// antisymmetric and transitive, it calls two elements equal only when they
// are the same text, and sorting with it (qsort) agrees with sorting by
// (encoded name, bare name first, encoded value) computed independently.
#include <algorithm>

#include "fuzz_common.h"
#include "kelvorin.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

int cmp(const std::string &a, const std::string &b) {
  const char *pa = a.c_str();
  const char *pb = b.c_str();
  return sign(oauth_cmpstringp(&pa, &pb));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> e = fuzz::fields_of(data, size, 3);
  const std::string &a = e[0], &b = e[1], &c = e[2];

  for (const std::string *x : {&a, &b, &c}) FUZZ_CHECK(cmp(*x, *x) == 0);
  FUZZ_CHECK(cmp(a, b) == -cmp(b, a));
  FUZZ_CHECK(cmp(b, c) == -cmp(c, b));
  FUZZ_CHECK(cmp(a, c) == -cmp(c, a));
  FUZZ_CHECK((cmp(a, b) == 0) == (a == b));
  const std::string *t[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) {
        if (cmp(*t[i], *t[j]) <= 0 && cmp(*t[j], *t[k]) <= 0) FUZZ_CHECK(cmp(*t[i], *t[k]) <= 0);
      }

  // Sorting: the lines of the whole input, as the signing pipeline sorts
  // elements 1 onward.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' || data[i] == 0) {
      if (lines.size() >= 64) break;
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<const char *> slots;
  for (const std::string &l : lines) slots.push_back(l.c_str());
  qsort(slots.data(), slots.size(), sizeof(char *), oauth_cmpstringp);
  std::vector<std::string> expected = lines;
  std::sort(expected.begin(), expected.end(), [](const std::string &x, const std::string &y) {
    return reference::sorts_before(x, y);
  });
  for (size_t i = 0; i < slots.size(); ++i) FUZZ_CHECK(expected[i] == slots[i]);
  return 0;
}
