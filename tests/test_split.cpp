// SPDX-License-Identifier: MIT
// Splitting a URL with query, or a form body, into a parameter array.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <cstring>

#include "kelvorin.h"
#include "support/hostile.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

std::vector<std::string> split(const char *url, short flags) {
  char **params = nullptr;
  int count = oauth_split_post_paramters(url, &params, flags);
  std::vector<std::string> elements;
  for (int i = 0; i < count; ++i) elements.emplace_back(params[i]);
  if (count == 0) {
    EXPECT_EQ(params, nullptr) << "no element: block untouched";
  }
  oauth_free_array(&count, &params);
  return elements;
}

using Elements = std::vector<std::string>;

struct SplitCase {
  const char *url;
  short flags;
  Elements elements;
};

static const SplitCase kCases[] = {
    {"", 0, {}},
    {"&?&", 0, {}},
    {"http://host/p?b=2&a=1", 0, {"http://host/p", "b=2", "a=1"}},
    {"http://host", 0, {"http://host/"}},
    {"http://host?x=1", 0, {"http://host/", "x=1"}},
    {"http://host/p?a=1&&b=2", 0, {"http://host/p", "a=1", "b=2"}},
    // Only the first '?' separates; a later one is data of the query.
    {"http://host/p?a=x?y", 0, {"http://host/p", "a=x?y"}},
    {"http://host/p?next=/a?b=c&d=?", 0, {"http://host/p", "next=/a?b=c", "d=?"}},
    {"http://host/p??a=1", 0, {"http://host/p", "?a=1"}},
    {"a=1?b=2?c", 0, {"a=1", "b=2?c"}},
    // Here a '#' is data: a POST body may hold one.
    {"http://host/p?a=1#top&b=2", 0, {"http://host/p", "a=1#top", "b=2"}},
    // RFC 3986, 3.3: in a URL everything before the first '?' is the path,
    // '&' included; only a text without "://" splits from its start.
    {"?&http://host/p&", 0, {"http://host/p&"}},
    {"http://h.example/files/Tom&Jerry.txt?dl=1", 0, {"http://h.example/files/Tom&Jerry.txt", "dl=1"}},
    {"http://h.example/a&b", 0, {"http://h.example/a&b"}},
    {"http://h.example&x=1", 0, {"http://h.example&x=1/"}},
    {"a=1&http://h/p?x=1", 0, {"a=1", "http://h/p", "x=1"}},
    {"http://host/p?a%20b=c%2Bd", 0, {"http://host/p", "a b=c+d"}},
    {"http://host/p?q=a+b", 0, {"http://host/p", "q=a+b"}},
    {"http://host/p?q=a+b", SPLIT_PLUS_IS_SPACE, {"http://host/p", "q=a b"}},
    {"http://host/p?q=%2B", SPLIT_PLUS_IS_SPACE, {"http://host/p", "q=+"}},
    {"http://host/p?x=1%", 0, {"http://host/p", "x=1%"}},
    {"http://host/p?x=%4", 0, {"http://host/p", "x=%4"}},
    // A received signature is dropped, whatever the case of its name.
    {"http://host/p?x=1&OAuth_Signature=abc&y=2", 0, {"http://host/p", "x=1", "y=2"}},
    {"http://host/p?oauth_signature=&y=2", 0, {"http://host/p", "y=2"}},
    {"http://host/p?oauth_signature", 0, {"http://host/p", "oauth_signature"}},
    {"http://host/p?oauth%5Fsignature=abc", 0, {"http://host/p", "oauth_signature=abc"}},
    {"oauth_signature=abc&x=1", 0, {"x=1"}},
    // Byte 0x01 stands for an '&' that does not separate.
    {"http://host/p?a=b\x01"
     "c",
     0,
     {"http://host/p", "a=b&c"}},
    {"http://host/p?a=b\x01"
     "c",
     SPLIT_KEEP_SOH,
     {"http://host/p",
      "a=b\x01"
      "c"}},
    {"http://host/p?a=%01", 0, {"http://host/p", "a=\x01"}},
    {"http://ho%73t/p", 0, {"http://ho%73t/p"}},
    {"http://ho%73t/p", SPLIT_DECODE_FIRST, {"http://host/p"}},
    {"http://ho%73t", SPLIT_DECODE_FIRST, {"http://host/"}},
    // A body without URL: element 0 verbatim, no slash.
    {"a=1&b=2", 0, {"a=1", "b=2"}},
    {"a=%41&b=%41", 0, {"a=%41", "b=A"}},
    {"a=%41&b=%41", SPLIT_DECODE_FIRST, {"a=A", "b=A"}},
};

