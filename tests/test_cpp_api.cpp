// SPDX-License-Identifier: MIT
//
// The C++ interface (kelvorin.hpp) against the same independent verifier as
// the C tests: every request is signed and sent through the header's
// functions and checked by the oauthlib provider on loopback; the body hash
// by the openssl tool. Then the error paths (each throws kelvorin::error
// naming what failed, never showing a secret), the wiping of secrets, and
// the server side: requests signed by oauthlib's Client verified.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/provider_suite.h"
#include "kelvorin.hpp"
#include "support/ports.h"
#include "support/signing_support.h"

namespace {

using e2e::CONSUMER_KEY;
using e2e::CONSUMER_SECRET;
using e2e::json_field;
using e2e::TOKEN;
using e2e::TOKEN_SECRET;

class CppApi : public e2e::ProviderSuite<CppApi> {
 protected:
  static std::string secret_for(kelvorin::method m) {
    return kelvorin::is_rsa(m) ? provider.key_pem : CONSUMER_SECRET;
  }
  static kelvorin::credentials keys_for(kelvorin::method m) {
    return kelvorin::credentials(CONSUMER_KEY, secret_for(m), TOKEN, TOKEN_SECRET);
  }
};

// What the provider must have seen of a verified request.
void expect_verified(const std::string &answer, kelvorin::method m, const char *placement,
                     const char *http_method, const char *token = TOKEN) {
  EXPECT_EQ(json_field(answer, "verdict"), "verified") << answer;
  EXPECT_EQ(json_field(answer, "signature_method"), kelvorin::to_string(m)) << answer;
  EXPECT_EQ(json_field(answer, "placement"), placement) << answer;
  EXPECT_EQ(json_field(answer, "method"), http_method) << answer;
  EXPECT_EQ(json_field(answer, "token"), token) << answer;
}

// A client request in every placement, with the bodies of today's APIs: the
// provider checks each signature, and sees the query and form fields
// decoded as they were meant.
TEST_F(CppApi, ClientRequestsVerifyAtTheProvider) {
  using kelvorin::method;
  using kelvorin::placement;
  struct Case {
    const char *name;
    method m;
    placement where;
    const char *http_method;
    const char *path_and_query;
    std::vector<std::string> lines;
    std::optional<std::string> body;
    const char *placement_seen;
    const char *param;  // a parameter the provider must see, and its value
    const char *value;
  };
  const char *json = "Content-Type: application/json";
  const char *form = "Content-Type: application/x-www-form-urlencoded";
  const Case cases[] = {
      {"HMAC-SHA1, JSON in the header",
       method::hmac_sha1,
       placement::header,
       "POST",
       "/notes?lang=fr",
       {json},
       std::string(R"({"text":"caf\u00e9 & cr\u00e8me"})"),
       "header",
       "lang",
       "fr"},
      {"HMAC-SHA256, JSON in the header",
       method::hmac_sha256,
       placement::header,
       "POST",
       "/notes?lang=de",
       {json},
       std::string(R"({"text":"Stra\u00dfe"})"),
       "header",
       "lang",
       "de"},
      {"HMAC-SHA512, JSON PUT in the header",
       method::hmac_sha512,
       placement::header,
       "PUT",
       "/notes/8",
       {"content-type: application/json; charset=utf-8"},
       std::string("[]"),
       "header",
       "<none>",
       ""},
      {"RSA-SHA256, GET in the query",
       method::rsa_sha256,
       placement::query,
       "GET",
       "/photos?size=big",
       {},
       std::nullopt,
       "query",
       "size",
       "big"},
      {"RSA-SHA512, form POST in the header",
       method::rsa_sha512,
       placement::header,
       "POST",
       "/notes",
       {form},
       std::string("x=%E6%97%A5"),
       "header",
       "x",
       "日"},
      {"HMAC-SHA1, form POST in the header",
       method::hmac_sha1,
       placement::header,
       "POST",
       "/notes",
       {form},
       std::string("title=Caf%C3%A9+cr%C3%A8me&tag=a%26b"),
       "header",
       "title",
       "Café crème"},
      {"RSA-SHA1, GET in the header",
       method::rsa_sha1,
       placement::header,
       "GET",
       "/photos?size=original&q=%21%2A%27",
       {},
       std::nullopt,
       "header",
       "q",
       "!*'"},
      {"RSA-SHA1, JSON PUT in the header",
       method::rsa_sha1,
       placement::header,
       "PUT",
       "/notes/7",
       {json, "X-Trace: 1"},
       std::string(R"({"a":[1,2]})"),
       "header",
       "<none>",
       ""},
      {"PLAINTEXT, DELETE in the header",
       method::plaintext,
       placement::header,
       "DELETE",
       "/notes/7?soft=1",
       {},
       std::nullopt,
       "header",
       "soft",
       "1"},
      {"HMAC-SHA1, GET in the query",
       method::hmac_sha1,
       placement::query,
       "GET",
       "/photos?title=Caf%C3%A9",
       {},
       std::nullopt,
       "query",
       "title",
       "Café"},
      {"HMAC-SHA1, JSON POST in the query",
       method::hmac_sha1,
       placement::query,
       "POST",
       "/notes?lang=it",
       {json},
       std::string(R"({"text":"ciao"})"),
       "query",
       "lang",
       "it"},
      {"RSA-SHA1, form POST in the body",
       method::rsa_sha1,
       placement::body,
       "POST",
       "/notes",
       {},
       std::string("text=a%20b&n=1"),
       "body",
       "text",
       "a b"},
      {"PLAINTEXT, form POST in the body",
       method::plaintext,
       placement::body,
       "POST",
       "/notes",
       {form},
       std::string("n=2"),
       "body",
       "n",
       "2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kelvorin::client api(keys_for(c.m), c.m);
    api.set_placement(c.where).set_realm(std::string("Notes"));
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    kelvorin::response r =
        api.request(c.http_method, provider.base + c.path_and_query, c.lines, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.rfind("HTTP/", 0), 0u) << r.headers;
    EXPECT_EQ(r.header("content-type").value_or("<none>"), "application/json; charset=utf-8");
    expect_verified(r.body, c.m, c.placement_seen, c.http_method);
    if (std::string(c.param) != "<none>") {
      EXPECT_EQ(json_field(r.body, c.param), c.value);
    }
    if (c.where == placement::header) {
      EXPECT_EQ(json_field(r.body, "realm"), "Notes");
    }
    // A JSON body is covered by oauth_body_hash, which the provider checks
    // against the bytes it received; a form body is signed field by field.
    bool json_body = false;
    for (const std::string &line : c.lines) json_body |= line.find("json") != std::string::npos;
    EXPECT_EQ(json_field(r.body, "body_hash") != "<absent>", c.body && json_body) << r.body;
  }
}

// request_options: the body hash left out, retries and redirects signed
// afresh, a sink and progress as std::function, what they throw rethrown,
// and the failure code of error.
TEST_F(CppApi, RequestOptions) {
  using kelvorin::method;
  kelvorin::client api(keys_for(method::hmac_sha1));
  kelvorin::request_options o;
  o.placement = kelvorin::placement::query;
  o.body_hash = false;
  api.set_options(o);
  kelvorin::response plain =
      api.post(provider.base + "/notes", "application/json", R"({"text":"x"})");
  expect_verified(plain.body, method::hmac_sha1, "query", "POST");
  EXPECT_EQ(json_field(plain.body, "body_hash"), "<absent>") << plain.body;
  EXPECT_NE(plain.body.find("\"body_hash\": null"), std::string::npos) << plain.body;

  // A redirect and a busy reply, each hop and attempt signed afresh; the
  // sink sees the final body only, the progress its bytes.
  std::string streamed;
  long long seen = 0;
  kelvorin::request_options chain;
  chain.max_redirects = 2;
  chain.retries = 1;
  chain.sink = [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  chain.progress = [&](const kelvorin::transfer_progress &p) {
    seen = p.down_now;
    return true;
  };
  api.set_options(chain);
  kelvorin::response r = api.get(provider.base + "/hop/307/busy/503/cpp-options");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  expect_verified(streamed, method::hmac_sha1, "header", "GET");
  EXPECT_EQ(seen, static_cast<long long>(streamed.size()));

  // A progress callback that says stop, and one that throws.
  kelvorin::request_options stop;
  stop.progress = [](const kelvorin::transfer_progress &) { return false; };
  try {
    api.set_options(stop).get(provider.base + "/bytes/100000");
    ADD_FAILURE() << "no error";
  } catch (const kelvorin::error &e) {
    EXPECT_EQ(e.code(), 42);
    EXPECT_STREQ(e.reason(), "stopped by the progress callback");
  }
  kelvorin::request_options throwing;
  throwing.sink = [](std::string_view) -> bool { throw std::out_of_range("sink full"); };
  EXPECT_THROW(api.set_options(throwing).get(provider.base + "/bytes/100"), std::out_of_range);

  // The libcurl code of a refused connection, and -1 for a request refused
  // before sending.
  const int closed_port = ports::free_loopback_port();
  ASSERT_GT(closed_port, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  try {
    kelvorin::request("GET", closed, {}, std::nullopt, kelvorin::request_options{});
    ADD_FAILURE() << "no error";
  } catch (const kelvorin::error &e) {
    EXPECT_EQ(e.code(), 7);
  }
  try {
    api.set_options({}).get(provider.base + "/x", {"X-A: 1\nX-B: 2"});
    ADD_FAILURE() << "no error";
  } catch (const kelvorin::error &e) {
    EXPECT_EQ(e.code(), -1);
  }
}

// download() streams into the file and replaces it only with a 2xx body;
// upload() streams a file, its body hash checked by the provider.
TEST_F(CppApi, DownloadAndUpload) {
  using kelvorin::method;
  char pattern[] = "/tmp/kelvorin-cpp-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/data.bin";
  const kelvorin::client api(keys_for(method::rsa_sha256), method::rsa_sha256);
  kelvorin::response got = api.download(provider.base + "/bytes/300000", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.empty());
  std::string bytes;
  {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char chunk[8192];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, n);
    std::fclose(in);
  }
  ASSERT_EQ(bytes.size(), 300000u);
  for (std::size_t i = 0; i < bytes.size(); i += 4099)
    ASSERT_EQ(bytes[i], static_cast<char>('a' + (i % 65536) % 26)) << i;

  // A refused request (the wrong secret) leaves the file as it was.
  const kelvorin::client wrong(kelvorin::credentials(CONSUMER_KEY, "not-the-secret", TOKEN,
                                                     TOKEN_SECRET));
  kelvorin::response refused = wrong.download(provider.base + "/bytes/10", path);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("invalid signature"), std::string::npos) << refused.body;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 300000);
  EXPECT_NE(stat((path + ".part").c_str(), &info), 0);

  kelvorin::response up = api.upload("PUT", provider.base + "/files/data.bin", path);
  expect_verified(up.body, method::rsa_sha256, "header", "PUT");
  EXPECT_NE(up.body.find("\"body_length\": 300000"), std::string::npos) << up.body;
  EXPECT_NE(json_field(up.body, "body_hash"), "<absent>");
  EXPECT_THROW(api.upload("PUT", provider.base + "/files/x", dir + "/missing"), kelvorin::error);
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

// The shortcuts: get() and post() sign in the header.
TEST_F(CppApi, GetAndPostShortcuts) {
  const kelvorin::client api(keys_for(kelvorin::method::hmac_sha1));
  kelvorin::response got = api.get(provider.base + "/photos?size=small");
  expect_verified(got.body, kelvorin::method::hmac_sha1, "header", "GET");
  EXPECT_EQ(json_field(got.body, "size"), "small");
  kelvorin::response posted =
      api.post(provider.base + "/notes", "application/json", R"({"text":"hello"})");
  expect_verified(posted.body, kelvorin::method::hmac_sha1, "header", "POST");
}

// sign_url() and sign_form() give what the unsigned request() sends as it
// is; the provider verifies both.
TEST_F(CppApi, SignUrlAndSignFormSentAsTheyAre) {
  for (kelvorin::method m : kelvorin::all_methods) {
    SCOPED_TRACE(kelvorin::to_string(m));
    const kelvorin::credentials keys = keys_for(m);
    std::string url =
        kelvorin::sign_url(provider.base + "/photos?title=Caf%C3%A9+au+lait", keys, m);
    kelvorin::response r = kelvorin::request("GET", url);
    expect_verified(r.body, m, "query", "GET");
    EXPECT_EQ(json_field(r.body, "title"), "Café au lait");

    kelvorin::signed_form f = kelvorin::sign_form(provider.base + "/notes", "a=1&b=x%20y", keys, m);
    EXPECT_EQ(f.url, provider.base + "/notes");
    r = kelvorin::request("POST", f.url, {"Content-Type: application/x-www-form-urlencoded"},
                          f.body);
    expect_verified(r.body, m, "body", "POST");
    EXPECT_EQ(json_field(r.body, "b"), "x y");
  }
}

// The header value for a JSON body carries oauth_body_hash, the SHA-1 of the
// exact body bytes as the openssl tool computes it; a form body is signed
// with its fields instead, and carries none.
TEST_F(CppApi, AuthorizationHeaderBodyHashMatchesOpenssl) {
  signing_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string body("{\"bytes\":\"a\0b\"}", 15);  // a NUL inside, sent as is
  signing_test::write_file(dir.file("body"), body);
  ASSERT_EQ(signing_test::run("openssl dgst -sha1 -binary " + signing_test::q(dir.file("body")) +
                              " | openssl base64 -A > " + signing_test::q(dir.file("digest"))),
            0);
  std::string digest = signing_test::read_file(dir.file("digest"));
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  std::string encoded;
  for (char ch : digest)
    encoded += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);

  const kelvorin::credentials keys = keys_for(kelvorin::method::hmac_sha1);
  kelvorin::header_options options;
  options.body = body;
  options.content_type = "application/json";
  std::string header = kelvorin::authorization_header("POST", provider.base + "/notes", keys,
                                                      kelvorin::method::hmac_sha1, options);
  EXPECT_EQ(header.rfind("OAuth ", 0), 0u) << header;
  EXPECT_NE(header.find("oauth_body_hash=\"" + encoded + "\""), std::string::npos)
      << header << " / " << encoded;
  kelvorin::response r =
      kelvorin::request("POST", provider.base + "/notes",
                        {"Content-Type: application/json", "Authorization: " + header}, body);
  expect_verified(r.body, kelvorin::method::hmac_sha1, "header", "POST");

  options.body = "a=1";
  options.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  header = kelvorin::authorization_header("POST", provider.base + "/notes", keys,
                                          kelvorin::method::hmac_sha1, options);
  EXPECT_EQ(header.find("oauth_body_hash"), std::string::npos) << header;
}

// The three legs: a request token for "oob", the authorize URL (the
// provider approves at once and answers with the verifier), the access
// token, and a request with it. The spent request token is refused, and
// the refusal is an error carrying the status.
TEST_F(CppApi, ThreeLeggedFlow) {
  kelvorin::client api(kelvorin::credentials(CONSUMER_KEY, CONSUMER_SECRET));
  const kelvorin::token request_token = api.request_token(provider.base + "/oauth/request_token");
  ASSERT_FALSE(request_token.token.empty());
  ASSERT_FALSE(request_token.secret.empty());

  const std::string approve =
      kelvorin::authorize_url(provider.base + "/oauth/authorize", request_token);
  EXPECT_EQ(approve.rfind(provider.base + "/oauth/authorize?oauth_token=", 0), 0u) << approve;
  kelvorin::response approval = kelvorin::request("GET", approve);
  ASSERT_EQ(approval.status, 200) << approval.body;
  EXPECT_EQ(kelvorin::param_value(approval.body, "oauth_token").value_or("<none>"),
            request_token.token);
  const std::optional<std::string> verifier =
      kelvorin::param_value(approval.body, "oauth_verifier");
  ASSERT_TRUE(verifier.has_value()) << approval.body;

  const kelvorin::token access =
      api.access_token(provider.base + "/oauth/access_token", request_token, *verifier);
  EXPECT_NE(access.token, request_token.token);
  api.use_token(access);
  EXPECT_EQ(api.keys().token(), access.token);
  kelvorin::response r = api.get(provider.base + "/photos?size=small");
  expect_verified(r.body, kelvorin::method::hmac_sha1, "header", "GET", access.token.c_str());

  try {
    (void)api.access_token(provider.base + "/oauth/access_token", request_token, *verifier);
    ADD_FAILURE() << "a spent request token gave an access token";
  } catch (const kelvorin::error &e) {
    EXPECT_STREQ(e.operation(), "client::access_token");
    EXPECT_EQ(e.status(), 401) << e.what();
    EXPECT_EQ(std::string(e.what()).find(request_token.secret), std::string::npos);
  }
}

// A port on loopback that refuses connections: bound, never listening.
struct RefusingPort {
  int fd = -1;
  int port = 0;
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd >= 0) close(fd);
  }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
};

