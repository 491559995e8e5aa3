// SPDX-License-Identifier: MIT
// Constant-time comparison: oauth_time_independent_equals{,_n} and their
// historically misspelled twins.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "kelvorin.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

struct CompareCase {
  const char *a;
  const char *b;
  size_t a_len;
  size_t b_len;
  int equal;
};

// Null pointers, empty strings, cyclic reads of b and NUL bytes.
static const CompareCase kCases[] = {
    {nullptr, nullptr, 0, 0, 1},
    {nullptr, nullptr, 5, 9, 1},
    {nullptr, "abc", 0, 3, 0},
    {"abc", nullptr, 3, 0, 0},
    {"", "", 0, 0, 1},
    {"abc", "", 3, 0, 0},
    {"", "abc", 0, 3, 0},
    {"abc", "abc", 3, 3, 1},
    {"abc", "abd", 3, 3, 0},
    {"xbc", "abc", 3, 3, 0},
    {"abc", "abcabc", 3, 6, 0},
    {"abcabc", "abc", 6, 3, 0},
    {"ab", "abc", 2, 3, 0},
    {"a\0b", "a\0c", 3, 3, 0},
    {"a\0b", "a\0b", 3, 3, 1},
    // Differences inside and after the first eight-byte word.
    {"0123456789abcdefX", "0123456789abcdefY", 17, 17, 0},
    {"0123X56789abcdefZ", "0123456789abcdefZ", 17, 17, 0},
    {"0123456789abcdefZ", "0123456789abcdefZ", 17, 17, 1},
    {"0123456701234567012", "01234567", 19, 8, 0},
    // Lengths that agree in their low 32 bits only: b is read no further
    // than a_len, so short buffers stand for huge lengths.
    {"abc", "abc", 3, (size_t{1} << 32) + 3, 0},
    {"abc", "abc", 3, (size_t{1} << 31) + 3, 0},
};

TEST(Compare, ExplicitLengths) {
  for (const CompareCase &c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null")
                                      << " " << c.a_len << " " << c.b_len);
    EXPECT_EQ(oauth_time_independent_equals_n(c.a, c.b, c.a_len, c.b_len), c.equal);
    EXPECT_EQ(oauth_time_indepenent_equals_n(c.a, c.b, c.a_len, c.b_len), c.equal);
  }
}

TEST(Compare, Texts) {
  for (const CompareCase &c : kCases) {
    if (c.a_len != (c.a ? strlen(c.a) : 0) || c.b_len != (c.b ? strlen(c.b) : 0)) continue;
    SCOPED_TRACE(::testing::Message() << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null"));
    EXPECT_EQ(oauth_time_independent_equals(c.a, c.b), c.equal);
    EXPECT_EQ(oauth_time_indepenent_equals(c.a, c.b), c.equal);
  }
  EXPECT_EQ(oauth_time_independent_equals("a\0b", "a\0c"), 1) << "texts end at NUL";
}

// Positions past 2^31 must neither wrap nor overflow. Untouched anonymous
// pages read as zeros without taking memory; one page per buffer is written.
TEST(Compare, LengthsBeyond2To31) {
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "too slow under valgrind";
  const size_t length = (size_t{1} << 31) + 4096 + 3;
  void *a = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void *b = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (a == MAP_FAILED || b == MAP_FAILED) GTEST_SKIP() << "no address space";
  char *pa = static_cast<char *>(a);
  char *pb = static_cast<char *>(b);
  EXPECT_EQ(oauth_time_independent_equals_n(pa, pb, length, length), 1);
  pb[length - 1] = 1;  // only a position beyond 2^31 differs
  EXPECT_EQ(oauth_time_independent_equals_n(pa, pb, length, length), 0);
  munmap(a, length);
  munmap(b, length);
}

}  // namespace
