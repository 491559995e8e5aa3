// SPDX-License-Identifier: MIT
//
// oauth_param_value(): one decoded value of a form-encoded text, as token
// replies are written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kelvorin.h"
#include "support/common.h"

namespace {

using test_support::take;

TEST(ParamValue, ReadsATokenReply) {
  const char *reply =
      "oauth_token=hh5s93j4hdidpola&oauth_token_secret=hdhd0244k9j7ao03%2B%2F%3D+x"
      "&oauth_callback_confirmed=true&empty=&bare&caf%C3%A9=cr%C3%A8me&nul=a%00b\r\n";
  struct Case {
    const char *name;
    const char *expected;  // null: none
  };
  const Case cases[] = {
      {"oauth_token", "hh5s93j4hdidpola"},
      {"oauth_token_secret", "hdhd0244k9j7ao03+/= x"},
      {"oauth_callback_confirmed", "true"},  // the last value, line break left out
      {"empty", ""},
      {"bare", ""},
      {"caf\xC3\xA9", "cr\xC3\xA8me"},  // names compare decoded
      {"oauth", nullptr},               // a prefix is not a name
      {"missing", nullptr},
      {"nul", nullptr},  // no text holds a NUL byte
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char *value = oauth_param_value(reply, c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << value;
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(std::string(value), c.expected);
    }
    std::free(value);
  }
  // The first of two wins; a broken escape stays as it is.
  EXPECT_EQ(take(oauth_param_value("a=1&a=2", "a")), "1");
  EXPECT_EQ(take(oauth_param_value("a=%zz%4", "a")), "%zz%4");
  // The callback a service redirects to, and a query with its '?'.
  const char *callback = "https://client.example/cb?x=1&oauth_token=t%2B1&oauth_verifier=v+2#top";
  EXPECT_EQ(take(oauth_param_value(callback, "oauth_verifier")), "v 2");
  EXPECT_EQ(take(oauth_param_value(callback, "oauth_token")), "t+1");
  EXPECT_EQ(oauth_param_value("https://client.example/cb", "x"), nullptr);
  EXPECT_EQ(take(oauth_param_value("?a=1&b=2", "a")), "1");
  // A value may hold "://" and a '?': it is still a form.
  EXPECT_EQ(take(oauth_param_value("next=http://a/?b=c&d=e", "d")), "e");
  EXPECT_EQ(take(oauth_param_value("next=http://a/?b=c&d=e", "next")), "http://a/?b=c");
  EXPECT_EQ(oauth_param_value(nullptr, "a"), nullptr);
  EXPECT_EQ(oauth_param_value("a=1", nullptr), nullptr);
  EXPECT_EQ(oauth_param_value("", "a"), nullptr);
}

}  // namespace