// Each failure throws kelvorin::error naming the operation and the reason;
// none shows a secret, and nothing is sent for a request refused before
// sending.
TEST_F(CppApi, FailuresThrowOneErrorTypeWithoutSecrets) {
  using kelvorin::method;
  RefusingPort refusing;
  ASSERT_GT(refusing.port, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port) + "/x";
  const std::string url = provider.base + "/photos";
  const std::string bad_key =
      "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  const kelvorin::credentials hmac(CONSUMER_KEY, CONSUMER_SECRET, TOKEN, TOKEN_SECRET);
  const kelvorin::credentials broken_rsa(CONSUMER_KEY, bad_key, TOKEN, TOKEN_SECRET);
  const method unknown = static_cast<method>(9);
  struct Case {
    const char *name;
    std::function<void()> call;
    const char *operation;
    const char *reason;  // a part of the reason
  };
  const Case cases[] = {
      {"refused connection", [&] { kelvorin::client(hmac).get(closed); }, "client::get", "refused"},
      {"refused connection, unsigned", [&] { kelvorin::request("GET", closed); }, "request",
       "refused"},
      {"bad RSA key, sign_url", [&] { kelvorin::sign_url(url, broken_rsa, method::rsa_sha1); },
       "sign_url", "RSA"},
      {"bad RSA key, sign_form",
       [&] { kelvorin::sign_form(url, "a=1", broken_rsa, method::rsa_sha1); }, "sign_form", "RSA"},
      {"bad RSA key, header",
       [&] { kelvorin::authorization_header("GET", url, broken_rsa, method::rsa_sha1); },
       "authorization_header", "cannot be signed"},
      {"bad RSA key, client", [&] { kelvorin::client(broken_rsa, method::rsa_sha1).get(url); },
       "client::get", "cannot be signed"},
      {"unknown signature method name", [] { kelvorin::parse_method("HMAC-MD5"); }, "parse_method",
       "unknown signature method \"HMAC-MD5\""},
      {"unknown signature method value", [&] { kelvorin::sign_url(url, hmac, unknown); },
       "sign_url", "unknown signature method 9"},
      {"unknown method for a client", [&] { kelvorin::client c(hmac, unknown); }, "client",
       "unknown signature method 9"},
      {"HTTP method that is no token", [&] { kelvorin::authorization_header("GE T", url, hmac); },
       "authorization_header", "cannot be signed"},
      {"header line with a line break",
       [&] { kelvorin::client(hmac).get(url, {"X-A: 1\r\nX-B: 2"}); }, "client::get", "break"},
      {"NUL byte in a URL", [&] { kelvorin::sign_url(std::string("http://a/\0b", 11), hmac); },
       "sign_url", "the URL holds a NUL byte"},
      {"NUL byte in a secret", [] { kelvorin::credentials(CONSUMER_KEY, std::string("s\0t", 3)); },
       "credentials", "the consumer secret holds a NUL byte"},
      {"JSON body in the body",
       [&] {
         kelvorin::client(hmac)
             .set_placement(kelvorin::placement::body)
             .request("POST", url, {"Content-Type: application/json"}, std::string_view("{}"));
       },
       "client::request", "form"},
      {"token reply without a secret", [] { kelvorin::parse_token("oauth_token=a&x=1"); },
       "parse_token", "oauth_token_secret"},
      {"request token for the wrong secret",
       [&] {
         kelvorin::client(kelvorin::credentials(CONSUMER_KEY, "not-the-secret"))
             .request_token(provider.base + "/oauth/request_token");
       },
       "client::request_token", "HTTP 401"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const kelvorin::error &e) {
      EXPECT_STREQ(e.operation(), c.operation);
      EXPECT_NE(std::string(e.reason()).find(c.reason), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()), std::string("kelvorin::") + c.operation + ": " + e.reason());
      for (const char *secret : {CONSUMER_SECRET, TOKEN_SECRET, "bm90IGEga2V5"})
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
}

// The names of the protocol, both ways; the optional replies of
// param_value() (absent is not "").
TEST(CppApiValues, MethodNamesAndParamValues) {
  using kelvorin::method;
  // The names and values of the protocol and of the C interface.
  const struct {
    method m;
    int value;
    const char *name;
  } methods[] = {{method::hmac_sha1, METHOD_HMAC_SHA1, "HMAC-SHA1"},
                 {method::rsa_sha1, METHOD_RSA_SHA1, "RSA-SHA1"},
                 {method::plaintext, METHOD_PLAINTEXT, "PLAINTEXT"},
                 {method::hmac_sha256, METHOD_HMAC_SHA256, "HMAC-SHA256"},
                 {method::rsa_sha256, METHOD_RSA_SHA256, "RSA-SHA256"},
                 {method::hmac_sha512, METHOD_HMAC_SHA512, "HMAC-SHA512"},
                 {method::rsa_sha512, METHOD_RSA_SHA512, "RSA-SHA512"}};
  ASSERT_EQ(std::size(methods), std::size(kelvorin::all_methods));
  for (const auto &expected : methods) {
    EXPECT_EQ(static_cast<int>(expected.m), expected.value);
    EXPECT_STREQ(kelvorin::to_string(expected.m), expected.name);
    EXPECT_EQ(kelvorin::parse_method(expected.name), expected.m);
    EXPECT_EQ(kelvorin::is_rsa(expected.m), std::string(expected.name).rfind("RSA-", 0) == 0);
  }
  EXPECT_THROW(kelvorin::parse_method("hmac-sha1"), kelvorin::error);
  EXPECT_THROW(kelvorin::to_string(static_cast<method>(-1)), kelvorin::error);

  const std::string reply = "oauth_token=a%2Bb&oauth_token_secret=c+d&empty=&flag\r\n";
  EXPECT_EQ(kelvorin::param_value(reply, "oauth_token"), std::optional<std::string>("a+b"));
  EXPECT_EQ(kelvorin::param_value(reply, "empty"), std::optional<std::string>(""));
  EXPECT_EQ(kelvorin::param_value(reply, "flag"), std::optional<std::string>(""));
  EXPECT_EQ(kelvorin::param_value(reply, "missing"), std::nullopt);
  const kelvorin::token t = kelvorin::parse_token(reply);
  EXPECT_EQ(t.token, "a+b");
  EXPECT_EQ(t.secret, "c d");
  EXPECT_EQ(kelvorin::authorize_url("https://x.example/auth?lang=fr#top", t),
            "https://x.example/auth?lang=fr&oauth_token=a%2Bb#top");
}

// Secrets are cleared when their holders go: a short secret lives inside
// the object itself, so the storage can be read back once the destructor
// ran (a long one lives in a block that is wiped the same way, then freed).
TEST(CppApiValues, SecretsAreClearedOnDestruction) {
  const std::string secret = "p4ss";  // short enough to stay in the object
  // Any three bytes of it in a row count: clearing the length byte or the
  // first character alone does not clear a secret.
  auto holds_secret = [&](const unsigned char *bytes, size_t size) {
    const std::string all(reinterpret_cast<const char *>(bytes), size);
    return all.find(secret.substr(0, 3)) != std::string::npos ||
           all.find(secret.substr(1)) != std::string::npos;
  };
  {
    alignas(kelvorin::credentials) unsigned char storage[sizeof(kelvorin::credentials)];
    // Padding too: every byte defined, by stores the compiler keeps (a plain
    // memset before a constructor may be dropped as dead).
    kelvorin::detail::wipe(storage, sizeof storage);
    auto *keys = new (storage) kelvorin::credentials("key", secret, "tok", secret);
    ASSERT_TRUE(holds_secret(storage, sizeof storage));
    keys->~credentials();
    EXPECT_FALSE(holds_secret(storage, sizeof storage));
  }
  {
    // What a move leaves behind is cleared too.
    alignas(kelvorin::credentials) unsigned char storage[sizeof(kelvorin::credentials)];
    // Padding too: every byte defined, by stores the compiler keeps (a plain
    // memset before a constructor may be dropped as dead).
    kelvorin::detail::wipe(storage, sizeof storage);
    auto *keys = new (storage) kelvorin::credentials("key", secret);
    kelvorin::credentials moved(std::move(*keys));
    EXPECT_EQ(moved.consumer_secret(), secret);
    keys->~credentials();
    EXPECT_FALSE(holds_secret(storage, sizeof storage));
  }
  {
    alignas(kelvorin::token) unsigned char storage[sizeof(kelvorin::token)];
    // Padding too: every byte defined, by stores the compiler keeps (a plain
    // memset before a constructor may be dropped as dead).
    kelvorin::detail::wipe(storage, sizeof storage);
    auto *t = new (storage) kelvorin::token{"tok", secret};
    ASSERT_TRUE(holds_secret(storage, sizeof storage));
    t->~token();
    EXPECT_FALSE(holds_secret(storage, sizeof storage));
  }
}

// ---------------------------------------------------------------------
// The server side: requests signed by python3-oauthlib's Client
// (tests/support/oauthlib_client.py) verify through verify_request(), and
// each fault gets the verdict that names it.
// ---------------------------------------------------------------------

constexpr long long kSignedAt = 1700000000;

struct PeerRequest {
  const char *label;
  const char *signature_method;
  const char *placement;  // header, query or body
  const char *realm;      // null: none
  const char *http_method;
  const char *url;
  const char *body;  // null: none
  const char *content_type;
};

struct SignedByPeer {
  std::string http_method, url, body, content_type;
  std::optional<std::string> authorization;
};

std::string peer_field(const char *text) { return text == nullptr ? "-" : signing_test::hex(text); }

// Signs every request with oauthlib's Client, in one run of the peer.
std::vector<SignedByPeer> sign_with_oauthlib(const signing_test::TempDir &dir,
                                             const std::string &rsa_private_pem,
                                             const std::vector<PeerRequest> &requests) {
  std::string input;
  for (const PeerRequest &r : requests) {
    const bool rsa = std::strncmp(r.signature_method, "RSA-", 4) == 0;
    const std::string nonce = std::string("nonce") + std::to_string(input.size());
    const std::string fields[] = {peer_field(r.signature_method),
                                  peer_field(r.placement),
                                  peer_field(r.realm),
                                  peer_field(r.http_method),
                                  peer_field(r.url),
                                  peer_field(r.body),
                                  peer_field(r.content_type),
                                  peer_field(CONSUMER_KEY),
                                  peer_field(rsa ? rsa_private_pem.c_str() : CONSUMER_SECRET),
                                  peer_field(TOKEN),
                                  peer_field(TOKEN_SECRET),
                                  peer_field(nonce.c_str()),
                                  peer_field(std::to_string(kSignedAt).c_str()),
                                  "-"};  // the body hash: oauthlib's own (SHA-1)
    for (const std::string &f : fields) input += (&f == fields ? "" : "\t") + f;
    input += "\n";
  }
  signing_test::write_file(dir.file("peer.in"), input);
  std::vector<SignedByPeer> out;
  if (signing_test::run(
          "/usr/bin/python3 " +
          signing_test::q(signing_test::source_path("tests/support/oauthlib_client.py")) + " < " +
          signing_test::q(dir.file("peer.in")) + " > " + signing_test::q(dir.file("peer.out"))) !=
      0)
    return out;
  auto unfield = [](const std::string &f) {
    return f == "-" ? std::string() : signing_test::unhex(f);
  };
  const std::vector<std::string> lines =
      signing_test::lines_of(signing_test::read_file(dir.file("peer.out")));
  for (size_t i = 0; i < lines.size() && i < requests.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream in(lines[i]);
    for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
    if (f.size() != 3) break;
    SignedByPeer s;
    s.http_method = requests[i].http_method;
    s.url = unfield(f[0]);
    if (f[1] != "-") s.authorization = unfield(f[1]);
    s.body = unfield(f[2]);
    s.content_type = requests[i].content_type != nullptr ? requests[i].content_type : "";
    out.push_back(s);
  }
  return out;
}

// A server's view: one consumer and one token, nonces kept in memory.
struct Server {
  std::string consumer_secret = CONSUMER_SECRET;
  std::string certificate;
  std::set<std::string> nonces;
  kelvorin::verifier v;

  Server() {
    v.consumer_secret = [this](std::string_view key,
                               kelvorin::method m) -> std::optional<std::string> {
      if (key != CONSUMER_KEY) return std::nullopt;
      return kelvorin::is_rsa(m) ? certificate : consumer_secret;
    };
    v.token_secret = [](std::string_view key,
                        std::string_view token) -> std::optional<std::string> {
      if (key != CONSUMER_KEY || token != TOKEN) return std::nullopt;
      return std::string(TOKEN_SECRET);
    };
    v.nonce_is_new = [this](std::string_view key, std::optional<std::string_view> token,
                            std::string_view nonce, long long timestamp) {
      std::string entry = std::string(key) + "&" + std::string(token.value_or("-")) + "&" +
                          std::string(nonce) + "&" + std::to_string(timestamp);
      return nonces.insert(entry).second;
    };
    v.now = kSignedAt + 30;
    v.accepted.assign(std::begin(kelvorin::all_methods), std::end(kelvorin::all_methods));
  }

  kelvorin::verdict judge(const SignedByPeer &r) const {
    std::optional<std::string_view> type;
    if (!r.content_type.empty()) type = r.content_type;
    std::optional<std::string_view> authorization;
    if (r.authorization) authorization = *r.authorization;
    return kelvorin::verify_request(v, r.http_method, r.url, authorization, type, r.body);
  }
};

class CppApiVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(signing_test::make_rsa_key(dir, "peer", 2048, &key));
    server.certificate = key.certificate_pem;
  }
  std::vector<SignedByPeer> sign(const std::vector<PeerRequest> &requests) {
    std::vector<SignedByPeer> out = sign_with_oauthlib(dir, key.private_pem, requests);
    EXPECT_EQ(out.size(), requests.size()) << "oauthlib did not sign every request";
    return out;
  }
  signing_test::TempDir dir;
  signing_test::RsaKey key;
  Server server;
};

