// SPDX-License-Identifier: MIT
// Parameter arrays: append, search, the sort comparator, release.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelvorin.h"

namespace {

// The comparator as first defined: strcmp() of the percent-encoded names,
// split at the first "%3D", a bare name before any value, then strcmp() of
// the encoded values. Kept here, allocation and all, as the reference.
int reference_compare(const char *a, const char *b) {
  char *ea = oauth_url_escape(a);
  char *eb = oauth_url_escape(b);
  char *va = strstr(ea, "%3D");
  char *vb = strstr(eb, "%3D");
  if (va != nullptr) *va = '\0';
  if (vb != nullptr) *vb = '\0';
  int result = strcmp(ea, eb);
  if (result == 0) {
    if (va != nullptr && vb != nullptr) result = strcmp(va + 3, vb + 3);
    else if (vb != nullptr) result = -1;
    else if (va != nullptr) result = 1;
  }
  free(ea);
  free(eb);
  return result;
}

int sign(int v) { return (v > 0) - (v < 0); }

int compare(const char *a, const char *b) { return oauth_cmpstringp(&a, &b); }

struct Order {
  const char *first;
  const char *second;
};

// Pairs in ascending order, each showing one rule of the order.
static const Order kOrders[] = {
    {"a", "a="},                                             // bare name before an empty value
    {"a=", "a=1"},                                           // empty value first
    {"a=1", "a=2"},       {"a=2", "b=1"}, {"a=1", "a b=1"},  // "a" is a prefix of "a%20b"
    {"a!b=1", "aab=1"},                                      // '%' sorts before letters
    {"Z=1", "a=1"},                                          // byte order, upper case first
    {"k=x=1", "k=x=2"},    // compared after the first '=' as "x%3D1"
    {"a=%", "a=0"},        // "%25" before '0'
    {"a=z", "a=~"},        // '~' is unreserved and above 'z'
    {"a=\x01", "a=\xFF"},  // escapes compare as their byte values
    {"a= ", "a=-"},        // escaped ' ' ("%20") before unreserved '-'
    {"a=~~", "a.=1"},      // the shorter name first, whatever the values
};

TEST(Comparator, PairwiseRules) {
  for (const Order &o : kOrders) {
    SCOPED_TRACE(std::string(o.first) + " < " + o.second);
    int forward = compare(o.first, o.second);
    int backward = compare(o.second, o.first);
    int reference = sign(reference_compare(o.first, o.second));
    EXPECT_EQ(sign(forward), reference);
    EXPECT_EQ(sign(backward), -reference);
    EXPECT_EQ(compare(o.first, o.first), 0);
  }
}

TEST(Comparator, SortsParameterList) {
  std::vector<const char *> items = {"b=1", "a=2", "a", "a=", "a=1"};
  qsort(items.data(), items.size(), sizeof(char *), oauth_cmpstringp);
  std::vector<std::string> sorted(items.begin(), items.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a=", "a=1", "a=2", "b=1"}));
}

TEST(Comparator, SortsRfc5849Example) {
  // RFC 5849, 3.4.1.3.2: the normalized order of the example request.
  std::vector<const char *> items = {"b5=%3D%253D",
                                     "a3=a",
                                     "c@=",
                                     "a2=r b",
                                     "oauth_consumer_key=9djdj82h48djs9d2",
                                     "oauth_token=kkk9d7dh3k39sjv7",
                                     "oauth_signature_method=HMAC-SHA1",
                                     "oauth_timestamp=137131201",
                                     "oauth_nonce=7d8f3e4a",
                                     "c2=",
                                     "a3=2 q"};
  qsort(items.data(), items.size(), sizeof(char *), oauth_cmpstringp);
  std::vector<std::string> sorted(items.begin(), items.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{
                        "a2=r b", "a3=2 q", "a3=a", "b5=%3D%253D",
                        "c@=", "c2=", "oauth_consumer_key=9djdj82h48djs9d2", "oauth_nonce=7d8f3e4a",
                        "oauth_signature_method=HMAC-SHA1", "oauth_timestamp=137131201",
                        "oauth_token=kkk9d7dh3k39sjv7"}));
}

TEST(Comparator, MatchesReferenceOnGeneratedTexts) {
  // Texts over an alphabet dense in the cases that matter: '=', '%', the
  // hex digits, unreserved bytes and bytes on both sides of them.
  static const char kBytes[] = "=%3D2Aa-._~ \x01+/\x7F\x80\xFFzZ0";
  std::mt19937 random(20261222);
  std::uniform_int_distribution<size_t> length(0, 6);
  std::uniform_int_distribution<size_t> pick(0, sizeof kBytes - 2);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (size_t n = length(random); n > 0; --n) text += kBytes[pick(random)];
    texts.push_back(text);
  }
  int mismatches = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j : {i, (i + 1) % texts.size(), (i * 7 + 3) % texts.size(), texts.size() - 1 - i}) {
      const char *a = texts[i].c_str();
      const char *b = texts[j].c_str();
      if (sign(compare(a, b)) != sign(reference_compare(a, b)) && ++mismatches < 10)
        ADD_FAILURE() << "'" << texts[i] << "' vs '" << texts[j] << "'";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ParamExists, MatchesWholeNameBeforeEquals) {
  char *elements[] = {const_cast<char *>("page=base"), const_cast<char *>("page"),
                      const_cast<char *>("pages=1"), const_cast<char *>("PAGE=2"),
                      const_cast<char *>("x=")};
  EXPECT_EQ(oauth_param_exists(elements, 5, "x"), 1);
  EXPECT_EQ(oauth_param_exists(elements, 5, "page"), 1);  // element 0 counts
  EXPECT_EQ(oauth_param_exists(elements + 1, 4, "page"), 0);
  EXPECT_EQ(oauth_param_exists(elements + 1, 4, "pages"), 1);
  EXPECT_EQ(oauth_param_exists(elements, 5, "PAGE"), 1);
  EXPECT_EQ(oauth_param_exists(elements, 5, "Page"), 0);
  EXPECT_EQ(oauth_param_exists(elements, 5, "pag"), 0);
  EXPECT_EQ(oauth_param_exists(elements, 0, "page"), 0);
  EXPECT_EQ(oauth_param_exists(elements, -1, "page"), 0);
  EXPECT_EQ(oauth_param_exists(nullptr, 0, "page"), 0);
}

