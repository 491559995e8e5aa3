// SPDX-License-Identifier: MIT
// Awkward requests against two independent OAuth 1.0 implementations from
// Debian: python3-oauthlib (its ResourceEndpoint with the default validator
// settings) and ruby-oauth. Suite Interop: each request of the table signed
// by kelvorin in every placement it allows and checked by both peers, and
// signed by both peers and checked by oauth_verify_request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/common.h"
#include "support/signing_support.h"

namespace {

using namespace signing_test;

// The peers' credentials (tests/support/oauthlib_peer.py, ruby_oauth_peer.rb):
// key and token as oauthlib's defaults want them, secrets with reserved
// characters.
constexpr char kConsumerKey[] = "interopConsumerKey0001";
constexpr char kConsumerSecret[] = "consumer secret&%+/=";
constexpr char kToken[] = "interopAccessToken0001";
constexpr char kTokenSecret[] = "token~secret:%20";
constexpr char kForm[] = "application/x-www-form-urlencoded";

struct Row {
  const char *label;
  const char *method;
  const char *url;
  const char *body;  // a form body, or null
};

// Names holding '=', '&', '+', '%' and UTF-8; empty names and values;
// repeated names; '+' and %20 in a query and a form body; a fragment;
// default and explicit ports; upper-case scheme and host; an '&' in the
// path.
const Row kRows[] = {
    {"name holding '='", "GET", "http://example.com/x?a%3Db=1", nullptr},
    {"names holding '&', '+', '%'", "GET", "http://example.com/x?a%26b=1&c%2Bd=2&e%25f=3", nullptr},
    {"UTF-8 name and value", "GET", "http://example.com/x?caf%C3%A9=cr%C3%A8me%20br%C3%BBl%C3%A9e",
     nullptr},
    {"empty name and empty values", "GET", "http://example.com/x?=1&e=&f=", nullptr},
    {"repeated names", "GET", "http://example.com/x?t=2&t=1&t=2&u=1", nullptr},
    {"'+' and %20 in a query", "GET", "http://example.com/x?q=a+b&r=a%20b&s=%2B", nullptr},
    {"'+' and %20 in a form body", "POST", "http://example.com/x", "q=a+b&r=a%20b&s=%2B"},
    {"name holding '=' in a form body", "POST", "http://example.com/x", "a%3Db=1&c=d%3De"},
    {"query and form body", "POST", "http://example.com/x?q=1&a%3Db=2", "q=2&z=%F0%9F%93%B7"},
    {"a fragment", "GET", "http://example.com/x?a=1#frag&b=2", nullptr},
    {"default port", "GET", "http://example.com:80/x?a=1", nullptr},
    {"default https port", "GET", "https://example.com:443/x?a=1", nullptr},
    {"explicit port", "GET", "http://example.com:8080/x?a=1", nullptr},
    {"upper-case scheme and host", "GET", "HTTP://EXAMPLE.COM/x?a=1", nullptr},
    {"upper-case https and port", "POST", "HTTPS://Example.COM:8443/x", "a=1"},
    {"'&' in the path", "GET", "http://example.com/files/Tom&Jerry.txt?dl=1", nullptr},
};

std::string hex_fields(const std::vector<std::string> &fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + hex(fields[i]);
  return line + "\n";
}

// Runs a peer over one line per request and returns its answers.
std::vector<std::string> ask(const TempDir &dir, const std::string &command,
                             const std::string &input) {
  write_file(dir.file("peer.in"), input);
  const int status = run(command + " < " + q(dir.file("peer.in")) + " > " + q(dir.file("peer.out")));
  EXPECT_EQ(status, 0) << command;
  return lines_of(read_file(dir.file("peer.out")));
}

std::string python_peer(const char *mode) {
  return "/usr/bin/python3 " + q(source_path("tests/support/oauthlib_peer.py")) + " " + mode;
}

std::string ruby_peer(const char *mode) {
  return "ruby " + q(source_path("tests/support/ruby_oauth_peer.rb")) + " " + mode;
}

// A request as it goes out.
struct Sent {
  std::string label, method, url, authorization, content_type, body;
};

std::string without_fragment(const std::string &url) { return url.substr(0, url.find('#')); }

// kelvorin signs each row in the header, and in the query (GET) or the
// body (POST).
std::vector<Sent> signed_by_kelvorin(int method) {
  std::vector<Sent> sent;
  for (const Row &r : kRows) {
    const bool post = r.body != nullptr;
    const std::string body = post ? r.body : "";
    char *header = oauth_sign_header(r.method, r.url, post ? kForm : nullptr,
                                     post ? r.body : nullptr, body.size(), method, "Example",
                                     kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
    EXPECT_NE(header, nullptr) << r.label;
    sent.push_back({std::string(r.label) + ", header", r.method, without_fragment(r.url),
                    header != nullptr ? take(header) : "", post ? kForm : "", body});
    if (!post) {
      sent.push_back({std::string(r.label) + ", query", r.method,
                      take(oauth_sign_url2(r.url, nullptr, method, nullptr, kConsumerKey,
                                           kConsumerSecret, kToken, kTokenSecret)),
                      "", "", ""});
    } else {
      const std::string text = std::string(r.url) + (std::strchr(r.url, '?') ? "&" : "?") + body;
      char *signed_body = nullptr;
      const std::string base = take(oauth_sign_url2(text.c_str(), &signed_body, method, nullptr,
                                                    kConsumerKey, kConsumerSecret, kToken,
                                                    kTokenSecret));
      sent.push_back({std::string(r.label) + ", body", r.method, base, "", kForm,
                      take(signed_body)});
    }
  }
  return sent;
}

class Interop : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(Interop, KelvorinSignsWhatOauthlibAndRubyOauthVerify) {
  for (int method : {static_cast<int>(METHOD_HMAC_SHA1), static_cast<int>(METHOD_HMAC_SHA256)}) {
    SCOPED_TRACE(method);
    const std::vector<Sent> sent = signed_by_kelvorin(method);
    std::string input;
    for (const Sent &s : sent)
      input += hex_fields({s.method, s.url, s.authorization, s.content_type, s.body});
    for (const std::string &peer : {python_peer("check"), ruby_peer("check")}) {
      if (method == METHOD_HMAC_SHA256 && peer.rfind("ruby", 0) == 0) continue;  // SHA-1 only
      const std::vector<std::string> verdicts = ask(dir_, peer, input);
      ASSERT_EQ(verdicts.size(), sent.size()) << peer;
      for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(verdicts[i], "ok") << peer << ": " << sent[i].label << "\n  " << sent[i].url
                                     << "\n  " << sent[i].authorization << "\n  " << sent[i].body;
    }
  }
}

char *consumer_secret(void *, const char *key, int) {
  return std::strcmp(key, kConsumerKey) == 0 ? strdup(kConsumerSecret) : nullptr;
}
char *token_secret(void *, const char *, const char *token) {
  return std::strcmp(token, kToken) == 0 ? strdup(kTokenSecret) : nullptr;
}

TEST_F(Interop, OauthlibAndRubyOauthSignWhatKelvorinVerifies) {
  struct Signing {
    std::string label, placement;
    const Row *row;
  };
  std::vector<Signing> signings;
  std::string input;
  for (const Row &r : kRows) {
    const bool post = r.body != nullptr;
    for (const char *placement : {"header", post ? "body" : "query"}) {
      signings.push_back({std::string(r.label) + ", " + placement, placement, &r});
      input += hex_fields({r.method, without_fragment(r.url), post ? r.body : "", placement,
                           "HMAC-SHA1"});
    }
  }
  OAuthVerifier verifier = {nullptr, consumer_secret, token_secret, nullptr, 0, 0, 0};
  for (const std::string &peer : {python_peer("sign"), ruby_peer("sign")}) {
    const std::vector<std::string> answers = ask(dir_, peer, input);
    ASSERT_EQ(answers.size(), signings.size()) << peer;
    for (size_t i = 0; i < signings.size(); ++i) {
      std::vector<std::string> f;
      size_t start = 0;
      for (size_t tab; (tab = answers[i].find('\t', start)) != std::string::npos; start = tab + 1)
        f.push_back(unhex(answers[i].substr(start, tab - start)));
      f.push_back(unhex(answers[i].substr(start)));
      ASSERT_EQ(f.size(), 3u) << peer << ": " << answers[i];
      const Row &r = *signings[i].row;
      // ruby-oauth copies the query's parameters into a body it signs in
      // (and sends them twice): no request another server would take either.
      if (peer.rfind("ruby", 0) == 0 && signings[i].placement == "body" &&
          std::strchr(r.url, '?') != nullptr)
        continue;
      const bool form = r.body != nullptr || signings[i].placement == "body";
      const int verdict =
          oauth_verify_request(&verifier, r.method, f[0].c_str(),
                               f[1].empty() ? nullptr : f[1].c_str(), form ? kForm : nullptr,
                               f[2].c_str(), f[2].size());
      EXPECT_EQ(verdict, OAUTH_VERIFIED)
          << peer << ": " << signings[i].label << ": " << oauth_verdict_text(verdict) << "\n  "
          << f[0] << "\n  " << f[1] << "\n  " << f[2];
    }
  }
}

}  // namespace
