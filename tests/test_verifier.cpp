// Our signatures checked from outside: for a table of requests, Debian's
// python3-oauthlib (tests/support/oauthlib_oracle.py) computes the
// signature base string and the HMAC-SHA1 and PLAINTEXT signatures of what
// kelvorin sent, and the openssl tool makes and checks the RSA-SHA1 ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/signing_support.h"

namespace {

using namespace signing_test;

struct Param {
  const char *name;
  const char *value;  // null: a bare name, sent without '='
};

struct RequestCase {
  const char *label;
  const char *base_url;
  std::vector<Param> params;
  const char *consumer_key;
  const char *consumer_secret;
  const char *token;  // null: no token
  const char *token_secret;
  const char *nonce;
  const char *timestamp;
  const char *http_method;         // null: GET or POST by mode
  const char *get_hmac_signature;  // a published signature, or null
};

static const std::vector<RequestCase> kRequests = {
    // OAuth Core 1.0, Appendix A.5.
    {"photos.example.net",
     "http://photos.example.net/photos",
     {{"file", "vacation.jpg"}, {"size", "original"}},
     "dpf43f3p2l4k3l03",
     "kd94hf93k423kf44",
     "nnch734d00sl2jdk",
     "pfkkdhi9sl3r4s00",
     "kllo9940pd9333jh",
     "1191242096",
     nullptr,
     "tR3+Ty81lMeYAr/Fid0kMTYa/WM="},
    // RFC 5849, 3.4.1 (query and body parameters as one list).
    {"RFC 5849 3.4.1",
     "http://example.com/request",
     {{"b5", "=%3D"}, {"a3", "a"}, {"c@", ""}, {"a2", "r b"}, {"c2", nullptr}, {"a3", "2 q"}},
     "9djdj82h48djs9d2",
     "j49sk3j29djd",
     "kkk9d7dh3k39sjv7",
     "dh893hdasih9",
     "7d8f3e4a",
     "137131201",
     nullptr,
     nullptr},
    {"no token",
     "http://host.example/p",
     {{"b", "2"}, {"a", "1"}},
     "key",
     "secret",
     nullptr,
     nullptr,
     "n0nce",
     "1700000000",
     nullptr,
     nullptr},
    {"empty token and no secrets",
     "http://host.example/p",
     {{"a", "1"}},
     "key",
     nullptr,
     "",
     nullptr,
     "abcdefghijklmno",
     "1",
     nullptr,
     nullptr},
    {"reserved characters",
     "http://host.example/a/b",
     {{"a b", "c&d"},
      {"x!*'()", "%=+/?#"},
      {"semi;colon", ":@$,[]"},
      {"tilde~-._", "~-._"},
      {"plus+", "1+1"}},
     "c k&y",
     "s&cret=%",
     "t@ken",
     "t/s+",
     "nonce_1",
     "1234567890",
     nullptr,
     nullptr},
    {"UTF-8",
     "http://host.example/\xC3\xBC",
     {{"\xC3\xBCn\xC3\xAF", "\xE5\x80\xA4"}, {"emoji", "\xF0\x9F\x98\x80"}},
     "k\xC3\xA9y",
     "s\xC3\xA9\xC3\xA7ret",
     "tok",
     "\xE2\x82\xAC",
     "n",
     "42",
     nullptr,
     nullptr},
    {"empty values and bare names",
     "http://host.example/p",
     {{"empty", ""}, {"flag", nullptr}, {"z", ""}, {"a", nullptr}},
     "key",
     "secret",
     "token",
     "tsecret",
     "nn",
     "99",
     nullptr,
     nullptr},
    {"repeated names",
     "http://host.example/p",
     {{"r", "2"}, {"r", "1"}, {"r", ""}, {"r", "10"}, {"R", "0"}, {"a", "1"}},
     "key",
     "secret",
     "token",
     "tsecret",
     "nnn",
     "100",
     nullptr,
     nullptr},
    {"other method, port",
     "http://host.example:8080/x",
     {{"q", "v"}},
     "key",
     "secret",
     "token",
     "tsecret",
     "nnnn",
     "7",
     "put",
     nullptr},
};

// RFC 3986 unreserved bytes stay, everything else becomes %XX: the test's
// own encoder, so that the URL we hand in does not come from the library.
std::string encode(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

const char *method_name(int method) {
  static const char *const kNames[] = {"HMAC-SHA1",  "RSA-SHA1",    "PLAINTEXT", "HMAC-SHA256",
                                       "RSA-SHA256", "HMAC-SHA512", "RSA-SHA512"};
  return method >= 0 && method < 7 ? kNames[method] : "?";
}

// Everything the request must carry once signed, oauth_signature aside.
std::vector<Param> expected_params(const RequestCase &c, int method) {
  std::vector<Param> all = c.params;
  all.push_back({"oauth_nonce", c.nonce});
  all.push_back({"oauth_timestamp", c.timestamp});
  if (c.token != nullptr) all.push_back({"oauth_token", c.token});
  all.push_back({"oauth_consumer_key", c.consumer_key});
  all.push_back({"oauth_signature_method", method_name(method)});
  all.push_back({"oauth_version", "1.0"});
  return all;
}

std::vector<Param> unsigned_params(const RequestCase &c) {
  std::vector<Param> all = {{"oauth_nonce", c.nonce}, {"oauth_timestamp", c.timestamp}};
  all.insert(all.end(), c.params.begin(), c.params.end());
  return all;
}

std::string method_text(const RequestCase &c, bool post) {
  if (c.http_method == nullptr) return post ? "POST" : "GET";
  std::string upper = c.http_method;
  for (char &ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return upper;
}

// One signed request, as kelvorin produced it.
struct Sent {
  std::string label;
  std::string method;
  std::string uri, body;
  std::string our_base;         // rebuilt from the array; empty for URL functions
  std::string consumer_secret;  // as signed with: the PEM key for RSA
  const RequestCase *request;
  int sig_method;
  bool post;
  bool array;
};

Sent sign_request(const RequestCase &c, int method, bool post, bool array,
                  const char *consumer_secret) {
  Sent sent{std::string(c.label) + (post ? " POST" : " GET") + (array ? " array " : " url ") +
                method_name(method),
            method_text(c, post),
            "",
            "",
            "",
            consumer_secret ? consumer_secret : "",
            &c,
            method,
            post,
            array};
  char *body = nullptr;
  char **post_out = post ? &body : nullptr;
  if (array) {
    int count = 0;
    char **params = nullptr;
    oauth_add_param_to_array(&count, &params, c.base_url);
    for (const Param &p : unsigned_params(c)) {
      std::string element = p.value ? std::string(p.name) + "=" + p.value : p.name;
      oauth_add_param_to_array(&count, &params, element.c_str());
    }
    sent.uri = take(oauth_sign_array2(&count, &params, post_out, method, c.http_method,
                                      c.consumer_key, consumer_secret, c.token, c.token_secret));
    // What the pipeline signed: the sorted array without its last element,
    // the signature.
    char *normalized = oauth_serialize_url_sep(count - 1, 1, params, "&", 0);
    sent.our_base = take(oauth_catenc(3, sent.method.c_str(), params[0], normalized));
    free(normalized);
    oauth_free_array(&count, &params);
  } else {
    std::string url = std::string(c.base_url) + "?";
    bool first = true;
    for (const Param &p : unsigned_params(c)) {
      if (!first) url += "&";
      first = false;
      url += encode(p.name);
      if (p.value != nullptr) url += "=" + encode(p.value);
    }
    sent.uri = take(oauth_sign_url2(url.c_str(), post_out, method, c.http_method, c.consumer_key,
                                    consumer_secret, c.token, c.token_secret));
  }
  if (post) sent.body = take(body);
  return sent;
}

struct OracleResult {
  std::string sent_base, computed, found, expected_base;
};

std::vector<OracleResult> ask_oracle(const TempDir &dir, const std::vector<Sent> &requests) {
  std::string input;
  for (const Sent &s : requests) {
    const RequestCase &c = *s.request;
    std::vector<std::string> fields = {s.method,
                                       s.uri,
                                       s.body,
                                       s.consumer_secret,
                                       c.token_secret ? c.token_secret : "",
                                       method_name(s.sig_method),
                                       c.base_url};
    for (const Param &p : expected_params(c, s.sig_method)) {
      fields.push_back(p.name);
      fields.push_back(p.value ? p.value : "");
    }
    for (size_t i = 0; i < fields.size(); ++i) input += (i ? "\t" : "") + hex(fields[i]);
    input += "\n";
  }
  write_file(dir.file("oracle.in"), input);
  const int status = run("/usr/bin/python3 " + q(source_path("tests/support/oauthlib_oracle.py")) +
                         " < " + q(dir.file("oracle.in")) + " > " + q(dir.file("oracle.out")));
  EXPECT_EQ(status, 0) << "oauthlib oracle failed";
  std::vector<OracleResult> results;
  for (const std::string &line : lines_of(read_file(dir.file("oracle.out")))) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(unhex(line.substr(start, tab - start)));
    f.push_back(unhex(line.substr(start)));
    if (f.size() == 4) results.push_back({f[0], f[1], f[2], f[3]});
  }
  return results;
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

TEST_F(VerifierTest, HmacAndPlaintextMatchOauthlib) {
  std::vector<Sent> requests;
  for (const RequestCase &c : kRequests)
    for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT})
      for (bool post : {false, true})
        for (bool array : {false, true})
          requests.push_back(sign_request(c, method, post, array, c.consumer_secret));

  const std::vector<OracleResult> results = ask_oracle(dir_, requests);
  ASSERT_EQ(results.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const Sent &s = requests[i];
    const OracleResult &r = results[i];
    SCOPED_TRACE(s.label);
    // The request carries exactly the parameters it should...
    EXPECT_EQ(r.sent_base, r.expected_base);
    // ...the pipeline signed that very base string...
    if (s.array) {
      EXPECT_EQ(s.our_base, r.sent_base);
    }
    // ...and its signature is the one oauthlib computes.
    EXPECT_EQ(r.found, r.computed);
    if (s.request->get_hmac_signature && !s.post && s.sig_method == METHOD_HMAC_SHA1 &&
        s.request->http_method == nullptr) {
      EXPECT_EQ(r.found, s.request->get_hmac_signature);
    }
  }
}

TEST_F(VerifierTest, RsaSignaturesAreThoseOfTheOpensslTool) {
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "rsa", 1024, &key));
  std::vector<Sent> requests;
  for (const RequestCase &c : kRequests)
    for (bool post : {false, true})
      requests.push_back(sign_request(c, METHOD_RSA_SHA1, post, !post, key.private_pem.c_str()));

  const std::vector<OracleResult> results = ask_oracle(dir_, requests);
  ASSERT_EQ(results.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const Sent &s = requests[i];
    const OracleResult &r = results[i];
    SCOPED_TRACE(s.label);
    EXPECT_EQ(r.sent_base, r.expected_base);
    if (s.array) {
      EXPECT_EQ(s.our_base, r.sent_base);
    }
    EXPECT_EQ(r.found.size(), 172u);
    // PKCS #1 v1.5 is deterministic: the openssl tool signing oauthlib's
    // base string must produce our signature byte for byte.
    EXPECT_EQ(r.found, openssl_sign(dir_, key.private_path, r.sent_base));
    EXPECT_TRUE(openssl_verifies(dir_, key.public_path, r.sent_base, r.found));
  }
}

