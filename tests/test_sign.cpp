// The signing pipeline: oauth_sign_url{,2}, oauth_sign_array{,2},
// oauth_sign_array2_process and oauth_sign_xmpp. Signature values against an
// independent implementation are in test_verifier.cpp; this file covers the
// shape of the results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/signing_support.h"

namespace {

using namespace signing_test;

// Fixed nonce and timestamp, so that results can be compared.
constexpr char kFixed[] = "oauth_nonce=nonce&oauth_timestamp=1700000000";

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

std::vector<std::string> names_of(const std::string &query) {
  std::vector<std::string> names;
  for (const std::string &p : split(query, '&')) names.push_back(p.substr(0, p.find('=')));
  return names;
}

std::string value_of(const std::string &query, const std::string &name) {
  for (const std::string &p : split(query, '&'))
    if (p.compare(0, name.size() + 1, name + "=") == 0) return p.substr(name.size() + 1);
  return "<absent>";
}

std::string query_of(const std::string &url) {
  const size_t at = url.find('?');
  return at == std::string::npos ? "" : url.substr(at + 1);
}

TEST(SignUrl, GetResultIsSortedWithTheSignatureLast) {
  const std::string url = take(oauth_sign_url2("http://host/p?b=2&a=1", nullptr, METHOD_HMAC_SHA1,
                                               nullptr, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(url.rfind("http://host/p?a=1&b=2&oauth_consumer_key=ck&", 0), 0u) << url;
  const std::vector<std::string> expected = {"a",
                                             "b",
                                             "oauth_consumer_key",
                                             "oauth_nonce",
                                             "oauth_signature_method",
                                             "oauth_timestamp",
                                             "oauth_version",
                                             "oauth_signature"};
  EXPECT_EQ(names_of(query_of(url)), expected);
  EXPECT_EQ(value_of(query_of(url), "oauth_signature_method"), "HMAC-SHA1");
  EXPECT_EQ(value_of(query_of(url), "oauth_version"), "1.0");
}

TEST(SignUrl, PostModeSplitsBaseUrlAndBody) {
  const std::string input = std::string("http://host/p?b=2&a=1&") + kFixed;
  const std::string get =
      take(oauth_sign_url(input.c_str(), nullptr, METHOD_HMAC_SHA1, "ck", "cs", "t", "ts"));
  char *body = reinterpret_cast<char *>(1);  // never read
  const std::string base =
      take(oauth_sign_url(input.c_str(), &body, METHOD_HMAC_SHA1, "ck", "cs", "t", "ts"));
  const std::string post = take(body);
  EXPECT_EQ(base, "http://host/p");
  EXPECT_EQ(post.rfind("a=1&b=2&oauth_consumer_key=", 0), 0u) << post;
  // The same parameters; only the signature differs, GET against POST.
  const std::string get_query = query_of(get);
  EXPECT_EQ(get_query.substr(0, get_query.find("&oauth_signature=")),
            post.substr(0, post.find("&oauth_signature=")));
  EXPECT_NE(value_of(get_query, "oauth_signature"), value_of(post, "oauth_signature"));
}

TEST(SignUrl, TokenStandsBetweenTimestampAndVersion) {
  const std::string url =
      take(oauth_sign_url("http://host/p", nullptr, METHOD_HMAC_SHA1, "ck", "cs", "tok", "ts"));
  const std::vector<std::string> names = names_of(query_of(url));
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names[3], "oauth_timestamp");
  EXPECT_EQ(names[4], "oauth_token");
  EXPECT_EQ(names[5], "oauth_version");
}

// What the pipeline must have signed, rebuilt from the sorted request
// (splitting drops its oauth_signature).
std::string hmac_of(const std::string &method, const std::string &url, const char *key) {
  char **params = nullptr;
  int count = oauth_split_url_parameters(url.c_str(), &params);
  char *normalized = oauth_serialize_url_sep(count, 1, params, "&", 0);
  char *base = oauth_catenc(3, method.c_str(), params[0], normalized);
  std::string signature = take(oauth_sign_hmac_sha1(base, key));
  free(base);
  free(normalized);
  oauth_free_array(&count, &params);
  return signature;
}

std::string decoded_signature(const std::string &query) {
  return take(oauth_url_unescape(value_of(query, "oauth_signature").c_str(), nullptr));
}

TEST(SignUrl, MethodText) {
  const std::string input = std::string("http://host/p?") + kFixed;
  static const struct {
    const char *http_method;
    bool post;
    const char *text;
  } kCases[] = {{nullptr, false, "GET"}, {nullptr, true, "POST"}, {"put", false, "PUT"},
                {"put", true, "PUT"},    {"", false, ""},         {"DeLeTe", false, "DELETE"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    char *body = nullptr;
    std::string base =
        take(oauth_sign_url2(input.c_str(), c.post ? &body : nullptr, METHOD_HMAC_SHA1,
                             c.http_method, "ck", "cs", nullptr, nullptr));
    const std::string signed_url = c.post ? base + "?" + take(body) : base;
    EXPECT_EQ(decoded_signature(query_of(signed_url)), hmac_of(c.text, signed_url, "cs&"));
  }
}

TEST(SignUrl, PlusIsASpaceInAQueryOnly) {
  const std::string get = take(oauth_sign_url("http://host/p?q=a+b", nullptr, METHOD_HMAC_SHA1,
                                              "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(get), "q"), "a%20b");
  char *body = nullptr;
  free(
      oauth_sign_url("http://host/p?q=a+b", &body, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(value_of(take(body), "q"), "a%2Bb");
}

TEST(SignUrl, ReceivedSignatureIsReplaced) {
  const std::string url = take(oauth_sign_url("http://host/p?oauth_signature=old&x=1", nullptr,
                                              METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(url.find("old"), std::string::npos);
  EXPECT_EQ(split(url, '&').size(), 7u);
}

TEST(SignUrl, SignatureIsPercentEncoded) {
  // Enough signatures that '+', '/' and '=' all occur in Base64.
  bool plus = false, slash = false;
  for (int i = 0; i < 64; ++i) {
    const std::string url = take(
        oauth_sign_url("http://host/p", nullptr, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
    const std::string value = value_of(query_of(url), "oauth_signature");
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
    EXPECT_EQ(value.substr(value.size() - 3), "%3D");
    plus |= value.find("%2B") != std::string::npos;
    slash |= value.find("%2F") != std::string::npos;
  }
  EXPECT_TRUE(plus && slash);
}

TEST(SignUrl, PlaintextSignatureIsTheEncodedKey) {
  const std::string url =
      take(oauth_sign_url("http://host/p", nullptr, METHOD_PLAINTEXT, "ck", "a&b", "t", "c d"));
  // Key "a%26b&c%20d", encoded once more on the way out.
  EXPECT_EQ(value_of(query_of(url), "oauth_signature"), "a%2526b%26c%2520d");
  EXPECT_EQ(value_of(query_of(url), "oauth_signature_method"), "PLAINTEXT");
}

TEST(SignUrl, NoSecretsGiveTheLoneAmpersandKey) {
  const std::string input = std::string("http://host/p?") + kFixed;
  const std::string plain = take(
      oauth_sign_url(input.c_str(), nullptr, METHOD_PLAINTEXT, "ck", nullptr, nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(plain), "oauth_signature"), "%26");
  const std::string hmac = take(
      oauth_sign_url(input.c_str(), nullptr, METHOD_HMAC_SHA1, "ck", nullptr, nullptr, nullptr));
  EXPECT_EQ(decoded_signature(query_of(hmac)), hmac_of("GET", hmac, "&"));
}

TEST(SignUrl, UnknownMethodIsNamedPlaintextButSignedWithHmac) {
  const std::string input = std::string("http://host/p?") + kFixed;
  const std::string url =
      take(oauth_sign_url(input.c_str(), nullptr, 7, "ck", "c s", nullptr, "t"));
  EXPECT_EQ(value_of(query_of(url), "oauth_signature_method"), "PLAINTEXT");
  EXPECT_EQ(decoded_signature(query_of(url)), hmac_of("GET", url, "c%20s&t"));
}

// Every element is built at its exact length: nothing is cut at 1023.
TEST(SignUrl, LongTokenArrivesWhole) {
  const std::string token(2000, 'T');
  const std::string url = take(
      oauth_sign_url("http://host/p", nullptr, METHOD_HMAC_SHA1, "ck", "cs", token.c_str(), "ts"));
  EXPECT_EQ(value_of(query_of(url), "oauth_token"), token);
  EXPECT_EQ(decoded_signature(query_of(url)), hmac_of("GET", url, "cs&ts"));
}

TEST(SignUrl, Rsa8192SignatureArrivesWhole) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string key_path = source_path("tests/data/rsa8192-test-only.key");
  const std::string public_path = dir.file("rsa8192.pub");
  ASSERT_EQ(run("openssl pkey -in " + q(key_path) + " -pubout -out " + q(public_path)), 0);
  const std::string key = read_file(key_path);

  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  const std::string url = take(oauth_sign_array(&count, &params, nullptr, METHOD_RSA_SHA1, "ck",
                                                key.c_str(), nullptr, nullptr));
  const std::string signature = decoded_signature(query_of(url));
  EXPECT_EQ(signature.size(), 1368u);
  char *normalized = oauth_serialize_url_sep(count - 1, 1, params, "&", 0);
  const std::string base = take(oauth_catenc(3, "GET", params[0], normalized));
  free(normalized);
  oauth_free_array(&count, &params);
  EXPECT_TRUE(openssl_verifies(dir, public_path, base, signature));
}

TEST(SignUrl, NullConsumerKeyIsSentEmpty) {
  const std::string url = take(
      oauth_sign_url("http://host/p", nullptr, METHOD_HMAC_SHA1, nullptr, "cs", nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(url), "oauth_consumer_key"), "");
}

TEST(SignUrl, NullUrlDoesNotCrash) {
  free(oauth_sign_url2(nullptr, nullptr, METHOD_HMAC_SHA1, nullptr, "ck", "cs", nullptr, nullptr));
  char *body = nullptr;
  free(oauth_sign_url2(nullptr, &body, METHOD_HMAC_SHA1, nullptr, "ck", "cs", nullptr, nullptr));
  free(body);
}

TEST(SignArray, SignsTheCallersArrayInPlace) {
  int count = 0;
  char **params = nullptr;
  for (const char *e : {"http://host/p", "z=1", "a=2", "oauth_nonce=n", "oauth_timestamp=1"})
    oauth_add_param_to_array(&count, &params, e);
  char *body = nullptr;
  const std::string base = take(oauth_sign_array2(&count, &params, &body, METHOD_HMAC_SHA1, nullptr,
                                                  "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(base, "http://host/p");
  const std::vector<std::string> expected = {"http://host/p",
                                             "a=2",
                                             "oauth_consumer_key=ck",
                                             "oauth_nonce=n",
                                             "oauth_signature_method=HMAC-SHA1",
                                             "oauth_timestamp=1",
                                             "oauth_version=1.0",
                                             "z=1"};
  ASSERT_EQ(count, 9);
  EXPECT_EQ(std::vector<std::string>(params, params + 8), expected);
  EXPECT_EQ(std::string(params[8]).rfind("oauth_signature=", 0), 0u);
  EXPECT_EQ(take(body), take(oauth_serialize_url_parameters(count, params)));
  oauth_free_array(&count, &params);
}

// The signed result is the serialized signed array, whatever its base.
TEST(SignArray, ResultIsTheSerializedArray) {
  static const std::vector<std::vector<const char *>> kArrays = {
      {"http://host/p", "b=2", "a=1"},
      {"http://host/my path", "x y=1"},
      {"a=1", "b=2"},  // no base URL: element 0 serializes as a parameter
      {"http://host/p"},
      {},
  };
  for (const auto &elements : kArrays) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << elements.size() << " elements, " << (post ? "POST" : "GET"));
      int count = 0;
      char **params = nullptr;
      for (const char *e : elements) oauth_add_param_to_array(&count, &params, e);
      char *body = nullptr;
      const std::string result =
          take(oauth_sign_array2(&count, &params, post ? &body : nullptr, METHOD_HMAC_SHA1, nullptr,
                                 "ck", "cs", "t", "ts"));
      if (post) {
        EXPECT_EQ(result, params[0]);
        EXPECT_EQ(take(body), take(oauth_serialize_url_parameters(count, params)));
      } else {
        EXPECT_EQ(result, take(oauth_serialize_url(count, 0, params)));
      }
      oauth_free_array(&count, &params);
    }
  }
}

TEST(SignArray, ProcessNeverWritesThroughPostOut) {
  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  char *untouched = reinterpret_cast<char *>(0x1);
  oauth_sign_array2_process(&count, &params, &untouched, METHOD_PLAINTEXT, nullptr, "ck", "cs",
                            nullptr, "ts");
  EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));
  ASSERT_EQ(count, 7);
  EXPECT_STREQ(params[6], "oauth_signature=cs&ts");
  oauth_free_array(&count, &params);
}

TEST(SignArray, EmptyArrayDoesNotCrash) {
  int count = 0;
  char **params = nullptr;
  free(oauth_sign_array(&count, &params, nullptr, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(count, 6);
  oauth_free_array(&count, &params);
}

TEST(SignXmpp, AlwaysNull) {
  EXPECT_EQ(oauth_sign_xmpp("<x/>", METHOD_HMAC_SHA1, "cs", "ts"), nullptr);
  EXPECT_EQ(oauth_sign_xmpp(nullptr, 0, nullptr, nullptr), nullptr);
}

}  // namespace
