// SPDX-License-Identifier: MIT
// Protocol parameters: oauth_gen_nonce and oauth_add_protocol.
// The test replaces libcrypto's random method in a child process to make
// RAND_bytes fail; that interface is deprecated, but still honoured.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/common.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

using test_support::Array;

// 24 letters and digits, what oauthlib's default validator (20 to 30
// characters, A-Z a-z 0-9) and services that cap nonces at 24 accept.
TEST(Nonce, LengthAndAlphabet) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  constexpr int kNonces = 2000;
  for (int i = 0; i < kNonces; ++i) {
    char *nonce = oauth_gen_nonce();
    const std::string text = nonce;
    free(nonce);
    ASSERT_EQ(text.size(), 24u) << text;
    ASSERT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
    for (char c : text) ++counts[c];
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kNonces));
  // Every character equally likely: 48,000 characters give each of the 62
  // about 774 times (standard deviation 27). A byte taken mod 62 without
  // rejection would give the first eight characters 25% more often.
  ASSERT_EQ(counts.size(), 62u);
  for (const auto &[c, n] : counts) {
    EXPECT_GT(n, 774 - 150) << c;
    EXPECT_LT(n, 774 + 150) << c;
  }
}

int failing_bytes(unsigned char *, int) { return 0; }
int failing_status() { return 0; }

void break_random_source() {
  static RAND_METHOD failing = {nullptr, failing_bytes, nullptr,
                                nullptr, failing_bytes, failing_status};
  RAND_set_rand_method(&failing);
}

TEST(NonceDeathTest, FailingRandomSourceEndsTheProcess) {
  EXPECT_EXIT(
      {
        break_random_source();
        free(oauth_gen_nonce());
      },
      ::testing::ExitedWithCode(1), "^Random source failed\\.$");
  EXPECT_EXIT(
      {
        break_random_source();
        Array array({"http://host/p"});
        oauth_add_protocol(&array.count, &array.params, METHOD_HMAC_SHA1, "k", "t");
      },
      ::testing::ExitedWithCode(1), "^Random source failed\\.$");
}

TEST(AddProtocol, AppendsInOrderWithToken) {
  Array array({"http://host/p"});
  const long before = static_cast<long>(time(nullptr));
  oauth_add_protocol(&array.count, &array.params, METHOD_HMAC_SHA1, "ckey", "tok");
  const long after = static_cast<long>(time(nullptr));
  ASSERT_EQ(array.count, 7);
  const std::vector<std::string> names = {"http://host/p",      "oauth_nonce",
                                          "oauth_timestamp",    "oauth_token",
                                          "oauth_consumer_key", "oauth_signature_method",
                                          "oauth_version"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(array.name(i), names[i]);
  const std::vector<std::string> e = array.texts();
  EXPECT_EQ(e[3], "oauth_token=tok");
  EXPECT_EQ(e[4], "oauth_consumer_key=ckey");
  EXPECT_EQ(e[5], "oauth_signature_method=HMAC-SHA1");
  EXPECT_EQ(e[6], "oauth_version=1.0");

  const std::string seconds = e[2].substr(strlen("oauth_timestamp="));
  ASSERT_FALSE(seconds.empty());
  EXPECT_NE(seconds[0], '0');
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stol(seconds), before);
  EXPECT_LE(std::stol(seconds), after);
}

TEST(AddProtocol, TokenNullOrEmpty) {
  Array none({"http://host/p"});
  oauth_add_protocol(&none.count, &none.params, METHOD_HMAC_SHA1, "k", nullptr);
  EXPECT_EQ(none.count, 6);
  Array empty({"http://host/p"});
  oauth_add_protocol(&empty.count, &empty.params, METHOD_HMAC_SHA1, "k", "");
  ASSERT_EQ(empty.count, 7);
  EXPECT_STREQ(empty.params[3], "oauth_token=");
}

