// SPDX-License-Identifier: MIT
// Fail-stop allocators: zero-byte requests pass through, exhaustion stops the
// process with the fixed message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xmalloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELVORIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORIN_TEST_ASAN 1
#endif
#endif

#ifdef KELVORIN_TEST_ASAN
// AddressSanitizer aborts on an impossible request unless told to answer it
// with null, which is what the fail-stop path reacts to. It then announces
// the failed request on a line of its own before our message.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#define OUT_OF_MEMORY_PATTERN "(^|\n)Out of memory\\.$"
#else
#define OUT_OF_MEMORY_PATTERN "^Out of memory\\.$"
#endif

namespace {

// A request no allocator can satisfy, yet small enough that sanitizers
// report failure instead of aborting on an impossible size.
constexpr size_t kHuge = size_t{1} << 46;

TEST(Xmalloc, ZeroByteRequestsNeverStop) {
  free(xmalloc(0));
  free(xcalloc(0, 16));
  free(xcalloc(16, 0));
  void *block = xmalloc(8);
  // realloc(ptr, 0) may free and return null: either way nothing is printed.
  free(xrealloc(block, 0));
}

TEST(Xmalloc, ReallocOfNullActsAsMalloc) {
  char *block = static_cast<char *>(xrealloc(nullptr, 32));
  ASSERT_NE(block, nullptr);
  memset(block, 'x', 32);
  free(block);
}

TEST(Xmalloc, CallocZeroFills) {
  unsigned char *block = static_cast<unsigned char *>(xcalloc(64, 4));
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(block[i], 0u);
  free(block);
}

TEST(Xmalloc, StrdupCopiesIntoNewBlock) {
  const char *empty = "";
  char *copy = xstrdup(empty);
  ASSERT_NE(copy, empty);
  EXPECT_STREQ(copy, "");
  free(copy);
  const char *text = "kelvorin";
  copy = xstrdup(text);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  free(copy);
}

using XmallocDeathTest = ::testing::Test;

TEST_F(XmallocDeathTest, ExhaustionPrintsExactMessageAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message has no newline: the regex anchors both ends.
  EXPECT_EXIT(free(xmalloc(kHuge)), ::testing::ExitedWithCode(1), OUT_OF_MEMORY_PATTERN);
  EXPECT_EXIT(free(xcalloc(kHuge, 2)), ::testing::ExitedWithCode(1), OUT_OF_MEMORY_PATTERN);
  EXPECT_EXIT(free(xrealloc(nullptr, kHuge)), ::testing::ExitedWithCode(1), OUT_OF_MEMORY_PATTERN);
}

}  // namespace