// HMAC-SHA256/512 and RSA-SHA256/512 through every entry point and mode:
// oauthlib signs what kelvorin sent and must find the same signature, the
// openssl tool checks the RSA ones, and oauth_verify() accepts them all.
TEST_F(VerifierTest, Sha256AndSha512MethodsMatchOauthlibAndTheOpensslTool) {
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "rsa", 2048, &key));
  std::vector<Sent> requests;
  for (const RequestCase &c : kRequests)
    for (int method :
         {METHOD_HMAC_SHA256, METHOD_RSA_SHA256, METHOD_HMAC_SHA512, METHOD_RSA_SHA512})
      for (bool post : {false, true})
        for (bool array : {false, true}) {
          const bool rsa = method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
          requests.push_back(sign_request(c, method, post, array,
                                          rsa ? key.private_pem.c_str() : c.consumer_secret));
        }

  const std::vector<OracleResult> results = ask_oracle(dir_, requests);
  ASSERT_EQ(results.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const Sent &s = requests[i];
    const OracleResult &r = results[i];
    SCOPED_TRACE(s.label);
    EXPECT_EQ(r.sent_base, r.expected_base);
    if (s.array) {
      EXPECT_EQ(s.our_base, r.sent_base);
    }
    EXPECT_EQ(r.found, r.computed);
    const bool rsa = s.sig_method == METHOD_RSA_SHA256 || s.sig_method == METHOD_RSA_SHA512;
    const char *digest = s.sig_method == METHOD_RSA_SHA256 || s.sig_method == METHOD_HMAC_SHA256
                             ? "sha256"
                             : "sha512";
    if (rsa) {
      EXPECT_EQ(r.found.size(), 344u);
      EXPECT_TRUE(openssl_verifies(dir_, key.public_path, r.sent_base, r.found, digest));
      EXPECT_EQ(oauth_verify(s.sig_method, r.sent_base.c_str(), r.found.c_str(),
                             key.certificate_pem.c_str()),
                1);
    } else {
      EXPECT_EQ(r.found.size(), s.sig_method == METHOD_HMAC_SHA256 ? 44u : 88u);
      const std::string signing_key =
          take(oauth_catenc(2, s.request->consumer_secret, s.request->token_secret));
      EXPECT_EQ(
          oauth_verify(s.sig_method, r.sent_base.c_str(), r.found.c_str(), signing_key.c_str()), 1);
    }
  }
}