TEST(Split, Vectors) {
  for (const SplitCase &c : kCases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.url << "' flags " << c.flags);
    EXPECT_EQ(split(c.url, c.flags), c.elements);
  }
}

// The port is dropped only from the authority, and only when it is the
// default of the URL's own scheme (RFC 3986, 3.2.3; RFC 5849, 3.4.1.2).
static const SplitCase kPortCases[] = {
    {"http://host:80/p", 0, {"http://host/p"}},
    {"http://host:80", 0, {"http://host/"}},
    {"http://host:80?a=1", 0, {"http://host/", "a=1"}},
    {"https://host:443/p", 0, {"https://host/p"}},
    {"HTTPS://Host:443/p", 0, {"HTTPS://Host/p"}},
    {"HtTp://host:80/p", 0, {"HtTp://host/p"}},
    {"https://host:80/p", 0, {"https://host:80/p"}},
    {"http://host:443/p", 0, {"http://host:443/p"}},
    {"http://host:8080/p", 0, {"http://host:8080/p"}},
    {"http://host:800/p", 0, {"http://host:800/p"}},
    {"http://host:8/p", 0, {"http://host:8/p"}},
    {"http://host/a:80/b", 0, {"http://host/a:80/b"}},
    {"ftp://host:80/p", 0, {"ftp://host:80/p"}},
    {"a=1:80/x&b=2", 0, {"a=1:80/x", "b=2"}},
    {"http://user:pw@host:80/p", 0, {"http://user:pw@host/p"}},
    {"http://user:80@host/p", 0, {"http://user:80@host/p"}},
    {"http://[::1]:80/p", 0, {"http://[::1]/p"}},
    {"http://[::1]/p", 0, {"http://[::1]/p"}},
    {"http://[::80]/p", 0, {"http://[::80]/p"}},
    {"https://[fe80::1]:443", 0, {"https://[fe80::1]/"}},
    {"http://host:/p", 0, {"http://host:/p"}},
    {"http://ho%73t:80/p", SPLIT_DECODE_FIRST, {"http://host/p"}},
};

TEST(Split, DefaultPortOfOwnSchemeOnly) {
  for (const SplitCase &c : kPortCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(split(c.url, c.flags), c.elements);
  }
}

// '+' is a space only in form-encoded parameters; in a URL's path it is a
// plain '+' (RFC 3986, 2.2).
static const SplitCase kPlusCases[] = {
    {"http://host/c++/x?q=a+b", SPLIT_PLUS_IS_SPACE, {"http://host/c++/x", "q=a b"}},
    {"http://host/c++/x?q=a+b", 0, {"http://host/c++/x", "q=a+b"}},
    {"http://host/c++/x", SPLIT_PLUS_IS_SPACE | SPLIT_DECODE_FIRST, {"http://host/c++/x"}},
    // Not a URL: element 0 is a form parameter and reads '+' as a space.
    {"a=1+2&b=3+4", SPLIT_PLUS_IS_SPACE, {"a=1 2", "b=3 4"}},
};

TEST(Split, BaseUrlKeepsPlus) {
  for (const SplitCase &c : kPlusCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(split(c.url, c.flags), c.elements);
  }
}

TEST(Split, UrlParametersReadPlusAsSpace) {
  char **params = nullptr;
  int count = oauth_split_url_parameters("http://host/a+b?q=a+b", &params);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(params[0], "http://host/a+b");
  EXPECT_STREQ(params[1], "q=a b");
  oauth_free_array(&count, &params);
}

