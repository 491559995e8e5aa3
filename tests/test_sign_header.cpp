// SPDX-License-Identifier: MIT
//
// oauth_sign_header(): the Authorization header of a request in one call,
// checked against python3-oauthlib's Client signing the same request with
// the same nonce and timestamp (tests/support/oauthlib_header_oracle.py).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/signing_support.h"

namespace {

using signing_test::hex;
using signing_test::lines_of;
using signing_test::q;
using signing_test::read_file;
using signing_test::run;
using signing_test::source_path;
using signing_test::take;
using signing_test::TempDir;
using signing_test::unhex;
using signing_test::write_file;

// Used both as the content type of the form request in REQUESTS and in the row for a form body
// with a NUL byte.
constexpr const char *FORM = "application/x-www-form-urlencoded";
// The nonce and the timestamp reach oauth_sign_header() through the URL and the oracle as fields
// of their own. Both hold only letters and digits, so they can go into a query without escaping.
constexpr const char *NONCE = "kelvorinFixedNonce42";
constexpr const char *TIMESTAMP = "1700000000";

// Turns each %XX into one byte and copies the rest, so a '+' stays a '+' and is not read as a
// blank. std::stoi throws when the two characters after the '%' do not start with a hex digit.
std::string percent_decode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: in "%26" i is 0 and 0 + 2 < 3 holds, while the '%' of a cut-off
    // "%2" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parameters of an Authorization header value, decoded; "<scheme>"
// holds what comes before them, "<order>" the names in the order given.
std::map<std::string, std::string> header_params(const std::string &value) {
  std::map<std::string, std::string> params;
  // With no blank in the value, at is npos: the whole text becomes "<scheme>" and the loop is not
  // entered.
  size_t at = value.find(' ');
  params["<scheme>"] = value.substr(0, at);
  while (at != std::string::npos && at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
    // A name runs up to the next =" and its value up to the next quote. A parameter missing either
    // ends the parse, and what was read before it is kept.
    size_t eq = value.find("=\"", at);
    if (eq == std::string::npos) break;
    size_t close = value.find('"', eq + 2);
    if (close == std::string::npos) break;
    std::string name = value.substr(at, eq - at);
    // The 2 skips the equals sign and the opening quote. In a="xy" eq is 1 and close is 5, so two
    // characters are taken from position 3.
    params[name] = percent_decode(value.substr(eq + 2, close - eq - 2));
    // A name that comes twice is listed twice here, while the map keeps just its last value. The
    // test for doubled parameters relies on that.
    params["<order>"] += name + " ";
    at = close + 1;
  }
  return params;
}

// One request, in a form that both signers can be fed from. ours() passes the null pointers on as
// null, while oauthlib() writes them as empty fields.
struct Request {
  const char *name;
  const char *http_method;
  std::string url;
  const char *content_type;  // null: none
  std::string body;          // "" with has_body false: no body
  bool has_body;
  const char *realm;  // null: none
  bool with_token;
  const char *callback;  // oauth_callback in the URL, or null
  const char *verifier;  // oauth_verifier in the URL, or null
};

// The rows vary what goes into the signature: escaped and repeated query characters, a form body,
// JSON bodies that are hashed instead, a port, a method in lower case, and requests with and
// without a token.
const Request REQUESTS[] = {
    {"GET with query", "GET",
     "http://api.example.com/photos?size=large&q=caf%C3%A9+au+lait&sym=%26%3D%2B", nullptr, "",
     false, "Photos", true, nullptr, nullptr},
    {"request token with callback", "POST", "http://api.example.com/oauth/request_token", nullptr,
     "", false, nullptr, false, "http://client.example/cb?x=1&y=%20", nullptr},
    {"form POST", "POST", "http://api.example.com/notes?src=app", FORM,
     "title=Gr%C3%BC%C3%9Fe+aus+K%C3%B6ln&n=1&sym=%2B%26&q=a?b/c", true, "Notes", true, nullptr,
     nullptr},
    {"JSON POST", "POST", "http://api.example.com/items", "application/json",
     "{\"name\":\"caf\xC3\xA9 + more\",\"n\":[1,2]}", true, "API", true, nullptr, nullptr},
    {"PUT JSON with query and port", "put", "http://api.example.com:8080/items/7?rev=3",
     "application/json; charset=utf-8", "{\"x\":1}", true, nullptr, true, nullptr, nullptr},
    {"DELETE", "DELETE", "http://api.example.com/items/7", nullptr, "", false, nullptr, true,
     nullptr, nullptr},
    {"access token with verifier", "POST", "http://api.example.com/oauth/access_token", nullptr, "",
     false, nullptr, true, nullptr, "v3r1f13r"},
};

// The name is what the oracle is told and what the header must carry. The rsa flag decides whether
// the private key or the shared secrets are used.
struct Method {
  int value;
  const char *name;
  bool rsa;
};

const Method METHODS[] = {
    {METHOD_HMAC_SHA1, "HMAC-SHA1", false},  {METHOD_RSA_SHA1, "RSA-SHA1", true},
    {METHOD_PLAINTEXT, "PLAINTEXT", false},  {METHOD_HMAC_SHA256, "HMAC-SHA256", false},
    {METHOD_RSA_SHA256, "RSA-SHA256", true}, {METHOD_HMAC_SHA512, "HMAC-SHA512", false},
    {METHOD_RSA_SHA512, "RSA-SHA512", true},
};

const char *const CONSUMER_KEY = "dpf43f3p2l4k3l03";
// Both secrets hold characters such as '&', '+', '/', '%' or a blank. OAuth percent-encodes each
// secret before joining the two with '&', so a signer that skips this step gives another
// signature.
const char *const CONSUMER_SECRET = "kd94hf93k423kf44&+/";
const char *const TOKEN = "nnch734d00sl2jdk";
const char *const TOKEN_SECRET = "pfkkdhi9sl3r4s00 %";

// oauth_sign_header() has no argument for these values, so they travel in the query. A URL without
// a query gets '?' first, as in "/items/7?oauth_nonce=", and "/notes?src=app" goes on with '&'.
std::string with_fixed_parameters(const Request &r) {
  std::string url = r.url + (r.url.find('?') == std::string::npos ? "?" : "&");
  url += std::string("oauth_nonce=") + NONCE + "&oauth_timestamp=" + TIMESTAMP;
  // The callback has a '?' and an '&' of its own, which would split it into several parameters if
  // it were not escaped. The verifier is added as it is, so it must be text that needs no
  // escaping.
  if (r.callback != nullptr) url += "&oauth_callback=" + take(oauth_url_escape(r.callback));
  if (r.verifier != nullptr) url += std::string("&oauth_verifier=") + r.verifier;
  return url;
}

// Signs the same requests with oauth_sign_header() and with the oracle script. The directory and
// the RSA key are made once and shared by the tests of the suite, since making a 2048-bit key is
// slow.
class SignHeader : public ::testing::Test {
 protected:
  static TempDir *dir;
  static signing_test::RsaKey *key;