// What a URL signs as and what it sends: the base string URI (scheme and
// host in lower case, no userinfo, no empty or default port, the path as
// sent), only the first '?' separating the query, the fragment neither
// signed nor sent in GET mode and data in a POST body. oauthlib rebuilds
// the base string from the request as sent and from the parameters the
// request must carry, and checks the signature over it.
struct UriCase {
  const char *label;
  const char *url;  // the query is appended to it
  const char *query;
  bool post;
  const char *sent_base;      // element 0 as it goes out
  const char *expected_base;  // the base string URI
  std::vector<Param> params;
};

static const std::vector<UriCase> kUriCases = {
    {"upper-case scheme and host, default port",
     "HTTP://Example.com:80/resource",
     "id=123",
     false,
     "HTTP://Example.com/resource",
     "http://example.com/resource",
     {{"id", "123"}}},
    {"userinfo and other port",
     "http://user:pw@Host.Example:8080/P/q",
     "a=1",
     false,
     "http://user:pw@Host.Example:8080/P/q",
     "http://host.example:8080/P/q",
     {{"a", "1"}}},
    {"empty port", "http://Host:/p", "a=1", true, "http://Host:/p", "http://host/p", {{"a", "1"}}},
    {"https default port, no path",
     "HTTPS://HOST:443",
     "a=1",
     false,
     "HTTPS://HOST/",
     "https://host/",
     {{"a", "1"}}},
    {"port 80 is no default for https",
     "https://host:80/p",
     "a=1",
     false,
     "https://host:80/p",
     "https://host:80/p",
     {{"a", "1"}}},
    {"IPv6 literal",
     "http://[::1]:80/p",
     "a=1",
     false,
     "http://[::1]/p",
     "http://[::1]/p",
     {{"a", "1"}}},
    {"IPv6 literal with port",
     "http://[FE80::1]:8080/p",
     "a=1",
     true,
     "http://[FE80::1]:8080/p",
     "http://[fe80::1]:8080/p",
     {{"a", "1"}}},
    {"space in the path",
     "http://host/my path",
     "a=1",
     false,
     "http://host/my%20path",
     "http://host/my%20path",
     {{"a", "1"}}},
    {"a later '?' is data",
     "http://host/p",
     "next=/a?b=c&x=1?",
     false,
     "http://host/p",
     "http://host/p",
     {{"next", "/a?b=c"}, {"x", "1?"}}},
    {"a later '?' is data, POST",
     "http://host/p",
     "next=/a?b=c",
     true,
     "http://host/p",
     "http://host/p",
     {{"next", "/a?b=c"}}},
    {"fragment after the query",
     "http://host/p",
     "a=1#top",
     false,
     "http://host/p",
     "http://host/p",
     {{"a", "1"}}},
    {"fragment with a query in it",
     "http://host/p",
     "a=1#x?b=2&c=3",
     false,
     "http://host/p",
     "http://host/p",
     {{"a", "1"}}},
    {"a '#' in a POST body is data",
     "http://host/p",
     "a=1#top",
     true,
     "http://host/p",
     "http://host/p",
     {{"a", "1#top"}}},
};

