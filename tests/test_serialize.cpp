// SPDX-License-Identifier: MIT
// Serializing parameter arrays into a URL, a body or a header list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvorin.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct SerializeCase {
  std::vector<const char *> elements;
  int first_index;
  const char *separator;
  int flags;
  const char *expected;
};

std::string serialize(const std::vector<const char *> &elements, int first_index,
                      const char *separator, int flags) {
  char *text =
      oauth_serialize_url_sep(static_cast<int>(elements.size()), first_index,
                              const_cast<char *const *>(elements.data()), separator, flags);
  EXPECT_NE(text, nullptr);
  std::string copy = text != nullptr ? text : "<null>";
  free(text);
  return copy;
}

#define B "http://host/p"

static const SerializeCase kCases[] = {
    {{}, 0, "&", 0, ""},
    {{B}, 1, "&", 0, ""},
    {{B, "a=1"}, 5, "&", 0, ""},
    {{B}, 0, "&", 0, B "?"},
    {{B, "b=2", "a=1"}, 0, "&", 0, B "?b=2&a=1"},
    {{B, "b=2", "a=1"}, 1, "&", 0, "b=2&a=1"},
    {{"http://host/my path"}, 0, "&", 0, "http://host/my%20path?"},
    {{"http://host/a+b"}, 0, "&", 0, "http://host/a+b?"},
    {{B, "a b=c&d"}, 1, "&", 0, "a%20b=c%26d"},
    {{B, "a=b=c"}, 1, "&", 0, "a=b%3Dc"},
    {{B, "a="}, 1, "&", 0, "a="},
    {{B, "=v"}, 1, "&", 0, "=v"},
    // RFC 5849, 3.4.1.3.2: a value with encoded bytes is encoded once more.
    {{B, "b5==%3D"}, 1, "&", 0, "b5=%3D%253D"},
    {{B, "a=x y"}, 1, "&", SER_QUOTE_VALUES, "a=\"x%20y\""},
    {{B, "a="}, 1, "&", SER_QUOTE_VALUES, "a=\"\""},
    {{B, "oauth_nonce=n", "x_oauth_z=1", "a=1"}, 0, "&", SER_SKIP_OAUTH, B "?a=1"},
    {{B, "oauth_nonce=n", "x_oauth_z=1", "a=1"},
     0,
     "&",
     SER_ONLY_OAUTH,
     B "?oauth_nonce=n&x_oauth_z=1"},
    {{B, "oauth_nonce=n"}, 0, "&", SER_SKIP_OAUTH, B "?"},
    {{B, "a=1", "oauth_nonce=n", "oauth_version=1.0"},
     1,
     ", ",
     SER_ONLY_OAUTH | SER_QUOTE_VALUES,
     "oauth_nonce=\"n\", oauth_version=\"1.0\""},
    {{B, "a=1", "oauth_x=1"}, 0, "&", SER_SKIP_OAUTH | SER_ONLY_OAUTH, B "?"},
    {{"oauth_x=1", "a=1"}, 0, "&", SER_SKIP_OAUTH | SER_ONLY_OAUTH, ""},
    {{B, "a=1"}, 1, "&", SER_SKIP_OAUTH | SER_ONLY_OAUTH, ""},
    {{"a=1", "b=2"}, 0, "&", 0, "a=1&b=2"},
    {{B, "OAUTH_X=1", "oauth_body_hash=h"}, 1, "&", SER_SKIP_OAUTH, "OAUTH_X=1"},
    {{B, "a=1", "b=2"}, 0, "", 0, B "?a=1b=2"},
    {{B, "a=1", "b=2"}, 0, nullptr, 0, B "?a=1b=2"},
    {{B, "a=1", "b=2"}, 0, " | ", 0, B "?a=1 | b=2"},
    // Element 0 is a base URL only when serializing starts there.
    {{B, "a=1"}, 0, "&", SER_QUOTE_VALUES, B "?a=\"1\""},
};

TEST(Serialize, Vectors) {
  for (const SerializeCase &c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(serialize(c.elements, c.first_index, c.separator, c.flags), c.expected);
  }
}