TEST(ParamArray, AppendCopiesAndGrows) {
  int count = 0;
  char **params = nullptr;
  char text[] = "a=1";
  oauth_add_param_to_array(&count, &params, text);
  ASSERT_EQ(count, 1);
  ASSERT_NE(params, nullptr);
  EXPECT_NE(params[0], text);  // the caller keeps its own text
  text[0] = 'z';
  EXPECT_STREQ(params[0], "a=1");
  // Many appends keep every element in order.
  for (int i = 1; i < 5000; ++i)
    oauth_add_param_to_array(&count, &params, std::to_string(i).c_str());
  ASSERT_EQ(count, 5000);
  for (int i = 1; i < 5000; ++i) ASSERT_STREQ(params[i], std::to_string(i).c_str());
  oauth_free_array(&count, &params);
}

TEST(ParamArray, AppendToCallerBuiltBlock) {
  // A block the caller sized exactly (no spare slot) must grow as well.
  int count = 2;
  char **params = static_cast<char **>(malloc(2 * sizeof(char *)));
  params[0] = strdup("http://host/");
  params[1] = strdup("a=1");
  oauth_add_param_to_array(&count, &params, "b=2");
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(params[2], "b=2");
  oauth_free_array(&count, &params);
}

// A negative count used to place the new element before the block (a heap
// overflow, which ASan and valgrind report); now it, and a null argument,
// leave the array as it is.
TEST(ParamArray, AppendRefusesANegativeCountAndNullArguments) {
  for (int negative : {-1, -2, -1000, INT_MIN}) {
    SCOPED_TRACE(negative);
    int count = negative;
    char **params = static_cast<char **>(malloc(sizeof(char *)));
    char **block = params;
    oauth_add_param_to_array(&count, &params, "a=1");
    EXPECT_EQ(count, negative);
    EXPECT_EQ(params, block);
    free(params);
  }
  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(nullptr, &params, "a=1");
  oauth_add_param_to_array(&count, nullptr, "a=1");
  oauth_add_param_to_array(&count, &params, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(params, nullptr);
}

TEST(ParamArray, FreeLeavesCountAndPointer) {
  int count = 0;
  char **params = nullptr;
  oauth_free_array(&count, &params);  // the empty array
  oauth_free_array(nullptr, nullptr);
  oauth_free_array(&count, nullptr);
  oauth_add_param_to_array(&count, &params, "x");
  char **block = params;
  oauth_free_array(&count, &params);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(params, block);
}

}  // namespace