TEST_F(VerifierTest, BaseStringUriQueryAndFragment) {
  std::vector<Sent> requests;
  std::vector<RequestCase> cases;
  cases.reserve(kUriCases.size());
  for (const UriCase &u : kUriCases) {
    RequestCase c{u.label,   u.expected_base, u.params,     "key",   "secret", "token",
                  "tsecret", "nonce",         "1700000000", nullptr, nullptr};
    cases.push_back(c);
  }
  for (size_t i = 0; i < kUriCases.size(); ++i) {
    const UriCase &u = kUriCases[i];
    SCOPED_TRACE(u.label);
    char *body = nullptr;
    const std::string url =
        std::string(u.url) + "?oauth_nonce=nonce&oauth_timestamp=1700000000&" + u.query;
    Sent sent{u.label,   u.post ? "POST" : "GET", "",     "",   "", "secret",
              &cases[i], METHOD_HMAC_SHA256,      u.post, false};
    sent.uri = take(oauth_sign_url2(url.c_str(), u.post ? &body : nullptr, METHOD_HMAC_SHA256,
                                    nullptr, "key", "secret", "token", "tsecret"));
    if (u.post) {
      sent.body = take(body);
      EXPECT_EQ(sent.uri, u.sent_base);
    } else {
      EXPECT_EQ(sent.uri.substr(0, sent.uri.find('?')), u.sent_base);
      EXPECT_EQ(sent.uri.find('#'), std::string::npos) << sent.uri;
      EXPECT_EQ(sent.uri.find("%23"), std::string::npos) << sent.uri;
    }
    requests.push_back(sent);
  }
  const std::vector<OracleResult> results = ask_oracle(dir_, requests);
  ASSERT_EQ(results.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].label + ": " + requests[i].uri + " " + requests[i].body);
    EXPECT_EQ(results[i].sent_base, results[i].expected_base);
    EXPECT_EQ(results[i].found, results[i].computed);
  }
}

// RFC 5849, 3.4.1.1 prints the base string of its example request. That
// request carries no oauth_version; ours always does, and it sorts last.
TEST(PublishedBaseString, Rfc5849Example) {
  static const char kPublished[] =
      "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q"
      "%26a3%3Da%26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key"
      "%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method"
      "%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token"
      "%3Dkkk9d7dh3k39sjv7";
  const RequestCase &c = kRequests[1];
  ASSERT_STREQ(c.label, "RFC 5849 3.4.1");
  const Sent sent = sign_request(c, METHOD_HMAC_SHA1, true, true, c.consumer_secret);
  EXPECT_EQ(sent.our_base, std::string(kPublished) + "%26oauth_version%3D1.0");
}

}  // namespace