// A bare name is encoded like any name and followed by '=', so that its
// bytes cannot open another parameter or put a raw space into a URL. It has
// no value, so nothing is quoted.
static const SerializeCase kBareNameCases[] = {
    {{B, "flag"}, 1, "&", 0, "flag="},
    {{B, "a b"}, 1, "&", 0, "a%20b="},
    {{B, "a&b"}, 1, "&", 0, "a%26b="},
    {{B, "a&b", "c=1"}, 0, "&", 0, B "?a%26b=&c=1"},
    {{B, "flag"}, 1, "&", SER_QUOTE_VALUES, "flag="},
    {{B, "x y", "k=v"}, 1, ", ", SER_QUOTE_VALUES, "x%20y=, k=\"v\""},
    // A relative base URL (no ":/") is rendered as a parameter too.
    {{"/rel path", "a=1"}, 0, "&", 0, "%2Frel%20path=&a=1"},
};

TEST(Serialize, BareNamesAreEncoded) {
  for (const SerializeCase &c : kBareNameCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(serialize(c.elements, c.first_index, c.separator, c.flags), c.expected);
  }
}

TEST(Serialize, BareNameRoundTripsThroughSplit) {
  // "a%26b" in a query decodes to the bare name "a&b"; serialized, it must
  // still be one parameter.
  char **params = nullptr;
  int count = oauth_split_url_parameters("http://host/p?a%26b&c=1", &params);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(params[1], "a&b");
  char *url = oauth_serialize_url(count, 0, params);
  EXPECT_STREQ(url, "http://host/p?a%26b=&c=1");
  char **again = nullptr;
  int again_count = oauth_split_url_parameters(url, &again);
  EXPECT_EQ(again_count, 3);
  EXPECT_STREQ(again[1], "a&b=");
  oauth_free_array(&again_count, &again);
  free(url);
  oauth_free_array(&count, &params);
}

TEST(Serialize, Wrappers) {
  const char *elements[] = {B, "a=1 2", "b=x"};
  char *const *block = const_cast<char *const *>(elements);
  char *url = oauth_serialize_url(3, 0, block);
  EXPECT_STREQ(url, B "?a=1%202&b=x");
  free(url);
  char *tail = oauth_serialize_url(3, 2, block);
  EXPECT_STREQ(tail, "b=x");
  free(tail);
  char *params = oauth_serialize_url_parameters(3, block);
  EXPECT_STREQ(params, "a=1%202&b=x");
  free(params);
  char *none = oauth_serialize_url_parameters(1, block);
  EXPECT_STREQ(none, "");
  free(none);
}

TEST(Serialize, SplitThenSerializeRoundTrips) {
  // Encoded the way RFC 5849, 3.6 encodes, a URL comes back as it was.
  static const char *const kUrls[] = {
      "http://host/p?a=1&b=%20%2B%26%3D&c=%C3%A9",
      "https://host/x?oauth_token=abc&x_oauth_q=%2F~",
      "http://host/",
  };
  for (const char *url : kUrls) {
    SCOPED_TRACE(url);
    char **params = nullptr;
    int count = oauth_split_post_paramters(url, &params, 0);
    char *text = oauth_serialize_url(count, 0, params);
    std::string expected = url;
    if (expected.find('?') == std::string::npos) expected += '?';
    EXPECT_EQ(std::string(text), expected);
    free(text);
    oauth_free_array(&count, &params);
  }
}

TEST(Serialize, HundredThousandElements) {
  // Sized in one pass: a large array is copied once, not once per element.
  std::vector<std::string> texts;
  texts.reserve(100001);
  texts.emplace_back(B);
  for (int i = 0; i < 100000; ++i)
    texts.push_back("k" + std::to_string(i) + "=v " + std::to_string(i));
  std::vector<const char *> elements;
  for (const std::string &t : texts) elements.push_back(t.c_str());
  std::string text = serialize(elements, 0, "&", 0);
  size_t expected = texts[0].size() + 1 + (100000 - 1);
  for (size_t i = 1; i < texts.size(); ++i) expected += texts[i].size() + 2;
  EXPECT_EQ(text.size(), expected);
  EXPECT_EQ(text.substr(0, 25), B "?k0=v%200&k1");
  EXPECT_EQ(text.substr(text.size() - 16), "k99999=v%2099999");
}

#undef B

}  // namespace