  static void SetUpTestSuite() {
    dir = new TempDir();
    key = new signing_test::RsaKey();
    // An empty private_pem is the mark of a failed setup, which SetUp() looks for. When the
    // directory failed, the key is not attempted.
    if (!dir->ok() || !signing_test::make_rsa_key(*dir, "header", 2048, key))
      key->private_pem.clear();
  }
  static void TearDownTestSuite() {
    delete key;
    delete dir;
  }
  // A fatal failure here keeps the test body from running, so even the tests that use only HMAC
  // need the key to have been made.
  void SetUp() override { ASSERT_FALSE(key->private_pem.empty()) << "no RSA key"; }

  // For the RSA methods the private key in PEM form takes the place of the consumer secret, and no
  // token secret is passed. A request without a body passes a null pointer and the length 0.
  static std::string ours(const Request &r, const Method &m) {
    const std::string url = with_fixed_parameters(r);
    return take(oauth_sign_header(
        r.http_method, url.c_str(), r.content_type, r.has_body ? r.body.c_str() : nullptr,
        r.body.size(), m.value, r.realm, CONSUMER_KEY,
        m.rsa ? key->private_pem.c_str() : CONSUMER_SECRET, r.with_token ? TOKEN : nullptr,
        r.with_token && !m.rsa ? TOKEN_SECRET : nullptr));
  }

