// SPDX-License-Identifier: MIT
// Percent-encoding: oauth_url_escape, oauth_url_unescape, oauth_catenc, and
// the sizing helpers the signing code builds on.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "kelvorin.h"
#include "oauth.h"
#include "support/common.h"
#include "support/reference.h"

namespace {

using test_support::take;

struct EscapeCase {
  const char *plain;
  const char *escaped;
};

// RFC 3986, 2.3 (unreserved set) and RFC 5849, 3.6 (upper-case hex digits);
// the parameter vectors are those of RFC 5849, 3.4.1.3.2.
static const EscapeCase kEscapeCases[] = {
    {"", ""},
    {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
    {" ", "%20"},
    {"+", "%2B"},
    {"*", "%2A"},
    {"/", "%2F"},
    {"=", "%3D"},
    {"&", "%26"},
    {"%", "%25"},
    {"!'()", "%21%27%28%29"},
    {"\xC3\xA9", "%C3%A9"},
    {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
    {"dj9r8v=c2%4c", "dj9r8v%3Dc2%254c"},
    {"2 q", "2%20q"},
    {"a b&c=d", "a%20b%26c%3Dd"},
};

TEST(UrlEscape, Vectors) {
  for (const EscapeCase &c : kEscapeCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(take(oauth_url_escape(c.plain)), c.escaped);
    EXPECT_EQ(url_escaped_length(c.plain, strlen(c.plain)), strlen(c.escaped));
  }
}

TEST(UrlEscape, NullGivesNewEmptyText) {
  char *text = oauth_url_escape(nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(UrlEscape, EveryByteValue) {
  // Each of the 255 non-NUL bytes: unreserved ones verbatim, the rest as
  // exactly three characters with upper-case hex digits.
  for (int byte = 1; byte < 256; ++byte) {
    char plain[2] = {static_cast<char>(byte), '\0'};
    char expected[4];
    bool unreserved = isalnum(byte) && byte < 128;
    unreserved = unreserved || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) snprintf(expected, sizeof expected, "%c", byte);
    else snprintf(expected, sizeof expected, "%%%02X", byte);
    SCOPED_TRACE(byte);
    EXPECT_EQ(take(oauth_url_escape(plain)), expected);
  }
}

TEST(UrlEscape, AllEscapedTextTriples) {
  std::string plain(1000, ' ');
  std::string escaped = take(oauth_url_escape(plain.c_str()));
  EXPECT_EQ(escaped.size(), 3000u);
  EXPECT_EQ(escaped.substr(0, 6), "%20%20");
}

TEST(UrlEscape, EscapeToWritesNoNulAndReturnsEnd) {
  char out[16];
  memset(out, '#', sizeof out);
  char *end = url_escape_to(out, "a b", 3);
  EXPECT_EQ(end - out, 5);
  EXPECT_EQ(std::string(out, 6), "a%20b#");
  // A length shorter than the text stops there, embedded NUL included.
  end = url_escape_to(out, "x\0y", 3);
  EXPECT_EQ(std::string(out, static_cast<size_t>(end - out)), "x%00y");
  EXPECT_EQ(url_escaped_length("x\0y", 3), 5u);
}

struct UnescapeCase {
  const char *escaped;
  const char *plain;
  size_t length;
};

static const UnescapeCase kUnescapeCases[] = {
    {"", "", 0},
    {"%41%4a%4A", "AJJ", 3},  // either case of hex digits
    {"%", "%", 1},            // incomplete escapes stay as they are
    {"%4", "%4", 2},
    {"%G1", "%G1", 3},
    {"%4G", "%4G", 3},
    {"%%41", "%A", 2},
    {"a%", "a%", 2},
    {"a+b%20c", "a+b c", 5},  // '+' is the caller's business
    {"x%00y", "x\0y", 3},
    {"%C3%A9", "\xC3\xA9", 2},
    {"%ff%FF", "\xFF\xFF", 2},
    {"100%25", "100%", 4},
};

TEST(UrlUnescape, Vectors) {
  for (const UnescapeCase &c : kUnescapeCases) {
    SCOPED_TRACE(c.escaped);
    size_t length = 12345;
    char *plain = oauth_url_unescape(c.escaped, &length);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(std::string(plain, length), std::string(c.plain, c.length));
    EXPECT_EQ(plain[length], '\0');
    free(plain);
    // The length pointer is optional.
    free(oauth_url_unescape(c.escaped, nullptr));
  }
}

TEST(UrlUnescape, NullLeavesLengthUntouched) {
  size_t length = 77;
  EXPECT_EQ(oauth_url_unescape(nullptr, &length), nullptr);
  EXPECT_EQ(length, 77u);
}

TEST(UrlUnescape, InvertsEscape) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
  char *escaped = oauth_url_escape(all.c_str());
  size_t length = 0;
  char *plain = oauth_url_unescape(escaped, &length);
  EXPECT_EQ(std::string(plain, length), all);
  free(plain);
  free(escaped);
}

TEST(Catenc, JoinsEscapedTexts) {
  EXPECT_EQ(take(oauth_catenc(0)), "");
  EXPECT_EQ(take(oauth_catenc(-3)), "");
  EXPECT_EQ(take(oauth_catenc(1, static_cast<const char *>(nullptr))), "");
  EXPECT_EQ(
      take(oauth_catenc(2, static_cast<const char *>(nullptr), static_cast<const char *>(nullptr))),
      "&");
  EXPECT_EQ(take(oauth_catenc(2, "a b", "c&d")), "a%20b&c%26d");
  EXPECT_EQ(take(oauth_catenc(3, "", "x", "")), "&x&");
  // RFC 5849, 3.4.1.1: the base string is method, URL and parameters.
  EXPECT_EQ(take(oauth_catenc(3, "GET", "http://host/p", "a=1&b=2")),
            "GET&http%3A%2F%2Fhost%2Fp&a%3D1%26b%3D2");
}

}  // namespace

// The library never tests an allocation for null: when memory runs out the
// process stops with the fixed message. Shown on escaping, in a child whose
// address space is capped just above what it already uses. Sanitizers and
// valgrind reserve address space of their own, so they cannot run this.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KELVORIN_TEST_NO_RLIMIT 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(KELVORIN_TEST_NO_RLIMIT)

namespace {

bool under_valgrind() {
  const char *preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "valgrind") != nullptr;
}

void escape_with_capped_memory(const std::string &plain) {
  FILE *statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(2);
  fclose(statm);
  rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (rlim_t{64} << 20);
  struct rlimit limit = {cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
  free(oauth_url_escape(plain.c_str()));  // needs three times 64 MiB
  _exit(0);
}

TEST(UrlEscapeDeathTest, StopsWhenMemoryRunsOut) {
  if (under_valgrind()) GTEST_SKIP() << "valgrind manages the address space itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string plain(64u << 20, ' ');
  EXPECT_EXIT(escape_with_capped_memory(plain), ::testing::ExitedWithCode(1), "^Out of memory\\.$");
}

}  // namespace
#endif

// ---------------------------------------------------------------------------
// The sized escaper the pipeline writes through
// ---------------------------------------------------------------------------

namespace {

// url_escaped_length() sizes exactly what url_escape_to() writes, no byte
// past it, and the bytes are the reference's.
void expect_twins_agree(const std::string &text) {
  const size_t length = url_escaped_length(text.data(), text.size());
  ASSERT_EQ(length, reference::escape(text).size());
  std::string out(length + 16, '#');
  EXPECT_EQ(url_escape_to(&out[0], text.data(), text.size()) - out.data(),
            static_cast<std::ptrdiff_t>(length));
  EXPECT_EQ(out.substr(0, length), reference::escape(text));
  EXPECT_EQ(out.substr(length), std::string(16, '#'));
}

// Every byte value at every position of a block, and texts of every length
// around the 16-byte steps, mostly unreserved or mostly escaped.
TEST(UrlEscapeFastPath, MatchesTheByteRuleAtEveryPositionAndLength) {
  for (int c = 1; c < 256; ++c) {
    for (size_t position : {0, 1, 7, 15, 16, 17, 31, 40}) {
      std::string text(41, 'a');
      text[position] = static_cast<char>(c);
      SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(position));
      ASSERT_EQ(take(oauth_url_escape(text.c_str())), reference::escape(text));
      expect_twins_agree(text);
    }
  }
  std::mt19937 rng(99);
  for (size_t length = 0; length < 100; ++length) {
    for (int density : {0, 1, 8, 50, 100}) {
      std::string text(length, 'x');
      for (char &c : text) {
        bool reserved = static_cast<int>(rng() % 100) < density;
        c = reserved ? static_cast<char>(1 + rng() % 255) : "AZaz09-._~mQ"[rng() % 12];
      }
      SCOPED_TRACE("length " + std::to_string(length) + " density " + std::to_string(density));
      ASSERT_EQ(take(oauth_url_escape(text.c_str())), reference::escape(text));
      ASSERT_EQ(take(oauth_catenc(2, text.c_str(), text.c_str())),
                reference::escape(text) + "&" + reference::escape(text));
      expect_twins_agree(text);
    }
  }
}

}  // namespace