const char kJson[] = "application/json";
const char kForm[] = "application/x-www-form-urlencoded";

TEST_F(CppApiVerify, RequestsSignedByOauthlibVerifyOnceEach) {
  const std::vector<PeerRequest> requests = {
      {"HMAC-SHA1, JSON in the header", "HMAC-SHA1", "header", nullptr, "POST",
       "http://api.example.com/notes?lang=fr", R"({"text":"caf\u00e9"})", kJson},
      {"HMAC-SHA256 with realm", "HMAC-SHA256", "header", "Photos", "GET",
       "http://api.example.com:8080/photos?size=original&q=%E2%82%AC", nullptr, nullptr},
      {"HMAC-SHA512 in the query", "HMAC-SHA512", "query", nullptr, "GET",
       "https://api.example.com/r?b=2&a=1&a=", nullptr, nullptr},
      {"HMAC-SHA1 form body", "HMAC-SHA1", "body", nullptr, "POST", "http://api.example.com/r",
       "c=3+4&d=%C3%A9", kForm},
      {"RSA-SHA256 in the header", "RSA-SHA256", "header", nullptr, "PUT",
       "http://api.example.com/items/7", R"({"done":true})", kJson},
      {"PLAINTEXT in the header", "PLAINTEXT", "header", nullptr, "DELETE",
       "https://api.example.com/items/7", nullptr, nullptr},
  };
  const std::vector<SignedByPeer> signed_requests = sign(requests);
  for (size_t i = 0; i < signed_requests.size(); ++i) {
    SCOPED_TRACE(requests[i].label);
    EXPECT_EQ(server.judge(signed_requests[i]), kelvorin::verdict::verified);
    EXPECT_EQ(server.judge(signed_requests[i]), kelvorin::verdict::replayed_nonce);
  }
  EXPECT_STREQ(kelvorin::to_string(kelvorin::verdict::verified),
               oauth_verdict_text(OAUTH_VERIFIED));
}