  // oauthlib's header for each request, in order.
  static std::vector<std::string> oauthlib(const std::vector<std::pair<Request, Method>> &all) {
    // The whole batch goes through one run of the script, one line per request.
    std::string input;
    for (const auto &[r, m] : all) {
      // The order of these fields is the contract with the script, so a change here needs the same
      // change there. The URL is the plain one, because nonce, timestamp, callback and verifier
      // have fields of their own.
      const std::vector<std::string> fields = {r.http_method,
                                               r.url,
                                               r.content_type ? r.content_type : "",
                                               r.body,
                                               CONSUMER_KEY,
                                               m.rsa ? "" : CONSUMER_SECRET,
                                               r.with_token ? TOKEN : "",
                                               r.with_token && !m.rsa ? TOKEN_SECRET : "",
                                               m.name,
                                               r.realm ? r.realm : "",
                                               NONCE,
                                               TIMESTAMP,
                                               r.callback ? r.callback : "",
                                               r.verifier ? r.verifier : "",
                                               m.rsa ? key->private_pem : ""};
      // Hex keeps a tab or line break inside a value, such as those in the PEM key, from being
      // read as a separator. "GET" becomes 474554, and an empty value leaves nothing between its
      // tabs.
      for (size_t i = 0; i < fields.size(); ++i) input += (i ? "\t" : "") + hex(fields[i]);
      input += "\n";
    }
    write_file(dir->file("header-oracle.in"), input);
    // An EXPECT, because the ASSERT macros can't be used in a function that returns a value. If
    // the script leaves lines out, the caller's check of the count stops the test.
    EXPECT_EQ(
        run("/usr/bin/python3 " + q(source_path("tests/support/oauthlib_header_oracle.py")) +
            " < " + q(dir->file("header-oracle.in")) + " > " + q(dir->file("header-oracle.out"))),
        0);
    std::vector<std::string> out;
    // A line that starts with "error:" is kept as plain text. It then has no oauth_signature when
    // parsed, so the test that compares the headers stops and prints it.
    for (const std::string &line : lines_of(read_file(dir->file("header-oracle.out"))))
      out.push_back(line.rfind("error:", 0) == 0 ? line : unhex(line));
    return out;
  }
};

TempDir *SignHeader::dir = nullptr;
signing_test::RsaKey *SignHeader::key = nullptr;

// Every request with every method: the same parameters and the same
// signature as oauthlib's Client gives.
TEST_F(SignHeader, AgreesWithOauthlibForEveryRequestAndMethod) {
  // Seven methods with seven requests make 49 pairs.
  std::vector<std::pair<Request, Method>> all;
  for (const Method &m : METHODS)
    for (const Request &r : REQUESTS) all.emplace_back(r, m);
  const std::vector<std::string> expected = oauthlib(all);
  // Results are matched to requests by position alone, so the counts must agree before expected[i]
  // is read.
  ASSERT_EQ(expected.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto &[r, m] = all[i];
    SCOPED_TRACE(std::string(r.name) + ", " + m.name);
    const std::string header = ours(r, m);
    ASSERT_FALSE(header.empty());
    std::map<std::string, std::string> got = header_params(header);
    std::map<std::string, std::string> want = header_params(expected[i]);
    ASSERT_TRUE(want.count("oauth_signature")) << expected[i];
    // The realm first, the signature last; the order between is free.
    const std::string order = got["<order>"];
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(order.rfind(r.realm != nullptr ? "realm " : "oauth_", 0), 0u) << header;
    // 16 is the length of "oauth_signature" and the blank that header_params() puts after each
    // name.
    EXPECT_EQ(order.substr(order.size() - 16), "oauth_signature ") << header;
    // The two signers may order their parameters differently, so the order is left out of the
    // comparison. "<scheme>" stays in and is compared as well.
    got.erase("<order>");
    want.erase("<order>");
    if (m.value == METHOD_PLAINTEXT) {
      // oauthlib hashes the body for PLAINTEXT too, which signs nothing.
      EXPECT_EQ(got.count("oauth_body_hash"), 0u) << header;
      want.erase("oauth_body_hash");
    }
    // HMAC and the RSA signatures of OAuth have no random part, so with nonce and timestamp fixed
    // the signatures must match exactly.
    EXPECT_EQ(got, want) << "ours:     " << header << "\noauthlib: " << expected[i];
    // Only OAuth parameters: the query and the form stay where they are.
    for (const auto &[name, value] : got)
      EXPECT_TRUE(name[0] == '<' || name == "realm" || name.rfind("oauth_", 0) == 0) << name;
  }
}

// A non-form body of any bytes is hashed whole, NUL bytes and all, with the
// digest of the method's hash; the digest is the openssl tool's.
TEST_F(SignHeader, HashesABinaryBodyWholeWithTheMethodsDigest) {
  // The length is given because the literal holds NUL bytes: built without it, the string would
  // end after 8 of its 19 bytes.
  const std::string body("\x89PNG\r\n\x1a\n\0\0\0\rIHDR+/=", 19);
  write_file(dir->file("binary.body"), body);
  struct Digest {
    int method;
    const char *openssl;
  };
  // One method per hash is enough here, and the HMAC ones need no key file.
  const Digest digests[] = {
      {METHOD_HMAC_SHA1, "sha1"}, {METHOD_HMAC_SHA256, "sha256"}, {METHOD_HMAC_SHA512, "sha512"}};
  for (const Digest &d : digests) {
    SCOPED_TRACE(d.openssl);
    // The digest is piped as raw bytes, and -A writes the base64 on one line without a line break
    // at the end, so the file can be compared as it is.
    ASSERT_EQ(
        run(std::string("openssl dgst -") + d.openssl + " -binary " + q(dir->file("binary.body")) +
            " | openssl base64 -A > " + q(dir->file("binary.b64"))),
        0);
    const std::string expected = read_file(dir->file("binary.b64"));
    const std::string header = take(oauth_sign_header(
        "PUT", "http://api.example.com/upload", "image/png", body.data(), body.size(), d.method,
        nullptr, CONSUMER_KEY, CONSUMER_SECRET, nullptr, nullptr));
    // header_params() has undone the percent escapes, so the '+', '/' and '=' of base64 compare
    // directly.
    EXPECT_EQ(header_params(header)["oauth_body_hash"], expected) << header;
    // With no content type the body is not a form either.
    const std::string untyped = take(oauth_sign_header(
        "POST", "http://api.example.com/upload", nullptr, body.data(), body.size(), d.method,
        nullptr, CONSUMER_KEY, CONSUMER_SECRET, nullptr, nullptr));
    EXPECT_EQ(header_params(untyped)["oauth_body_hash"], expected) << untyped;
  }
}

// What the call sets itself is not taken from the URL twice, and the form
// type is recognised as servers write it.
TEST_F(SignHeader, TheCallsOwnParametersWin) {
  // Three of the URL's OAuth parameters clash with what the arguments say, and the fourth is a
  // stale signature.
  const std::string header =
      take(oauth_sign_header("GET",
                             "http://api.example.com/p?oauth_consumer_key=other&oauth_token=other&"
                             "oauth_signature_method=PLAINTEXT&oauth_signature=old&a=1",
                             nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, CONSUMER_KEY,
                             CONSUMER_SECRET, TOKEN, TOKEN_SECRET));
  std::map<std::string, std::string> params = header_params(header);
  EXPECT_EQ(params["oauth_consumer_key"], CONSUMER_KEY);
  EXPECT_EQ(params["oauth_token"], TOKEN);
  EXPECT_EQ(params["oauth_signature_method"], "HMAC-SHA1");
  // The first and the last place of the name are the same only if it is there once. The map could
  // not show this, as it holds one value per name.
  EXPECT_EQ(params["<order>"].find("oauth_consumer_key"),
            params["<order>"].rfind("oauth_consumer_key"))
      << header;
  // An ordinary query parameter is signed but not copied into the header.
  EXPECT_EQ(params.count("a"), 0u);

  // The type has to be recognised in mixed case, with a charset after it and with blanks around
  // it.
  for (const char *type : {"Application/X-WWW-Form-URLEncoded; charset=UTF-8",
                           " application/x-www-form-urlencoded "}) {
    SCOPED_TRACE(type);
    const std::string form =
        take(oauth_sign_header("POST", "http://api.example.com/f", type, "a=1", 3, METHOD_HMAC_SHA1,
                               nullptr, CONSUMER_KEY, CONSUMER_SECRET, nullptr, nullptr));
    // A missing body hash shows that the body was taken as a form. The test of the binary body
    // shows the other side, where a hash is present.
    EXPECT_EQ(header_params(form).count("oauth_body_hash"), 0u) << form;
  }
}

// Bad input gives null, never a header that would be refused or that
// breaks the request it goes into.
TEST_F(SignHeader, RefusesWhatCannotMakeAGoodHeader) {
  // The body length is a field of its own so that a row can have a NUL byte inside its body.
  struct Bad {
    const char *name;
    const char *http_method;
    const char *url;
    const char *content_type;
    const char *body;
    size_t body_len;
    int method;
    const char *realm;
    const char *consumer_key;
    const char *consumer_secret;
  };
  const char *url = "http://api.example.com/p";
  // The realm a", b="c would close its quotes and add a parameter, and a line break would start a
  // new header line. The form body counts 7 bytes: three, the NUL, and three more. The last row
  // hands over "not a key" where the RSA methods expect the PEM text.
  const Bad cases[] = {
      {"null URL", "GET", nullptr, nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, "k", "s"},
      {"null consumer key", "GET", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, nullptr,
       "s"},
      {"method with a blank", "GET /x", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, "k",
       "s"},
      {"method with a line break", "GET\r\nX: y", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1,
       nullptr, "k", "s"},
      {"empty method", "", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, "k", "s"},
      {"realm with a quote", "GET", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, "a\", b=\"c", "k",
       "s"},
      {"realm with a line break", "GET", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1, "a\r\nX: y",
       "k", "s"},
      {"form body with a NUL byte", "POST", url, FORM, "a=1\0b=2", 7, METHOD_HMAC_SHA1, nullptr,
       "k", "s"},
      {"no such method", "GET", url, nullptr, nullptr, 0, 7, nullptr, "k", "s"},
      {"no such method, with a body", "PUT", url, "application/json", "{}", 2, -1, nullptr, "k",
       "s"},
      {"RSA without a key", "GET", url, nullptr, nullptr, 0, METHOD_RSA_SHA1, nullptr, "k",
       "not a key"},
  };
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.name);
    // The raw pointer is kept, without take(), because null itself is the result being checked.
    char *header =
        oauth_sign_header(b.http_method, b.url, b.content_type, b.body, b.body_len, b.method,
                          b.realm, b.consumer_key, b.consumer_secret, nullptr, nullptr);
    EXPECT_EQ(header, nullptr) << header;
    // Freeing null does nothing, so this serves the expected case as well as a header returned by
    // mistake.
    std::free(header);
  }
}

}  // namespace
