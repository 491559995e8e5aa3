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

// Name and value are held raw here; the URL form is encoded later by encode(), while the array
// form passes them on as they stand.
struct Param {
  const char *name;
  const char *value;  // null: a bare name, sent without '='
};

// One row of the table. A null token and an empty one are different cases: null leaves oauth_token
// out of the request, "" sends it with an empty value.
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

// The RFC 5849 row must stay at index 1, because the PublishedBaseString test picks it by number.
// Sent keeps pointers to these rows, so the table has to outlive the requests made from it.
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
  // The bytes are read as unsigned because a plain char may be signed: 0xC3 would then be negative
  // and c >> 4 would index before the start of digits.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: 0xC3 gives digits[12] and digits[3], so the output
      // is %C3.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Whatever is neither HMAC-SHA1 nor RSA-SHA1 is called PLAINTEXT, so a further method used in
// these tests needs its own branch here.
const char *method_name(int method) {
  return method == METHOD_HMAC_SHA1  ? "HMAC-SHA1"
         : method == METHOD_RSA_SHA1 ? "RSA-SHA1"
                                     : "PLAINTEXT";
}

// Everything the request must carry once signed, oauth_signature aside.
std::vector<Param> expected_params(const RequestCase &c, int method) {
  std::vector<Param> all = c.params;
  all.push_back({"oauth_nonce", c.nonce});
  all.push_back({"oauth_timestamp", c.timestamp});
  // The test is for null and not for empty, so the row with token "" still expects an oauth_token
  // parameter.
  if (c.token != nullptr) all.push_back({"oauth_token", c.token});
  all.push_back({"oauth_consumer_key", c.consumer_key});
  all.push_back({"oauth_signature_method", method_name(method)});
  all.push_back({"oauth_version", "1.0"});
  return all;
}

// The parameters handed to the signer. Nonce and timestamp come from the table, which makes a
// request repeatable and lets it be compared with a published signature. Token, consumer key,
// method name and version are not among them; expected_params() adds those to check that signing
// supplied them.
std::vector<Param> unsigned_params(const RequestCase &c) {
  std::vector<Param> all = {{"oauth_nonce", c.nonce}, {"oauth_timestamp", c.timestamp}};
  all.insert(all.end(), c.params.begin(), c.params.end());
  return all;
}

// Gives the HTTP method as the base string must spell it: a null http_method follows the mode, and
// a given one is put in upper case, so "put" is expected as "PUT".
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
  std::string our_base;  // rebuilt from the array; empty for URL functions
  // Points into kRequests and is not owned.
  const RequestCase *request;
  int sig_method;
  bool post;
  bool array;
};