TEST_F(CppApiVerify, EachFaultGetsItsVerdict) {
  using kelvorin::verdict;
  struct Fault {
    const char *name;
    std::function<void(SignedByPeer &, Server &)> spoil;
    verdict expected;
  };
  auto replace = [](std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  const Fault faults[] = {
      {"changed body", [](SignedByPeer &r, Server &) { r.body = R"({"text":"cafe"})"; },
       verdict::bad_signature},
      {"changed query", [&](SignedByPeer &r, Server &) { replace(r.url, "lang=fr", "lang=de"); },
       verdict::bad_signature},
      {"wrong consumer secret",
       [](SignedByPeer &, Server &s) { s.consumer_secret = "not-the-secret"; },
       verdict::bad_signature},
      {"unknown consumer",
       [](SignedByPeer &, Server &s) {
         s.v.consumer_secret = [](std::string_view, kelvorin::method) {
           return std::optional<std::string>();
         };
       },
       verdict::unknown_consumer},
      {"unknown token",
       [](SignedByPeer &, Server &s) {
         s.v.token_secret = [](std::string_view, std::string_view) {
           return std::optional<std::string>();
         };
       },
       verdict::unknown_token},
      {"an hour later", [](SignedByPeer &, Server &s) { s.v.now = kSignedAt + 3600; },
       verdict::stale_timestamp},
      {"method not accepted",
       [](SignedByPeer &, Server &s) { s.v.accepted = {kelvorin::method::hmac_sha256}; },
       verdict::unsupported_method},
      {"no Authorization header", [](SignedByPeer &r, Server &) { r.authorization.reset(); },
       verdict::missing_parameter},
      {"version 2.0",
       [&](SignedByPeer &r, Server &) {
         replace(*r.authorization, "oauth_version=\"1.0\"", "oauth_version=\"2.0\"");
       },
       verdict::malformed},
      {"NUL byte in the header",
       [](SignedByPeer &r, Server &) { r.authorization->insert(6, 1, '\0'); }, verdict::malformed},
  };
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    const std::vector<SignedByPeer> genuine =
        sign({{"fault", "HMAC-SHA1", "header", nullptr, "POST",
               "http://api.example.com/notes?lang=fr", R"({"text":"caf\u00e9"})", kJson}});
    ASSERT_EQ(genuine.size(), 1u);
    SignedByPeer request = genuine[0];
    Server judge;
    judge.certificate = key.certificate_pem;
    f.spoil(request, judge);
    EXPECT_EQ(judge.judge(request), f.expected) << kelvorin::to_string(judge.judge(request));
    EXPECT_TRUE(judge.nonces.empty()) << "a refused request burnt its nonce";
  }
}