TEST(AddProtocol, CallersNonceTimestampAndVersionWin) {
  Array array({"http://host/p", "oauth_nonce=abc", "oauth_timestamp=5", "oauth_version=2.0",
               "oauth_token=old", "oauth_consumer_key=old"});
  oauth_add_protocol(&array.count, &array.params, METHOD_RSA_SHA1, "new", "new");
  const std::vector<std::string> expected = {
      "http://host/p",     "oauth_nonce=abc",        "oauth_timestamp=5",
      "oauth_version=2.0", "oauth_token=old",        "oauth_consumer_key=old",
      "oauth_token=new",   "oauth_consumer_key=new", "oauth_signature_method=RSA-SHA1"};
  EXPECT_EQ(array.texts(), expected);
}

TEST(AddProtocol, BareNameDoesNotCountAsPresent) {
  Array array({"http://host/p", "oauth_nonce", "oauth_timestamp"});
  oauth_add_protocol(&array.count, &array.params, METHOD_PLAINTEXT, "k", nullptr);
  ASSERT_EQ(array.count, 8);
  EXPECT_EQ(array.name(3), "oauth_nonce");
  EXPECT_NE(std::string(array.params[3]), "oauth_nonce");
  EXPECT_EQ(array.name(4), "oauth_timestamp");
}

TEST(AddProtocol, MethodNames) {
  static const struct {
    int method;
    const char *element;
  } kNames[] = {{METHOD_HMAC_SHA1, "oauth_signature_method=HMAC-SHA1"},
                {METHOD_RSA_SHA1, "oauth_signature_method=RSA-SHA1"},
                {METHOD_PLAINTEXT, "oauth_signature_method=PLAINTEXT"},
                {METHOD_HMAC_SHA256, "oauth_signature_method=HMAC-SHA256"},
                {METHOD_RSA_SHA256, "oauth_signature_method=RSA-SHA256"},
                {METHOD_HMAC_SHA512, "oauth_signature_method=HMAC-SHA512"},
                {METHOD_RSA_SHA512, "oauth_signature_method=RSA-SHA512"},
                {7, "oauth_signature_method=PLAINTEXT"},
                {-1, "oauth_signature_method=PLAINTEXT"}};
  for (const auto &n : kNames) {
    Array array({"http://host/p", "oauth_nonce=n", "oauth_timestamp=1"});
    oauth_add_protocol(&array.count, &array.params, n.method, "k", nullptr);
    ASSERT_EQ(array.count, 6);
    EXPECT_STREQ(array.params[4], n.element);
  }
}

// Elements are built at their exact length: nothing is cut at 1023.
TEST(AddProtocol, LongTokenAndConsumerKeyArriveWhole) {
  const std::string token(2000, 't'), key(3000, 'k');
  Array array({"http://host/p"});
  oauth_add_protocol(&array.count, &array.params, METHOD_HMAC_SHA1, key.c_str(), token.c_str());
  ASSERT_EQ(array.count, 7);
  EXPECT_EQ(std::string(array.params[3]), "oauth_token=" + token);
  EXPECT_EQ(std::string(array.params[4]), "oauth_consumer_key=" + key);
}

TEST(AddProtocol, NullConsumerKeyIsTheEmptyKey) {
  Array array({"http://host/p"});
  oauth_add_protocol(&array.count, &array.params, METHOD_HMAC_SHA1, nullptr, nullptr);
  ASSERT_EQ(array.count, 6);
  EXPECT_STREQ(array.params[3], "oauth_consumer_key=");
}

}  // namespace

// ---------------------------------------------------------------------------
// Fast path: the timestamp written without printf
// ---------------------------------------------------------------------------

namespace {

TEST(AddProtocolFastPath, TimestampIsTheClockInDecimal) {
  Array array;
  array.add("http://host/");
  long before = static_cast<long>(time(nullptr));
  oauth_add_protocol(&array.count, &array.params, METHOD_HMAC_SHA1, "ck", nullptr);
  long after = static_cast<long>(time(nullptr));
  std::string stamp;
  for (const std::string &t : array.texts())
    if (t.rfind("oauth_timestamp=", 0) == 0) stamp = t.substr(16);
  ASSERT_FALSE(stamp.empty());
  EXPECT_NE(stamp[0], '0');
  long value = std::stol(stamp);
  EXPECT_EQ(std::to_string(value), stamp);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

}  // namespace
