// SPDX-License-Identifier: MIT
// The signing pipeline through every entry point that signs or verifies:
// the URL functions (GET and POST mode), oauth_sign_header (query and form
// body), the array functions and oauth_verify_request. Suites: Pipeline
// (each awkward request signed over the base string RFC 5849, 3.4.1 gives
// it, held to a base string written out by hand and to the library's own
// verifier), PipelineRefuses (what no entry point may sign), PipelineArray
// (what an array element can and cannot say).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/common.h"
#include "support/reference.h"

namespace {

using test_support::take;

constexpr char kFixed[] = "oauth_nonce=nonce&oauth_timestamp=1700000000";
// The protocol parameters of every case, normalised: consumer key "ck",
// no token, HMAC-SHA1.
constexpr char kProtocol[] =
    "oauth_consumer_key=ck&oauth_nonce=nonce&oauth_signature_method=HMAC-SHA1"
    "&oauth_timestamp=1700000000&oauth_version=1.0";

struct Case {
  const char *label;
  const char *url;   // without the fixed nonce and timestamp
  const char *body;  // a form body, or null
  const char *uri;   // the base string URI (RFC 5849, 3.4.1.2)
  // The request's own parameters, normalised and sorted (3.4.1.3.2); all
  // of them sort before "oauth_".
  const char *params;
};

// Each row a request that kelvorin once signed wrong, or that peers read
// one way only.
const Case kCases[] = {
    // A name holding an encoded '=' is the name a=b (3.4.1.3.1: names and
    // values are decoded apart).
    {"name holding '='", "http://example.com/x?a%3Db=1", nullptr, "http://example.com/x",
     "a%3Db=1"},
    {"name holding '=' in a form body", "http://example.com/x", "a%3Db=1&c=d%3De",
     "http://example.com/x", "a%3Db=1&c=d%3De"},
    // '+' in a form body is a space, as in a query.
    {"'+' in a form body", "http://example.com/x", "c=a+b&b=%2B", "http://example.com/x",
     "b=%2B&c=a%20b"},
    {"'+' in a query", "http://example.com/x?c=a+b&b=%2B", nullptr, "http://example.com/x",
     "b=%2B&c=a%20b"},
    // RFC 3986, 3.3: an '&' before the '?' is part of the path.
    {"'&' in the path", "http://h.example/files/Tom&Jerry.txt?dl=1", nullptr,
     "http://h.example/files/Tom&Jerry.txt", "dl=1"},
    // A raw 0x01 is the byte 0x01, never an '&'.
    {"raw 0x01", "http://example.com/x?a=x\x01y", nullptr, "http://example.com/x", "a=x%01y"},
    {"raw 0x01 in a form body", "http://example.com/x", "a=x\x01y", "http://example.com/x",
     "a=x%01y"},
    {"bare name and empty value", "http://example.com/x?flag&e=", nullptr, "http://example.com/x",
     "e=&flag="},
};

std::string hmac_base(const char *method, const Case &c) {
  std::string params = c.params;
  const std::string all = params.empty() ? kProtocol : params + "&" + kProtocol;
  return std::string(method) + "&" + reference::escape(c.uri) + "&" + reference::escape(all);
}

std::string value_of(const std::string &text, const std::string &name, char separator) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(at, end - at);
    while (!field.empty() && field[0] == ' ') field.erase(0, 1);
    if (field.compare(0, name.size() + 1, name + "=") == 0) return field.substr(name.size() + 1);
    at = end + 1;
  }
  return "<absent>";
}

char *consumer_secret(void *, const char *, int) { return strdup("cs"); }
char *token_secret(void *, const char *, const char *) { return strdup(""); }

int verify(const char *method, const std::string &url, const char *authorization,
           const char *body) {
  OAuthVerifier verifier = {nullptr, consumer_secret, token_secret, nullptr, 1700000000, 0, 0};
  return oauth_verify_request(&verifier, method, url.c_str(), authorization,
                              body != nullptr ? "application/x-www-form-urlencoded" : nullptr,
                              body, body != nullptr ? std::strlen(body) : 0);
}

std::string with_fixed(const char *url) {
  return std::string(url) + (std::strchr(url, '?') != nullptr ? "&" : "?") + kFixed;
}