// A callback that throws: verify_request() throws the same, once the C call
// is over; a verifier without its callbacks is an error, not a verdict.
TEST_F(CppApiVerify, CallbackExceptionsReachTheCaller) {
  const std::vector<SignedByPeer> genuine =
      sign({{"throws", "HMAC-SHA1", "header", nullptr, "GET", "http://api.example.com/r?a=1",
             nullptr, nullptr}});
  ASSERT_EQ(genuine.size(), 1u);
  struct StoreDown : std::runtime_error {
    StoreDown() : std::runtime_error("the secret store is down") {}
  };
  Server down;
  down.v.consumer_secret = [](std::string_view, kelvorin::method) -> std::optional<std::string> {
    throw StoreDown();
  };
  EXPECT_THROW(down.judge(genuine[0]), StoreDown);

  Server nonces_down;
  nonces_down.v.nonce_is_new = [](std::string_view, std::optional<std::string_view>,
                                  std::string_view, long long) -> bool { throw StoreDown(); };
  EXPECT_THROW(nonces_down.judge(genuine[0]), StoreDown);

  Server nul_secret;
  nul_secret.consumer_secret = std::string(CONSUMER_SECRET) + std::string(1, '\0') + "x";
  EXPECT_THROW(nul_secret.judge(genuine[0]), kelvorin::error);

  Server incomplete;
  incomplete.v.token_secret = nullptr;
  EXPECT_THROW(incomplete.judge(genuine[0]), kelvorin::error);

  // Requests signed by this very header verify too.
  Server ours;
  ours.v.now = 0;
  const kelvorin::credentials keys(CONSUMER_KEY, CONSUMER_SECRET, TOKEN, TOKEN_SECRET);
  kelvorin::header_options options;
  options.body = "[1]";
  options.content_type = "application/json";
  const std::string header =
      kelvorin::authorization_header("PATCH", "https://api.example.com/items/1?x=%20", keys,
                                     kelvorin::method::hmac_sha512, options);
  EXPECT_EQ(kelvorin::verify_request(ours.v, "PATCH", "https://api.example.com/items/1?x=%20",
                                     header, "application/json", "[1]"),
            kelvorin::verdict::verified);
}

}  // namespace