// A URL's fragment (RFC 3986, 3.5) is the client's own: splitting a URL
// leaves out the first '#' and all after it, whatever it holds.
TEST(Split, UrlParametersLeaveOutTheFragment) {
  struct Case {
    const char *url;
    Elements elements;
  };
  const Case cases[] = {
      {"http://host/p?a=1#top", {"http://host/p", "a=1"}},
      {"http://host/p#frag", {"http://host/p"}},
      {"http://host#frag?a=1", {"http://host/"}},
      {"http://host/p?a=1&b=2#x?c=3&d=4", {"http://host/p", "a=1", "b=2"}},
      {"http://host/p?a=%23#b", {"http://host/p", "a=#"}},
      {"#x?a=1", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    char **params = nullptr;
    int count = oauth_split_url_parameters(c.url, &params);
    Elements got;
    for (int i = 0; i < count; ++i) got.emplace_back(params[i]);
    EXPECT_EQ(got, c.elements);
    if (count == 0) {
      EXPECT_EQ(params, nullptr);
    }
    oauth_free_array(&count, &params);
  }
}

TEST(Split, NullArgumentsTouchNothing) {
  char **params = nullptr;
  EXPECT_EQ(oauth_split_post_paramters(nullptr, &params, 0), 0);
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(oauth_split_post_paramters("http://host/", nullptr, 0), 0);
  EXPECT_EQ(oauth_split_url_parameters(nullptr, &params), 0);
}

TEST(Split, ReusesCallerBlock) {
  // The block is reallocated and filled from index 0; its old elements are
  // the caller's to release beforehand.
  char **params = static_cast<char **>(malloc(sizeof(char *)));
  int count = oauth_split_post_paramters("http://host/p?a=1&b=2&c=3", &params, 0);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(params[3], "c=3");
  // The split array can be extended like any other.
  oauth_add_param_to_array(&count, &params, "d=4");
  EXPECT_STREQ(params[4], "d=4");
  oauth_free_array(&count, &params);
}

TEST(Split, LargeQuery) {
  std::string url = "http://host/p?";
  for (int i = 0; i < 20000; ++i)
    url += "k" + std::to_string(i) + "=v%20" + std::to_string(i) + "&";
  char **params = nullptr;
  int count = oauth_split_url_parameters(url.c_str(), &params);
  ASSERT_EQ(count, 20001);
  EXPECT_STREQ(params[20000], "k19999=v 19999");
  oauth_free_array(&count, &params);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile input: sizes, separators and stray escapes
// ---------------------------------------------------------------------------

namespace {

using namespace hostile;
using test_support::scaled;
using test_support::Text;

TEST(SplitHostile, SixtyFourMebibyteUrl) {
  const size_t big = scaled(size_t{64} << 20, size_t{1} << 20);
  const std::string value(big, 'a');
  struct Shape {
    const char *name;
    std::string url;
  };
  const Shape shapes[] = {
      {"one long value", "http://host/p?v=" + value},
      {"one long path", "http://host/" + value + "?a=1"},
      {"only separators", std::string(big, '&')},
      {"only escapes", "http://host/p?v=" +
                           [&] {
                             std::string s;
                             s.reserve(big);
                             while (s.size() + 3 <= big) s += "%41";
                             return s;
                           }()},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> parts = split(s.url.c_str(), SPLIT_PLUS_IS_SPACE);
    if (std::string(s.name) == "only separators") {
      EXPECT_TRUE(parts.empty());
      continue;
    }
    ASSERT_EQ(parts.size(), 2u);
    Text signed_url(oauth_sign_url2(s.url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, kKey,
                                    kSecret, nullptr, nullptr));
    ASSERT_NE(signed_url, nullptr);
    EXPECT_GT(strlen(signed_url.get()), big / 3);
    EXPECT_TRUE(ends_with_hmac_signature(signed_url.get()));
  }
  Text escaped(oauth_url_escape(value.c_str()));
  EXPECT_EQ(strlen(escaped.get()), big);
}

TEST(SplitHostile, PercentAtEveryPosition) {
  const std::string base = "http://host/p?ab=cd&ef=g%41h";
  std::vector<std::string> texts;
  for (size_t i = 0; i <= base.size(); ++i) {
    texts.push_back(base.substr(0, i) + "%" + base.substr(i));
    if (i < base.size()) texts.push_back(base.substr(0, i) + "%" + base.substr(i + 1));
  }
  texts.push_back(std::string(1000, '%'));
  texts.push_back("http://host/p?" + std::string(1000, '%') + "=" + std::string(999, '%'));
  texts.push_back("http://host/p?a=%4");
  texts.push_back("http://host/p?a=%");
  texts.push_back("%");
  for (const std::string &t : texts) {
    SCOPED_TRACE(t.size() > 80 ? t.substr(0, 80) + "..." : t);
    size_t len = 0;
    Text decoded(oauth_url_unescape(t.c_str(), &len));
    ASSERT_NE(decoded, nullptr);
    EXPECT_LE(len, t.size());
    for (short flags = 0; flags < 8; ++flags) split(t.c_str(), flags);
    for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT}) {
      Text result(oauth_sign_url2(t.c_str(), nullptr, method, nullptr, kKey, "%", "%4", "%%"));
      ASSERT_NE(result, nullptr);
      EXPECT_NE(strstr(result.get(), "oauth_signature="), nullptr);
    }
  }
}

}  // namespace