TEST(Pipeline, URLFunctionsSignEachRequestOverItsBaseString) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string want = reference::escape(
        reference::hmac_sha1("cs&", hmac_base(c.body != nullptr ? "POST" : "GET", c)));
    if (c.body == nullptr) {
      const std::string url = with_fixed(c.url);
      const std::string signed_url = take(oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1,
                                                          nullptr, "ck", "cs", nullptr, nullptr));
      EXPECT_EQ(value_of(signed_url, "oauth_signature", '&'), want) << signed_url;
      // Sent as signed: the normalised parameters, the name's '=' encoded.
      EXPECT_NE(signed_url.find(std::string("?") + c.params + "&"), std::string::npos)
          << signed_url;
      EXPECT_EQ(verify("GET", signed_url, nullptr, nullptr), OAUTH_VERIFIED) << signed_url;
    } else {
      const std::string text = std::string(c.url) + "?" + kFixed + "&" + c.body;
      char *body = nullptr;
      const std::string base = take(oauth_sign_url2(text.c_str(), &body, METHOD_HMAC_SHA1,
                                                    nullptr, "ck", "cs", nullptr, nullptr));
      const std::string form = take(body);
      EXPECT_EQ(base, c.url);
      EXPECT_EQ(value_of(form, "oauth_signature", '&'), want) << form;
      EXPECT_EQ(form.rfind(std::string(c.params) + "&", 0), 0u) << form;
      EXPECT_EQ(verify("POST", base, nullptr, form.c_str()), OAUTH_VERIFIED) << form;
    }
  }
}

TEST(Pipeline, SignHeaderSignsEachRequestAsTheURLFunctionsDo) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    const char *method = c.body != nullptr ? "POST" : "GET";
    const std::string want =
        reference::escape(reference::hmac_sha1("cs&", hmac_base(method, c)));
    const std::string url = with_fixed(c.url);
    const std::string header = take(oauth_sign_header(
        method, url.c_str(), c.body != nullptr ? "application/x-www-form-urlencoded" : nullptr,
        c.body, c.body != nullptr ? std::strlen(c.body) : 0, METHOD_HMAC_SHA1, nullptr, "ck", "cs",
        nullptr, nullptr));
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(value_of(header.substr(6), "oauth_signature", ','), "\"" + want + "\"") << header;
    // The URL as the caller wrote it, without the oauth_* fields the header
    // now carries, and the body as written.
    EXPECT_EQ(verify(method, c.url, header.c_str(), c.body), OAUTH_VERIFIED) << header;
  }
}

// What would be signed as another request than the one sent is refused by
// every entry point: a value or name that decodes to NUL (it would be cut
// there), a form body holding a NUL byte, a URL without "scheme://".
TEST(PipelineRefuses, ValuesThatDecodeToNulAndRelativeUrls) {
  const char *const urls[] = {"http://host/p?a=x%00y", "http://host/p?%00=1",
                              "http://host/p?b=1&a=%00"};
  for (const char *url : urls) {
    SCOPED_TRACE(url);
    for (bool post : {false, true}) {
      char *body = reinterpret_cast<char *>(0x1);
      EXPECT_EQ(oauth_sign_url2(url, post ? &body : nullptr, METHOD_HMAC_SHA1, nullptr, "ck", "cs",
                                nullptr, nullptr),
                nullptr);
      EXPECT_EQ(body, reinterpret_cast<char *>(0x1));
    }
    EXPECT_EQ(oauth_sign_header("GET", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, "ck",
                                "cs", nullptr, nullptr),
              nullptr);
    EXPECT_EQ(verify("GET", url, nullptr, nullptr), OAUTH_MALFORMED);
  }
  const std::string bodies[] = {"a=x%00y", "%00=1", std::string("a=x\0y", 5)};
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(oauth_sign_header("POST", "http://host/p", "application/x-www-form-urlencoded",
                                body.data(), body.size(), METHOD_HMAC_SHA1, nullptr, "ck", "cs",
                                nullptr, nullptr),
              nullptr);
  }
  for (const char *url : {"host/p?x=1", "/p?x=1", "://host/p", "?http://host/p", "a=1&http://h/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(oauth_sign_header("GET", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, "ck",
                                "cs", nullptr, nullptr),
              nullptr);
  }
}

// An array element is "name=value" read up to its first '=': a name can
// hold no '=' there, so the array functions sign "a=b=1" as name a, value
// "b=1", and a name holding '=' is signed only by the URL functions and
// oauth_sign_header. Element 0's '&' stays in the path.
TEST(PipelineArray, ElementIsReadUpToItsFirstEquals) {
  int count = 0;
  char **params = nullptr;
  for (const char *e : {"http://h.example/files/Tom&Jerry.txt", "a=b=1", "oauth_nonce=nonce",
                        "oauth_timestamp=1700000000"})
    oauth_add_param_to_array(&count, &params, e);
  const std::string url =
      take(oauth_sign_array2(&count, &params, nullptr, METHOD_HMAC_SHA1, nullptr, "ck", "cs",
                             nullptr, nullptr));
  oauth_free_array(&count, &params);
  EXPECT_EQ(url.rfind("http://h.example/files/Tom&Jerry.txt?a=b%3D1&", 0), 0u) << url;
  const std::string base = "GET&" + reference::escape("http://h.example/files/Tom&Jerry.txt") +
                           "&" + reference::escape(std::string("a=b%3D1&") + kProtocol);
  EXPECT_EQ(value_of(url, "oauth_signature", '&'),
            reference::escape(reference::hmac_sha1("cs&", base)));
  EXPECT_EQ(verify("GET", url, nullptr, nullptr), OAUTH_VERIFIED);
}

}  // namespace