// Signs one row through the array function or the URL function. The consumer secret is an argument
// of its own because the RSA test passes a private key in PEM form where the other methods use the
// secret from the table.
Sent sign_request(const RequestCase &c, int method, bool post, bool array,
                  const char *consumer_secret) {
  // The label names the variant in failure traces, for example "no token GET url HMAC-SHA1".
  Sent sent{std::string(c.label) + (post ? " POST" : " GET") + (array ? " array " : " url ") +
                method_name(method),
            method_text(c, post),
            "",
            "",
            "",
            &c,
            method,
            post,
            array};
  char *body = nullptr;
  // A null pointer asks for GET mode, with the parameters in the returned URL; a real one lets the
  // signer return a POST body through it.
  char **post_out = post ? &body : nullptr;
  if (array) {
    int count = 0;
    char **params = nullptr;
    // Element 0 must be the base URL. The parameters follow from index 1, which is where the
    // serialization below starts.
    oauth_add_param_to_array(&count, &params, c.base_url);
    for (const Param &p : unsigned_params(c)) {
      // A null value gives the bare name "c2", whereas an empty one keeps the equals sign, as in
      // "c@=".
      std::string element = p.value ? std::string(p.name) + "=" + p.value : p.name;
      oauth_add_param_to_array(&count, &params, element.c_str());
    }
    sent.uri = take(oauth_sign_array2(&count, &params, post_out, method, c.http_method,
                                      c.consumer_key, consumer_secret, c.token, c.token_secret));
    // What the pipeline signed: the sorted array without its last element,
    // the signature.
    char *normalized = oauth_serialize_url_sep(count - 1, 1, params, "&", 0);
    // This must run after signing, which updates count and params, and before the array is freed.
    // The three parts are method, base URL and parameter list; for the RFC row the result starts
    // with POST&http%3A%2F%2Fexample.com%2Frequest&a2%3D.
    sent.our_base = take(oauth_catenc(3, sent.method.c_str(), params[0], normalized));
    free(normalized);
    oauth_free_array(&count, &params);
  } else {
    // The question mark can be added at once, since nonce and timestamp mean that the query is not
    // empty.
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
  // In GET mode no body was asked for, so sent.body stays empty.
  if (post) sent.body = take(body);
  return sent;
}

// The members stand in the order of the four columns that the oracle prints for a request.
struct OracleResult {
  std::string sent_base, computed, found, expected_base;
};

// Sends all requests to the oracle in one run, a line for each, and reads the answers back in the
// same order. Fields are hex-encoded and separated by tabs, so tabs, line breaks or UTF-8 bytes in
// a value cannot upset the format.
std::vector<OracleResult> ask_oracle(const TempDir &dir, const std::vector<Sent> &requests) {
  std::string input;
  for (const Sent &s : requests) {
    const RequestCase &c = *s.request;
    // Seven fixed fields come first, then name and value pairs up to the end of the line. The
    // secret is the one from the table even for RSA-SHA1, where the test does not look at the
    // computed signature.
    std::vector<std::string> fields = {s.method,
                                       s.uri,
                                       s.body,
                                       c.consumer_secret ? c.consumer_secret : "",
                                       c.token_secret ? c.token_secret : "",
                                       method_name(s.sig_method),
                                       c.base_url};
    for (const Param &p : expected_params(c, s.sig_method)) {
      fields.push_back(p.name);
      // A bare name and an empty value become the same here, as they do in the base string, where
      // c2 appears as "c2=".
      fields.push_back(p.value ? p.value : "");
    }
    for (size_t i = 0; i < fields.size(); ++i) input += (i ? "\t" : "") + hex(fields[i]);
    input += "\n";
  }
  write_file(dir.file("oracle.in"), input);
  const int status = run("/usr/bin/python3 " + q(source_path("tests/support/oauthlib_oracle.py")) +
                         " < " + q(dir.file("oracle.in")) + " > " + q(dir.file("oracle.out")));
  // A fatal assertion cannot be used in a function that returns a value, so the callers stop the
  // test when the number of results is wrong.
  EXPECT_EQ(status, 0) << "oauthlib oracle failed";
  std::vector<OracleResult> results;
  for (const std::string &line : lines_of(read_file(dir.file("oracle.out")))) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(unhex(line.substr(start, tab - start)));
    // The loop pushes the fields that end in a tab; the last one has none and is added here.
    f.push_back(unhex(line.substr(start)));
    // A line without four fields is dropped, which makes the result list too short and fails the
    // size check in the test.
    if (f.size() == 4) results.push_back({f[0], f[1], f[2], f[3]});
  }
  return results;
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

// Nine rows, two methods, GET and POST, URL and array: 72 requests go to the oracle together.
TEST_F(VerifierTest, HmacAndPlaintextMatchOauthlib) {
  std::vector<Sent> requests;
  for (const RequestCase &c : kRequests)
    for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT})
      for (bool post : {false, true})
        for (bool array : {false, true})
          requests.push_back(sign_request(c, method, post, array, c.consumer_secret));

  const std::vector<OracleResult> results = ask_oracle(dir_, requests);
  // This has to be fatal, because the loop reads both lists with one index.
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
    // The published signature covers a GET request, and the HTTP method is part of the signed
    // text, so the POST variants cannot be compared with it.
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
  // Passing !post as the array flag covers both functions without doubling the runs: GET goes
  // through the array and POST through the URL.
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
    // A 1024-bit key makes a signature of 128 bytes, and Base64 turns that into 43 groups of 4
    // characters, which is 172.
    EXPECT_EQ(r.found.size(), 172u);
    // PKCS #1 v1.5 is deterministic: the openssl tool signing oauthlib's
    // base string must produce our signature byte for byte.
    EXPECT_EQ(r.found, openssl_sign(dir_, key.private_path, r.sent_base));
    EXPECT_TRUE(openssl_verifies(dir_, key.public_path, r.sent_base, r.found));
  }
}

// RFC 5849, 3.4.1.1 prints the base string of its example request. That
// request carries no oauth_version; ours always does, and it sorts last.
TEST(PublishedBaseString, Rfc5849Example) {
  // Values are encoded twice on the way into this string: "r b" is r%20b in the parameter list and
  // r%2520b here.
  static const char kPublished[] =
      "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q"
      "%26a3%3Da%26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key"
      "%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method"
      "%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token"
      "%3Dkkk9d7dh3k39sjv7";
  const RequestCase &c = kRequests[1];
  // Guards the fixed index above against a change in the order of the table.
  ASSERT_STREQ(c.label, "RFC 5849 3.4.1");
  // The array form is needed, since our_base stays empty for the URL functions.
  const Sent sent = sign_request(c, METHOD_HMAC_SHA1, true, true, c.consumer_secret);
  // The separator before oauth_version is itself encoded, hence %26 and not a plain ampersand.
  EXPECT_EQ(sent.our_base, std::string(kPublished) + "%26oauth_version%3D1.0");
}

}  // namespace
