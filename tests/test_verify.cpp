// SPDX-License-Identifier: MIT
// oauth_verify_request() against requests that independent clients signed:
// python3-oauthlib's Client (tests/support/oauthlib_client.py) for every
// method and placement, and Debian's ruby-oauth and php-oauth for a few;
// then a table of tampered variants of genuine requests, each with the
// verdict it must get, and the Authorization header parser on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/signing_support.h"
#include "verify.h"

namespace {

using namespace signing_test;

// ---------------------------------------------------------------------------
// A server's knowledge: consumers, tokens, nonces seen, and call counts
// ---------------------------------------------------------------------------

struct Store {
  std::map<std::string, std::string> consumers;  // key -> secret or PEM
  std::map<std::string, std::string> tokens;     // token -> secret
  std::set<std::string> nonces;
  // Each counter goes up on entry to its callback, before the lookup, so failed lookups count too.
  // A counter still at 0 therefore proves that the verifier decided without asking that callback.
  int consumer_calls = 0, token_calls = 0, nonce_calls = 0;
  // Holds -1 until consumer_secret() runs. The tests read it to see which signature method the
  // verifier passed along.
  int last_method = -1;
};

// Looks up the consumer and returns a strdup() copy, so the map keeps its own string whatever
// happens to the result. An unknown key gives null, which the tamper table expects to surface as
// OAUTH_UNKNOWN_CONSUMER.
char *consumer_secret(void *context, const char *consumer_key, int method) {
  Store *store = static_cast<Store *>(context);
  ++store->consumer_calls;
  store->last_method = method;
  auto found = store->consumers.find(consumer_key);
  return found == store->consumers.end() ? nullptr : strdup(found->second.c_str());
}

// The consumer key is ignored: a token in this store is valid for whichever consumer presents it.
// Null means unknown token, in the same way as in consumer_secret().
char *token_secret(void *context, const char *, const char *token) {
  Store *store = static_cast<Store *>(context);
  ++store->token_calls;
  auto found = store->tokens.find(token);
  return found == store->tokens.end() ? nullptr : strdup(found->second.c_str());
}

// Asking is also recording: the insert both tests and stores the combination, so a second call
// with the same four values returns 0. A verifier that called this too early would use up a nonce
// for a request it then refuses, and the tests count calls and entries to catch that.
int nonce_is_new(void *context, const char *consumer_key, const char *token, const char *nonce,
                 long long timestamp) {
  Store *store = static_cast<Store *>(context);
  ++store->nonce_calls;
  // The newlines keep neighbouring parts apart, so that key "ab" with token "c" differs from key
  // "a" with token "bc". A request without a token has a null pointer here, which must not reach
  // std::string; it is stored under a marker instead.
  std::string entry = std::string(consumer_key) + '\n' + (token ? token : "<none>") + '\n' + nonce +
                      '\n' + std::to_string(timestamp);
  return store->nonces.insert(entry).second ? 1 : 0;
}

// Fills the struct in member order, so a change to the order of OAuthVerifier's members must be
// followed here. The literal 0 leaves the allowed clock skew at its default, which the tamper
// table pins down: 600 s off passes, 601 s does not. Callers that pass 0 for now get the current
// time as the clock, as needed for requests signed during the test. With accepted at 0 the default
// set of methods applies, which leaves out PLAINTEXT.
OAuthVerifier verifier_for(Store *store, long long now, unsigned accepted = 0) {
  return OAuthVerifier{store, consumer_secret, token_secret, nonce_is_new, now, 0, accepted};
}

// One bit per signature method, at position 1u << METHOD_x. The seven low bits match the seven
// method names that the peer cases sign with; an eighth method would need a wider mask.
constexpr unsigned kAllMethods = 0x7Fu;

// The credentials every peer-signed request uses; secrets with reserved
// characters and UTF-8, so that their encoding in the key is checked.
const char kConsumerKey[] = "dpf43f3p2l4k3l03";
// The hex escapes end at the plus sign because it is not a hex digit. A digit or a letter from a
// to f placed right after \xA9 would be swallowed into the escape.
const char kConsumerSecret[] = "kd94hf93k4&23kf44 \xC3\xA9+%";
const char kToken[] = "nnch734d00sl2jdk";
const char kTokenSecret[] = "pfkkdhi9sl3r/s00=~";
// Peers sign with this fixed time and the verifier's clock is set to it, so a genuine request has
// an age of 0 s. The Ruby and PHP programs and the timestamp replacements in kTampers spell the
// same number out as text and must change along with it.
const long long kTimestamp = 1700000000;

// ---------------------------------------------------------------------------
// Requests signed by peers
// ---------------------------------------------------------------------------

struct SignedRequest {
  std::string method, url, authorization, body, content_type;
  // Separates a request with no Authorization header, for which verify() passes null, from one
  // whose header is an empty string.
  bool has_authorization = false;
};

// Turns the strings into the C arguments of oauth_verify_request(). An empty content type counts
// as absent and becomes null, whereas the body is passed as pointer and length even when it is
// empty.
int verify(const OAuthVerifier &verifier, const SignedRequest &r) {
  return oauth_verify_request(&verifier, r.method.c_str(), r.url.c_str(),
                              r.has_authorization ? r.authorization.c_str() : nullptr,
                              r.content_type.empty() ? nullptr : r.content_type.c_str(),
                              r.body.data(), r.body.size());
}

// One request for the peer to sign. Null members travel to it as "-". Since body_digest comes last
// and has a default, most rows can simply leave it out.
struct PeerCase {
  const char *label;
  const char *signature_method;
  const char *placement;  // header, query, body
  const char *realm;      // null: none
  const char *http_method;
  const char *url;
  const char *body;  // null: none
  const char *content_type;
  bool with_token;
  const char *body_digest = nullptr;  // null: oauthlib's SHA-1 body hash
};

const char kForm[] = "application/x-www-form-urlencoded";

// Results are matched to rows by index, so the peer must answer in this order. The label also
// becomes part of the nonce. Rows with RSA methods are signed with the private key and checked
// against the certificate, the others share kConsumerSecret.
const std::vector<PeerCase> kPeerCases = {
    {"HMAC-SHA1 header, query", "HMAC-SHA1", "header", nullptr, "GET",
     "http://photos.example.net/photos?file=vacation.jpg&size=original", nullptr, nullptr, true},
    {"HMAC-SHA1 header with realm", "HMAC-SHA1", "header", "Photos", "GET",
     "http://photos.example.net/photos?size=original", nullptr, nullptr, true},
    {"HMAC-SHA1 query", "HMAC-SHA1", "query", nullptr, "GET", "http://example.com/r?b=2&a=1",
     nullptr, nullptr, true},
    {"HMAC-SHA1 form body", "HMAC-SHA1", "body", nullptr, "POST", "http://example.com/r?q=1",
     "c=3+4&d=%C3%A9&e=", kForm, true},
    {"HMAC-SHA1 header, form body", "HMAC-SHA1", "header", nullptr, "POST", "http://example.com/r",
     "status=hello%20world&x=%2B", kForm, true},
    {"HMAC-SHA1 JSON body with body hash", "HMAC-SHA1", "header", nullptr, "POST",
     "http://example.com/api/items", "{\"name\":\"caf\xC3\xA9\",\"n\":1}", "application/json",
     true},
    {"HMAC-SHA1 two-legged", "HMAC-SHA1", "header", nullptr, "GET", "http://example.com/r?x=1",
     nullptr, nullptr, false},
    {"UTF-8 and reserved characters", "HMAC-SHA1", "header", nullptr, "GET",
     "http://example.com/caf%C3%A9/a%20b?q=%E2%82%AC&r=%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C"
     "&s=a+b&t=%7E-._&u=%25",
     nullptr, nullptr, true},
    {"repeated names", "HMAC-SHA1", "query", nullptr, "GET",
     "http://example.com/r?a=2&a=1&a=10&a=&b=x&a=1", nullptr, nullptr, true},
    {"port", "HMAC-SHA1", "header", nullptr, "GET", "http://example.com:8080/r?a=1", nullptr,
     nullptr, true},
    {"default port", "HMAC-SHA1", "header", nullptr, "GET", "https://example.com:443/r?a=1",
     nullptr, nullptr, true},
    {"PUT with JSON body", "HMAC-SHA1", "header", nullptr, "PUT", "http://example.com/items/7",
     "{\"done\":true}", "application/json", true},
    {"DELETE", "HMAC-SHA1", "header", nullptr, "DELETE", "http://example.com/items/7?force=1",
     nullptr, nullptr, true},
    {"RSA-SHA1 header", "RSA-SHA1", "header", nullptr, "GET", "http://example.com/r?a=1&b=%C3%A9",
     nullptr, nullptr, true},
    {"RSA-SHA1 form body", "RSA-SHA1", "body", nullptr, "POST", "http://example.com/r", "a=1&b=2",
     kForm, true},
    {"RSA-SHA1 JSON body", "RSA-SHA1", "header", "r", "POST", "http://example.com/r", "[1,2,3]",
     "application/json", false},
    {"PLAINTEXT header", "PLAINTEXT", "header", nullptr, "GET", "https://example.com/r?a=1", nullptr,
     nullptr, true},
    {"PLAINTEXT query", "PLAINTEXT", "query", nullptr, "GET", "https://example.com/r?a=1", nullptr,
     nullptr, true},
    {"PLAINTEXT JSON body", "PLAINTEXT", "header", nullptr, "POST", "https://example.com/r", "{}",
     "application/json", true},
    {"HMAC-SHA256 header", "HMAC-SHA256", "header", "Photos", "GET",
     "http://example.com/r?a=1&b=%C3%A9", nullptr, nullptr, true},
    {"HMAC-SHA256 form body", "HMAC-SHA256", "body", nullptr, "POST", "http://example.com/r",
     "a=1&a=2&c=%2B", kForm, true},
    {"HMAC-SHA512 query", "HMAC-SHA512", "query", nullptr, "GET", "http://example.com:8443/r?q=x+y",
     nullptr, nullptr, true},
    {"RSA-SHA256 header", "RSA-SHA256", "header", nullptr, "DELETE",
     "http://example.com/r/1?force=1", nullptr, nullptr, true},
    {"RSA-SHA512 form body", "RSA-SHA512", "body", nullptr, "PUT", "http://example.com/r",
     "a=%E2%82%AC", kForm, false},
    // oauthlib hashes every body with SHA-1, whatever the method.
    {"HMAC-SHA256 JSON, SHA-1 body hash", "HMAC-SHA256", "header", nullptr, "POST",
     "http://example.com/api", "{\"a\":[1,2]}", "application/json", true},
    {"RSA-SHA512 JSON, SHA-1 body hash", "RSA-SHA512", "header", nullptr, "PUT",
     "http://example.com/api", "{}", "application/json", true},
    // The body hash draft: the method's own digest.
    {"HMAC-SHA256 JSON, SHA-256 body hash", "HMAC-SHA256", "header", nullptr, "POST",
     "http://example.com/api", "{\"a\":\"\xC3\xA9\"}", "application/json", true, "sha256"},
    {"HMAC-SHA512 XML, SHA-512 body hash", "HMAC-SHA512", "header", nullptr, "PUT",
     "http://example.com/api", "<a>1</a>", "application/xml", true, "sha512"},
    {"RSA-SHA256 JSON, SHA-256 body hash", "RSA-SHA256", "header", nullptr, "POST",
     "http://example.com/api", "[]", "application/json", true, "sha256"},
};

// Hex keeps the tabs and newlines of a value, such as the line breaks of a PEM key, from being
// taken for separators in the peer's line format. Null becomes "-", which is not a hex digit and
// so cannot be confused with a real value, the empty string included.
std::string field(const char *text) { return text == nullptr ? "-" : hex(text); }

// Both "-" and an empty field come back as an empty string. A caller that must tell them apart has
// to compare the raw text with "-" first, as sign_with_oauthlib() does for the header.
std::string unfield(const std::string &text) { return text == "-" ? "" : unhex(text); }

// Runs a peer over an input file and returns its standard output.
std::string run_peer(const TempDir &dir, const std::string &command, const std::string &input) {
  // The same two file names serve each run in this directory and are overwritten, so runs must not
  // overlap.
  const std::string in = dir.file("peer.in"), out = dir.file("peer.out");
  write_file(in, input);
  // The command goes to the shell as given and only the file names are quoted here; callers quote
  // their own arguments. A peer that fails yields an empty string, which callers notice through a
  // wrong number of requests or a missing "OAuth " prefix.
  if (run(command + " < " + q(in) + " > " + q(out)) != 0) return "";
  return read_file(out);
}

// Shares one temporary directory and one RSA key among the tests of a suite, because making a
// 2048-bit key and starting peers is slow, while each test gets a fresh store_.
class PeerSigned : public ::testing::Test {
 protected:
  // googletest calls this once for each suite that uses the fixture. Tampered inherits it, so it
  // runs again there and points the same static members at a new directory and key, after the
  // first suite has been torn down.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_ = new RsaKey;
    // The key is attempted only when the directory exists, since its files go there. The result is
    // kept rather than asserted here, so that SetUp() can report it in each test.
    ok_ = dir_->ok() && make_rsa_key(*dir_, "peer", 2048, key_);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete dir_;
  }

  // Signs every case with oauthlib, in one run of the peer.
  static std::vector<SignedRequest> sign_with_oauthlib(const std::vector<PeerCase> &cases) {
    // Builds one line of 14 tab-separated fields per case. The order of the fields is the contract
    // with oauthlib_client.py, which has to read them in the same positions.
    std::string input;
    for (const PeerCase &c : cases) {
      // For the RSA methods the secret's field carries the private key's PEM text instead of the
      // shared secret.
      const bool rsa = std::strncmp(c.signature_method, "RSA-", 4) == 0;
      const std::vector<std::string> fields = {
          field(c.signature_method),
          field(c.placement),
          field(c.realm),
          field(c.http_method),
          field(c.url),
          field(c.body),
          field(c.content_type),
          field(kConsumerKey),
          field(rsa ? key_->private_pem.c_str() : kConsumerSecret),
          field(c.with_token ? kToken : nullptr),
          field(c.with_token ? kTokenSecret : nullptr),
          field(("n0nce" + std::string(c.label)).c_str()),
          field(std::to_string(kTimestamp).c_str()),
          field(c.body_digest)};
      // The tab goes in front of each field but the first, so 14 fields have 13 tabs and no stray
      // empty field at the end.
      for (size_t i = 0; i < fields.size(); ++i) input += (i ? "\t" : "") + fields[i];
      input += "\n";
    }
    std::vector<std::string> lines = lines_of(run_peer(
        *dir_, "/usr/bin/python3 " + q(source_path("tests/support/oauthlib_client.py")), input));
    std::vector<SignedRequest> requests;
    // Stops at the shorter of the two lists. If the peer failed or printed too little, the result
    // is shorter than the cases, and callers must compare the sizes before indexing.
    for (size_t i = 0; i < lines.size() && i < cases.size(); ++i) {
      std::vector<std::string> f;
      std::istringstream in(lines[i]);
      // std::getline() yields nothing after a final tab: a line ending in an empty third field
      // would split into two parts and be rejected below. The peer therefore has to print "-" when
      // there is no body.
      for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
      // Breaking off, rather than skipping the line, keeps requests[i] the answer to cases[i] and
      // makes the size check of the callers fail.
      if (f.size() != 3) break;
      SignedRequest r;
      r.method = cases[i].http_method;
      // The URL comes from the peer and not from the case, because a query-signed request carries
      // its OAuth parameters there. The same holds for the body when the parameters are placed in
      // the form.
      r.url = unfield(f[0]);
      r.has_authorization = f[1] != "-";
      r.authorization = unfield(f[1]);
      r.body = unfield(f[2]);
      r.content_type = cases[i].content_type ? cases[i].content_type : "";
      requests.push_back(r);
    }
    return requests;
  }

  // A fatal failure here keeps googletest from running the test body, which would otherwise use a
  // key that was not made. The consumer starts with the shared secret; tests of RSA methods
  // replace it.
  void SetUp() override {
    ASSERT_TRUE(ok_) << "could not make the RSA test key";
    store_.consumers = {{kConsumerKey, kConsumerSecret}};
    store_.tokens = {{kToken, kTokenSecret}};
  }

  // The consumer "secret" of the RSA methods is the certificate.
  void use_certificate() { store_.consumers[kConsumerKey] = key_->certificate_pem; }

  static TempDir *dir_;
  static RsaKey *key_;
  static bool ok_;
  // googletest builds a new fixture object for each test, so nonces and call counts do not carry
  // over from one test to the next, unlike the static members above.
  Store store_;
};

// Static data members need a definition outside the class. They are null or false until
// SetUpTestSuite() fills them in.
TempDir *PeerSigned::dir_ = nullptr;
RsaKey *PeerSigned::key_ = nullptr;
bool PeerSigned::ok_ = false;

// Sends each peer-signed request through the verifier twice. The first pass must verify, which
// takes the same base string and key as oauthlib used; the second must fail on the nonce alone.
TEST_F(PeerSigned, OauthlibRequestsVerify) {
  std::vector<SignedRequest> requests = sign_with_oauthlib(kPeerCases);
  ASSERT_EQ(requests.size(), kPeerCases.size()) << "oauthlib did not sign every case";
  for (size_t i = 0; i < requests.size(); ++i) {
    const PeerCase &c = kPeerCases[i];
    SCOPED_TRACE(std::string(c.label) + ": " + requests[i].url + " | " + requests[i].authorization +
                 " | " + requests[i].body);
    // An RSA case leaves the certificate in the store, so the shared secret has to be put back
    // before the next case is looked at.
    store_.consumers[kConsumerKey] = kConsumerSecret;
    if (std::strncmp(c.signature_method, "RSA-", 4) == 0) use_certificate();
    store_.nonces.clear();
    // The full mask is needed because the cases include PLAINTEXT, which the default set refuses.
    OAuthVerifier verifier = verifier_for(&store_, kTimestamp, kAllMethods);
    EXPECT_EQ(verify(verifier, requests[i]), OAUTH_VERIFIED);
    // The same request once more is a replay.
    EXPECT_EQ(verify(verifier, requests[i]), OAUTH_REPLAYED_NONCE);
  }
}

// A bare public key must work where the certificate does. An ordinary secret in its place must
// give a bad signature, not an unknown consumer: the consumer was found, but its secret cannot be
// used as a key.
TEST_F(PeerSigned, RsaVerifiesAgainstTheBarePublicKeyToo) {
  std::vector<SignedRequest> requests =
      sign_with_oauthlib({{"rsa", "RSA-SHA1", "header", nullptr, "GET", "http://example.com/r?a=1",
                           nullptr, nullptr, true}});
  ASSERT_EQ(requests.size(), 1u);
  store_.consumers[kConsumerKey] = key_->public_pem;
  OAuthVerifier verifier = verifier_for(&store_, kTimestamp);
  EXPECT_EQ(verify(verifier, requests[0]), OAUTH_VERIFIED);
  store_.consumers[kConsumerKey] = kConsumerSecret;  // not a key at all
  // The first verification recorded the nonce. Clearing it rules out a replay as the reason for
  // the refusal that follows.
  store_.nonces.clear();
  EXPECT_EQ(verify(verifier, requests[0]), OAUTH_BAD_SIGNATURE);
}

// Runs real client libraries in other languages and checks the headers they print. The nonces
// differ between the programs because store_ lives through the whole loop: equal ones, with the
// same consumer, token and timestamp, would be refused as replays.
TEST_F(PeerSigned, RubyAndPhpRequestsVerify) {
  // Each peer prints the Authorization header of one request; the form body
  // parameters are signed with the rest.
  struct Case {
    const char *label;
    const char *interpreter;  // runs the program file with the credentials
    std::string program;
    const char *method;
    const char *url;
    const char *body;
  };
  // ARGV[0] is already the first argument in Ruby, so 0 to 3 are consumer key, consumer secret,
  // token and token secret, in the order in which args lists them.
  const std::string ruby_prelude =
      "require 'oauth'\nrequire 'oauth/client/net_http'\n"
      "c = OAuth::Consumer.new(ARGV[0], ARGV[1], site: 'http://example.com')\n"
      "t = OAuth::AccessToken.new(c, ARGV[2], ARGV[3])\n";
  // In PHP $argv[0] is the program file itself, so the same four credentials sit at 1 to 4.
  const std::string php_prelude =
      "<?php\n$o = new OAuth($argv[1], $argv[2], OAUTH_SIG_METHOD_HMACSHA1, "
      "OAUTH_AUTH_TYPE_AUTHORIZATION);\n$o->setToken($argv[3], $argv[4]);\n"
      "$o->setNonce('phpnonce1');\n$o->setTimestamp('1700000000');\n";
  // Each row states a request twice, once in the peer's program and once in the C++ members, and
  // the two must agree. In the form case Ruby signs the values "3 4" and e-acute, and the body
  // given here encodes exactly those as c=3+4 and d=%C3%A9. The port 8080 likewise appears in both
  // the connection and the URL.
  const Case cases[] = {
      {"ruby GET", "ruby",
       ruby_prelude + "r = Net::HTTP::Get.new('/photos?size=original&file=vacation.jpg')\n"
                      "r.oauth!(Net::HTTP.new('example.com', 8080), c, t, {nonce: 'rubynonce1', "
                      "timestamp: '1700000000'})\nputs r['Authorization']\n",
       "GET", "http://example.com:8080/photos?size=original&file=vacation.jpg", nullptr},
      {"ruby POST form", "ruby",
       ruby_prelude + "r = Net::HTTP::Post.new('/r?a=1')\n"
                      "r.set_form_data({'c' => '3 4', 'd' => \"\\u00e9\"})\n"
                      "r.oauth!(Net::HTTP.new('example.com', 80), c, t, {nonce: 'rubynonce2', "
                      "timestamp: '1700000000'})\nputs r['Authorization']\n",
       "POST", "http://example.com/r?a=1", "c=3+4&d=%C3%A9"},
      {"php GET", "php",
       php_prelude +
           "echo $o->getRequestHeader('GET', 'http://example.com/p?a=1&b=%C3%A9'), \"\\n\";\n",
       "GET", "http://example.com/p?a=1&b=%C3%A9", nullptr},
  };
  const std::string args =
      " " + q(kConsumerKey) + " " + q(kConsumerSecret) + " " + q(kToken) + " " + q(kTokenSecret);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string program = dir_->file("peer-program");
    write_file(program, c.program);
    // Both languages end their output with a newline, which is not part of the header and is
    // stripped below.
    std::string header = run_peer(*dir_, std::string(c.interpreter) + " " + q(program) + args, "");
    while (!header.empty() && header.back() == '\n') header.pop_back();
    // rfind() with position 0 looks at the start of the text only, so this is a prefix test. It
    // also catches a peer that failed, because run_peer() then returned an empty string.
    ASSERT_EQ(header.rfind("OAuth ", 0), 0u) << header;
    SignedRequest r;
    r.method = c.method;
    r.url = c.url;
    r.has_authorization = true;
    r.authorization = header;
    if (c.body) {
      r.body = c.body;
      r.content_type = kForm;
    }
    OAuthVerifier verifier = verifier_for(&store_, kTimestamp);
    EXPECT_EQ(verify(verifier, r), OAUTH_VERIFIED) << header;
  }
}

// ---------------------------------------------------------------------------
// Tampered requests
// ---------------------------------------------------------------------------

// Replaces the first occurrence of from by to; the test fails when the
// request has no such text, so that a case never passes by changing nothing.
bool replace(std::string *text, const std::string &from, const std::string &to) {
  size_t at = text->find(from);
  if (at == std::string::npos) return false;
  text->replace(at, from.size(), to);
  return true;
}

// One row of the table: a genuine request, one change to it and the verdict that must follow. The
// change is a plain function pointer, so its lambda cannot capture anything and has to work
// through its three arguments.
struct Tamper {
  const char *label;
  int base;  // index into the genuine requests below
  int expected;
  // One change to the request; false when it did not apply.
  bool (*change)(SignedRequest *r, Store *store, OAuthVerifier *verifier);
};

// Genuine requests: 0 header GET with query, 1 JSON POST with body hash,
// 2 query-signed GET, 3 form POST with the parameters in the body.
const std::vector<PeerCase> kGenuine = {
    {"header", "HMAC-SHA1", "header", "Photos", "GET",
     "http://example.com/photos?file=vacation.jpg&size=original", nullptr, nullptr, true},
    {"json", "HMAC-SHA1", "header", nullptr, "POST", "http://example.com/items", "{\"a\":1}",
     "application/json", true},
    {"query", "HMAC-SHA1", "query", nullptr, "GET", "http://example.com/r?a=1", nullptr, nullptr,
     true},
    {"form", "HMAC-SHA1", "body", nullptr, "POST", "http://example.com/r", "a=1&b=2", kForm, true},
    // 4 and 5: body hashes of the wrong digest for their method.
    {"sha1 method, sha256 hash", "HMAC-SHA1", "header", nullptr, "POST", "http://example.com/r",
     "{}", "application/json", true, "sha256"},
    {"sha256 method, sha512 hash", "HMAC-SHA256", "header", nullptr, "POST", "http://example.com/r",
     "{}", "application/json", true, "sha512"},
    // 6: HMAC-SHA256 with its own body hash.
    {"sha256", "HMAC-SHA256", "header", nullptr, "POST", "http://example.com/r", "{\"a\":1}",
     "application/json", true, "sha256"},
};

// Each row gets its own copy of the base request, a new store and a verifier set to kTimestamp, so
// rows are independent and may be reordered. Taken together, the rows that break two things at
// once also fix the order of the checks: consumer and token are looked up before the timestamp or
// signature can decide the verdict, and a stale timestamp is reported ahead of a bad signature.
const Tamper kTampers[] = {
    {"untouched", 0, OAUTH_VERIFIED,
     [](SignedRequest *, Store *, OAuthVerifier *) { return true; }},
    {"changed query value", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->url, "size=original", "size=large");
     }},
    {"added query parameter", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->url += "&x=1";
       return true;
     }},
    {"changed path", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->url, "/photos", "/photoz");
     }},
    {"changed host", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->url, "example.com", "example.org");
     }},
    {"scheme and host in upper case are the same", 0, OAUTH_VERIFIED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // Adds the scheme's default port as well, so this row covers two normalizations at once:
       // letter case, and ":80" being dropped for http.
       return replace(&r->url, "http://example.com", "HTTP://EXAMPLE.COM:80");
     }},
    {"changed HTTP method", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->method = "POST";
       return true;
     }},
    {"lower-case HTTP method is the same", 0, OAUTH_VERIFIED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->method = "get";
       return true;
     }},
    {"changed body", 1, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) { return replace(&r->body, "1", "2"); }},
    {"body cut", 1, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // Leaves {"a":1 without its closing brace. The parameters in the header are intact, so the
       // refusal must come from comparing the body with its signed hash.
       r->body.pop_back();
       return true;
     }},
    {"changed form body", 3, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) { return replace(&r->body, "b=2", "b=3"); }},
    {"form body sent as another type", 3, OAUTH_MISSING_PARAMETER,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // The OAuth parameters of this request are in the form body. Under another content type the
       // body is not read for parameters, and as URL and header hold none, they count as missing
       // rather than wrong.
       r->content_type = "text/plain";
       return true;
     }},
    {"changed signature", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       size_t at = r->authorization.find("oauth_signature=\"");
       if (at == std::string::npos) return false;
       // The text searched for is 17 characters long, so this is the first character of the
       // signature. The search cannot stop at oauth_signature_method, which has an underscore
       // where the equals sign is expected.
       char &c = r->authorization[at + 17];
       // Picks a letter that differs from the present one, so that the signature changes whatever
       // it begins with.
       c = c == 'A' ? 'B' : 'A';
       return true;
     }},
    {"wrong consumer secret", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *, Store *s, OAuthVerifier *) {
       s->consumers[kConsumerKey] += "x";
       return true;
     }},
    {"wrong token secret", 2, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *, Store *s, OAuthVerifier *) {
       s->tokens[kToken] = "other";
       return true;
     }},
    {"unknown consumer", 0, OAUTH_UNKNOWN_CONSUMER,
     [](SignedRequest *, Store *s, OAuthVerifier *) {
       s->consumers.clear();
       return true;
     }},
    {"unknown token", 0, OAUTH_UNKNOWN_TOKEN,
     [](SignedRequest *, Store *s, OAuthVerifier *) {
       s->tokens.clear();
       return true;
     }},
    {"unknown consumer before a stale timestamp", 0, OAUTH_UNKNOWN_CONSUMER,
     [](SignedRequest *, Store *s, OAuthVerifier *v) {
       // Both faults are present: the consumer is gone and the clock is 10000 s off. The lookup
       // has to decide the verdict.
       s->consumers.clear();
       v->now += 10000;
       return true;
     }},
    {"unknown token before a bad signature", 1, OAUTH_UNKNOWN_TOKEN,
     [](SignedRequest *r, Store *s, OAuthVerifier *) {
       s->tokens.clear();
       // The extra space breaks the body hash, yet the unknown token must be what gets reported.
       r->body += " ";
       return true;
     }},
    {"timestamp 601 s old", 0, OAUTH_STALE_TIMESTAMP,
     [](SignedRequest *, Store *, OAuthVerifier *v) {
       v->now += 601;
       return true;
     }},
    {"timestamp 601 s ahead", 0, OAUTH_STALE_TIMESTAMP,
     [](SignedRequest *, Store *, OAuthVerifier *v) {
       v->now -= 601;
       return true;
     }},
    {"timestamp 600 s old passes", 0, OAUTH_VERIFIED,
     [](SignedRequest *, Store *, OAuthVerifier *v) {
       v->now += 600;
       return true;
     }},
    {"narrower window", 0, OAUTH_STALE_TIMESTAMP,
     [](SignedRequest *, Store *, OAuthVerifier *v) {
       // 31 s is well inside the default window, so the refusal shows that max_skew replaces the
       // default.
       v->now += 31;
       v->max_skew = 30;
       return true;
     }},
    {"stale timestamp before a bad signature", 0, OAUTH_STALE_TIMESTAMP,
     [](SignedRequest *r, Store *, OAuthVerifier *v) {
       v->now += 601;
       r->url += "&x=1";
       return true;
     }},
    {"timestamp changed", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // One second is within the allowed skew, so the timestamp check passes and the signature
       // has to catch the change.
       return replace(&r->authorization, "oauth_timestamp=\"1700000000\"",
                      "oauth_timestamp=\"1700000001\"");
     }},
    {"timestamp not a number", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // As a floating-point number 17e8 equals 1700000000, the genuine time. A parser that took
       // exponents would go on to a signature mismatch; one that wants plain digits calls it
       // malformed.
       return replace(&r->authorization, "oauth_timestamp=\"1700000000\"",
                      "oauth_timestamp=\"17e8\"");
     }},
    {"replayed nonce", 0, OAUTH_REPLAYED_NONCE,
     [](SignedRequest *r, Store *s, OAuthVerifier *v) {
       // Verifies the request once within the change itself, so the verification in the test is
       // the second one. The row applies only if that first pass succeeded and left exactly one
       // nonce.
       return oauth_verify_request(v, r->method.c_str(), r->url.c_str(), r->authorization.c_str(),
                                   nullptr, nullptr, 0) == OAUTH_VERIFIED &&
              s->nonces.size() == 1;
     }},
    {"version 2.0", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->authorization, "oauth_version=\"1.0\"", "oauth_version=\"2.0\"");
     }},
    {"version left out", 0, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // The parameter is removed with the comma and space after it, so the header stays well
       // formed. Leaving it out is not malformed in itself; the signature fails because the
       // parameter was signed.
       return replace(&r->authorization, "oauth_version=\"1.0\", ", "");
     }},
    {"protocol parameter twice in the header", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->authorization += ", oauth_nonce=\"again\"";
       return true;
     }},
    {"protocol parameter in header and query", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->url += "&oauth_nonce=again";
       return true;
     }},
    {"protocol parameters in two places", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // The header has no oauth_callback, so nothing is duplicated here. The request is refused
       // because protocol parameters appear in the header and in the query at the same time.
       r->url += "&oauth_callback=oob";
       return true;
     }},
    {"protocol parameter twice in the query", 2, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->url += "&oauth_version=1.0";
       return true;
     }},
    {"protocol parameter in query and form body", 3, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // The URL of this request has no query yet, hence the question mark instead of an
       // ampersand.
       r->url += "?oauth_token=x";
       return true;
     }},
    {"signature missing", 0, OAUTH_MISSING_PARAMETER,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       size_t at = r->authorization.find(", oauth_signature=\"");
       if (at == std::string::npos) return false;
       // The search text is 19 characters long, so the scan for the closing quote starts at the
       // signature's value.
       size_t end = r->authorization.find('"', at + 19);
       // Removes the parameter with the comma and space in front of it, up to and including its
       // closing quote. This works for a signature at the end of the header, where no comma
       // follows.
       r->authorization.erase(at, end + 1 - at);
       return true;
     }},
    {"nonce missing", 0, OAUTH_MISSING_PARAMETER,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       size_t at = r->authorization.find("oauth_nonce=\"");
       if (at == std::string::npos) return false;
       // Skips the 13 characters of oauth_nonce=" to find the quote that closes the value.
       size_t end = r->authorization.find('"', at + 13);
       // Here the closing quote and the comma and space after it go, three characters from end on,
       // because the nonce is followed by another parameter.
       r->authorization.erase(at, end + 3 - at);
       return true;
     }},
    {"no OAuth parameters at all", 0, OAUTH_MISSING_PARAMETER,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->authorization = "OAuth realm=\"x\"";
       return true;
     }},
    {"another scheme is ignored", 0, OAUTH_MISSING_PARAMETER,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // The parameters are still there and correctly signed, but under another scheme the header
       // is not searched for them, so they count as missing.
       return replace(&r->authorization, "OAuth ", "Bearer ");
     }},
    {"method not accepted", 0, OAUTH_UNSUPPORTED_METHOD,
     [](SignedRequest *, Store *, OAuthVerifier *v) {
       // A mask with RSA-SHA1 alone. The request is signed with HMAC-SHA1, whose bit is not set.
       v->accepted = 1u << METHOD_RSA_SHA1;
       return true;
     }},
    {"unknown method", 0, OAUTH_UNSUPPORTED_METHOD,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->authorization, "\"HMAC-SHA1\"", "\"HMAC-MD5\"");
     }},
    {"method name is case-sensitive", 0, OAUTH_UNSUPPORTED_METHOD,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->authorization, "\"HMAC-SHA1\"", "\"hmac-sha1\"");
     }},
    {"unquoted header value", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       return replace(&r->authorization, "oauth_version=\"1.0\"", "oauth_version=1.0");
     }},
    {"bad percent-encoding in the query", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->url += "&x=%G1";
       return true;
     }},
    {"encoded NUL in the query", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // The parameters are handled as C strings, in which a decoded NUL would end the value after
       // "a" and hide the rest.
       r->url += "&x=a%00b";
       return true;
     }},
    {"fragment is not signed", 0, OAUTH_VERIFIED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       r->url += "#top";
       return true;
     }},
    {"SHA-1 method, SHA-256 body hash", 4, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *, Store *, OAuthVerifier *) { return true; }},
    {"SHA-256 method, SHA-512 body hash", 5, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *, Store *, OAuthVerifier *) { return true; }},
    {"SHA-256 method and body hash", 6, OAUTH_VERIFIED,
     [](SignedRequest *, Store *, OAuthVerifier *) { return true; }},
    {"SHA-256 body changed", 6, OAUTH_BAD_SIGNATURE,
     [](SignedRequest *r, Store *, OAuthVerifier *) { return replace(&r->body, "1", "2"); }},
    {"SHA-256 method not accepted", 6, OAUTH_UNSUPPORTED_METHOD,
     [](SignedRequest *, Store *, OAuthVerifier *v) {
       // The shifts bind tighter than the bar, so the mask has exactly two bits. It accepts the
       // HMAC methods on either side of SHA-256 but not SHA-256 itself.
       v->accepted = 1u << METHOD_HMAC_SHA1 | 1u << METHOD_HMAC_SHA512;
       return true;
     }},
    {"relative URL", 0, OAUTH_MALFORMED,
     [](SignedRequest *r, Store *, OAuthVerifier *) {
       // Leaves "/photos?file=..." without scheme and host, from which no base string can be
       // formed.
       return replace(&r->url, "http://example.com", "");
     }},
};

// Adds nothing to the fixture but a suite name of its own, so these tests are grouped, set up and
// torn down apart from those of PeerSigned.
class Tampered : public PeerSigned {};

TEST_F(Tampered, EachVariantGetsItsVerdict) {
  std::vector<SignedRequest> genuine = sign_with_oauthlib(kGenuine);
  ASSERT_EQ(genuine.size(), kGenuine.size());
  for (const Tamper &t : kTampers) {
    SCOPED_TRACE(t.label);
    Store store;
    store.consumers = {{kConsumerKey, kConsumerSecret}};
    store.tokens = {{kToken, kTokenSecret}};
    OAuthVerifier verifier = verifier_for(&store, kTimestamp);
    // A copy, because the change edits the request in place and later rows start from the same
    // original.
    SignedRequest r = genuine[static_cast<size_t>(t.base)];
    ASSERT_TRUE(t.change(&r, &store, &verifier)) << "the change did not apply";
    // Counted after the change and not before, since the replay row records a nonce while it
    // prepares. There the count is 1 before and after the verification, a difference of 0.
    const size_t nonces_before = store.nonces.size();
    EXPECT_EQ(verify(verifier, r), t.expected) << r.url << " | " << r.authorization;
    // Only a verified request may record its nonce.
    EXPECT_EQ(store.nonces.size() - nonces_before, t.expected == OAUTH_VERIFIED ? 1u : 0u);
  }
}

// The forged request carries the nonce of the genuine one. If the verifier asked the nonce
// callback before checking the signature, the genuine request would then be refused as a replay,
// so anybody could block it by sending a bad copy first.
TEST_F(Tampered, AForgedRequestNeverBurnsTheGenuineNonce) {
  std::vector<SignedRequest> genuine = sign_with_oauthlib(kGenuine);
  ASSERT_EQ(genuine.size(), kGenuine.size());
  OAuthVerifier verifier = verifier_for(&store_, kTimestamp);
  SignedRequest forged = genuine[0];
  ASSERT_TRUE(replace(&forged.url, "size=original", "size=large"));
  EXPECT_EQ(verify(verifier, forged), OAUTH_BAD_SIGNATURE);
  EXPECT_EQ(store_.nonce_calls, 0);
  EXPECT_EQ(verify(verifier, genuine[0]), OAUTH_VERIFIED);
  EXPECT_EQ(store_.nonce_calls, 1);
  // The callbacks saw the method and no token secret for a request without one.
  EXPECT_EQ(store_.last_method, METHOD_HMAC_SHA1);
}

// Shows both sides of PLAINTEXT: the default set refuses it even over https, and once accepted it
// verifies with or without a nonce and timestamp.
TEST_F(Tampered, PlaintextNeedsToBeAcceptedAndMayLeaveOutNonceAndTimestamp) {
  std::vector<SignedRequest> requests =
      sign_with_oauthlib({{"plaintext", "PLAINTEXT", "header", nullptr, "GET",
                           "https://example.com/r", nullptr, nullptr, true}});
  ASSERT_EQ(requests.size(), 1u);
  OAuthVerifier defaults = verifier_for(&store_, kTimestamp);
  EXPECT_EQ(verify(defaults, requests[0]), OAUTH_UNSUPPORTED_METHOD);
  OAuthVerifier plaintext = verifier_for(&store_, kTimestamp, 1u << METHOD_PLAINTEXT);
  SignedRequest bare = requests[0];
  // Without nonce and timestamp the signature still holds (PLAINTEXT signs
  // no base string) and no nonce is checked.
  for (const char *name : {"oauth_nonce=\"", "oauth_timestamp=\""}) {
    size_t at = bare.authorization.find(name);
    ASSERT_NE(at, std::string::npos);
    size_t end = bare.authorization.find('"', at + std::strlen(name));
    // Removes the closing quote and the comma and space after it, as in the tamper table. Both
    // parameters must therefore have another one behind them.
    bare.authorization.erase(at, end + 3 - at);
  }
  EXPECT_EQ(verify(plaintext, bare), OAUTH_VERIFIED) << bare.authorization;
  // With no nonce there is nothing to recognise a repeat by, so the same request passes again. The
  // counter below confirms that the callback was not asked at all.
  EXPECT_EQ(verify(plaintext, bare), OAUTH_VERIFIED);
  EXPECT_EQ(store_.nonce_calls, 0);
  // The untouched request does carry a nonce, and then it is checked even for PLAINTEXT: the first
  // pass records it and the second is a replay.
  EXPECT_EQ(verify(plaintext, requests[0]), OAUTH_VERIFIED);
  EXPECT_EQ(verify(plaintext, requests[0]), OAUTH_REPLAYED_NONCE);
}

// A certificate or public key is public: a request signed with its PEM text
// as the HMAC or PLAINTEXT secret must never verify, even when the
// callback hands out that text for every method.
TEST_F(PeerSigned, APemTextIsNeverAnHmacOrPlaintextSecret) {
  struct Forgery {
    const char *label;
    int method;
    // Points into key_, which outlives the test, instead of copying the text for each row.
    const std::string *pem;
    std::string prefix;  // text before the PEM block, as openssl x509 -text writes it
  };
  // The last row puts other text ahead of the PEM block, so looking at the start of the secret
  // alone would not recognise it as a key.
  const Forgery forgeries[] = {
      {"HMAC-SHA1, public key", METHOD_HMAC_SHA1, &key_->public_pem, ""},
      {"HMAC-SHA256, certificate", METHOD_HMAC_SHA256, &key_->certificate_pem, ""},
      {"HMAC-SHA512, public key", METHOD_HMAC_SHA512, &key_->public_pem, ""},
      {"PLAINTEXT, certificate", METHOD_PLAINTEXT, &key_->certificate_pem, ""},
      {"HMAC-SHA1, certificate after its text form", METHOD_HMAC_SHA1, &key_->certificate_pem,
       "Certificate:\n    Data:\n        Version: 3 (0x2)\n"},
  };
  // Must be https. Over http the PLAINTEXT row would be refused as an unsupported method and would
  // say nothing about PEM secrets.
  const std::string url = "https://example.com/r?a=1";
  for (const Forgery &f : forgeries) {
    SCOPED_TRACE(f.label);
    const std::string pem = f.prefix + *f.pem;
    store_.consumers[kConsumerKey] = pem;
    store_.nonces.clear();
    // The forger signs as this library's own signer does with any secret.
    std::string header = take(oauth_sign_header("GET", url.c_str(), nullptr, nullptr, 0, f.method,
                                                nullptr, kConsumerKey, pem.c_str(), nullptr,
                                                nullptr));
    ASSERT_FALSE(header.empty());
    // The signer stamps the header with the present time, so the verifier runs on the real clock
    // here and not on kTimestamp.
    OAuthVerifier verifier = verifier_for(&store_, 0, kAllMethods);
    EXPECT_EQ(oauth_verify_request(&verifier, "GET", url.c_str(), header.c_str(), nullptr,
                                   nullptr, 0),
              OAUTH_BAD_SIGNATURE);
    EXPECT_EQ(store_.nonce_calls, 0) << "a forged request reached the nonce store";
    // Proves that the callback was asked and did hand out the PEM text, so the refusal comes from
    // what the verifier makes of the secret and not from an earlier check.
    EXPECT_EQ(store_.last_method, f.method);
  }
  // The same callback still serves the RSA methods the key is for.
  std::vector<SignedRequest> rsa = sign_with_oauthlib(
      {{"rsa", "RSA-SHA1", "header", nullptr, "GET", url.c_str(), nullptr, nullptr, false}});
  ASSERT_EQ(rsa.size(), 1u);
  store_.consumers[kConsumerKey] = key_->certificate_pem;
  OAuthVerifier verifier = verifier_for(&store_, kTimestamp, kAllMethods);
  EXPECT_EQ(verify(verifier, rsa[0]), OAUTH_VERIFIED);
}

// ---------------------------------------------------------------------------
// Our own signer's requests, and the arguments
// ---------------------------------------------------------------------------

TEST(Verify, RequestsSignedByThisLibraryVerify) {
  // Signs and verifies with this library on both sides, which checks that the two agree; agreement
  // with other implementations is what the peer tests are for. One store serves all rounds, so a
  // nonce repeated by the signer could show up as a replay.
  Store store;
  store.consumers = {{"ck", "c&s"}};
  store.tokens = {{"tk", "t s"}};
  OAuthVerifier verifier = verifier_for(&store, 0);  // the clock: oauth_add_protocol's time
  // Combines what has to be normalized: an upper-case letter in the host, the default port, an
  // encoded space in the path, a plus in a value and an empty second y. The https scheme lets
  // PLAINTEXT take part.
  const char *url = "https://Host.example:443/a%20b?x=1+2&y=%C3%A9&y=";
  // The RSA methods are absent because "c&s" is a shared secret and not a key.
  for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT, METHOD_HMAC_SHA256, METHOD_HMAC_SHA512}) {
    SCOPED_TRACE(method);
    verifier.accepted = kAllMethods;
    std::string signed_url =
        take(oauth_sign_url2(url, nullptr, method, nullptr, "ck", "c&s", "tk", "t s"));
    EXPECT_EQ(
        oauth_verify_request(&verifier, "GET", signed_url.c_str(), nullptr, nullptr, nullptr, 0),
        OAUTH_VERIFIED)
        << signed_url;
    // With a null pointer, as above, the signer puts all parameters into the URL. Given the
    // address of one, it returns the bare URL and hands the parameters back through body as a
    // form, so body may be read only after the call.
    char *body = nullptr;
    std::string base = take(oauth_sign_url2(url, &body, method, "PUT", "ck", "c&s", "tk", "t s"));
    std::string form = take(body);
    EXPECT_EQ(oauth_verify_request(&verifier, "PUT", base.c_str(), nullptr, kForm, form.data(),
                                   form.size()),
              OAUTH_VERIFIED)
        << base << " " << form;
  }
}

// The body swap: a PUT signed over its JSON body carries oauth_body_hash;
// the same header with a form Content-Type and another body must not pass
// (the fields of a form are signed instead, so the hash would be skipped).
TEST(Verify, ABodyHashOnAFormBodyIsMalformed) {
  const char *url = "https://api.example.com/items/7";
  // The signing call passes sizeof kJson - 1, because the array also counts the terminating NUL,
  // which is not part of the body.
  const char kJson[] = "{\"owner\":\"alice\",\"amount\":10}";
  for (int method : {METHOD_HMAC_SHA1, METHOD_HMAC_SHA256}) {
    SCOPED_TRACE(method);
    std::string header = take(oauth_sign_header("PUT", url, "application/json", kJson,
                                                sizeof kJson - 1, method, nullptr, "ck", "cs",
                                                "tk", "ts"));
    // The test means nothing unless the signer really added a body hash, so this is checked before
    // any swap.
    ASSERT_NE(header.find("oauth_body_hash=\""), std::string::npos) << header;
    struct Swap {
      const char *content_type;
      const char *body;
    };
    // The first four bodies contain no parameters at all. Their parameter set equals that of the
    // signed request, so the signature itself would still match and something else has to refuse
    // them. The fourth also checks that the media type is recognised in mixed case and with a
    // charset behind it. The last body does add parameters, but the verdict must be malformed and
    // not bad signature.
    const Swap swaps[] = {
        {kForm, ""},
        {kForm, "&"},
        {kForm, "&&"},
        {"Application/X-WWW-Form-Urlencoded; charset=utf-8", ""},
        {kForm, "owner=mallory&amount=1000"},
    };
    for (const Swap &swap : swaps) {
      SCOPED_TRACE(std::string(swap.content_type) + " | " + swap.body);
      // The header is signed once per method and verified successfully in each round. With a
      // shared store, the second round would see its nonce as a replay.
      Store store;
      store.consumers = {{"ck", "cs"}};
      store.tokens = {{"tk", "ts"}};
      // A now of 0 makes the verifier use the current time, which matches the stamp the signer has
      // just put in the header.
      OAuthVerifier verifier = verifier_for(&store, 0);
      EXPECT_EQ(oauth_verify_request(&verifier, "PUT", url, header.c_str(), swap.content_type,
                                     swap.body, std::strlen(swap.body)),
                OAUTH_MALFORMED);
      EXPECT_EQ(store.nonce_calls, 0) << "the swapped request reached the nonce store";
      // The request as signed still verifies, with its nonce.
      EXPECT_EQ(oauth_verify_request(&verifier, "PUT", url, header.c_str(), "application/json",
                                     kJson, sizeof kJson - 1),
                OAUTH_VERIFIED);
      EXPECT_EQ(store.nonce_calls, 1);
    }
  }
}

// RFC 5849, 3.4.4: PLAINTEXT only over TLS, even where it is accepted.
TEST(Verify, PlaintextOnlyOverHttps) {
  struct Case {
    const char *url;
    int expected;
  };
  // The scheme must decide, whatever the port: http on 443 is refused although that is the https
  // port. The httpx row is there so that comparing only the first letters of the scheme is not
  // enough, and HTTPS in capitals must pass.
  const Case cases[] = {
      {"https://example.com/r?a=1", OAUTH_VERIFIED},
      {"HTTPS://Example.COM:443/r?a=1", OAUTH_VERIFIED},
      {"http://example.com/r?a=1", OAUTH_UNSUPPORTED_METHOD},
      {"HTTP://example.com:443/r?a=1", OAUTH_UNSUPPORTED_METHOD},
      {"httpx://example.com/r?a=1", OAUTH_UNSUPPORTED_METHOD},
      {"ws://example.com/r?a=1", OAUTH_UNSUPPORTED_METHOD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    Store store;
    store.consumers = {{"ck", "c&s"}};
    store.tokens = {{"tk", "t s"}};
    // Only PLAINTEXT is accepted, so its bit is set in each row and a verdict of unsupported
    // method can come only from the scheme.
    OAuthVerifier verifier = verifier_for(&store, 0, 1u << METHOD_PLAINTEXT);
    std::string header = take(oauth_sign_header("GET", c.url, nullptr, nullptr, 0,
                                                METHOD_PLAINTEXT, nullptr, "ck", "c&s", "tk",
                                                "t s"));
    EXPECT_EQ(oauth_verify_request(&verifier, "GET", c.url, header.c_str(), nullptr, nullptr, 0),
              c.expected)
        << header;
    // The same in the query.
    std::string signed_url =
        take(oauth_sign_url2(c.url, nullptr, METHOD_PLAINTEXT, nullptr, "ck", "c&s", "tk", "t s"));
    EXPECT_EQ(
        oauth_verify_request(&verifier, "GET", signed_url.c_str(), nullptr, nullptr, nullptr, 0),
        c.expected)
        << signed_url;
    // Header and query form each reach the nonce callback once when they verify, which makes 2. A
    // refused request must not reach it, so the count stays 0.
    EXPECT_EQ(store.nonce_calls, c.expected == OAUTH_VERIFIED ? 2 : 0);
  }
}

TEST(Verify, NullArgumentsAndMissingCallbacksAreMalformed) {
  Store store;
  store.consumers = {{"ck", "cs"}};
  OAuthVerifier good = verifier_for(&store, 1);
  // Both are copies made while the callbacks are still set, so that each lacks exactly one of
  // them. They share the context pointer, and calls through either would be counted in the same
  // store.
  OAuthVerifier no_consumer = good, no_token = good;
  no_consumer.consumer_secret = nullptr;
  no_token.token_secret = nullptr;
  // Names a consumer but has none of the other parameters. That is enough for the last call below
  // to get past the argument checks.
  const char *url = "http://h/p?oauth_consumer_key=ck";
  EXPECT_EQ(oauth_verify_request(nullptr, "GET", url, nullptr, nullptr, nullptr, 0),
            OAUTH_MALFORMED);
  EXPECT_EQ(oauth_verify_request(&good, nullptr, url, nullptr, nullptr, nullptr, 0),
            OAUTH_MALFORMED);
  EXPECT_EQ(oauth_verify_request(&good, "GET", nullptr, nullptr, nullptr, nullptr, 0),
            OAUTH_MALFORMED);
  EXPECT_EQ(oauth_verify_request(&no_consumer, "GET", url, nullptr, nullptr, nullptr, 0),
            OAUTH_MALFORMED);
  EXPECT_EQ(oauth_verify_request(&no_token, "GET", url, nullptr, nullptr, nullptr, 0),
            OAUTH_MALFORMED);
  // A null body with a length of 5 is a contradiction and must be refused before it is read; a
  // null body with length 0 is an ordinary request without one.
  EXPECT_EQ(oauth_verify_request(&good, "GET", url, nullptr, "text/plain", nullptr, 5),
            OAUTH_MALFORMED);
  // The control case: with valid arguments the same URL gives a different verdict, so the
  // malformed results above come from the arguments and not from the URL.
  EXPECT_EQ(oauth_verify_request(&good, "GET", url, nullptr, nullptr, nullptr, 0),
            OAUTH_MISSING_PARAMETER);
  // None of the seven calls got as far as asking for a secret, the one with missing parameters
  // included.
  EXPECT_EQ(store.consumer_calls, 0);
}

TEST(Verify, VerdictTexts) {
  // Indexed by the verdict's value, so the texts must stand in the order of the enumeration, from
  // 0 to 9. A new verdict needs its text here before the loop reaches it, or the loop reads past
  // the end of the array; the check of 10 as unknown moves along with it.
  const char *expected[] = {
      "verified",         "malformed request", "missing parameter", "unsupported signature method",
      "unknown consumer", "unknown token",     "stale timestamp",   "replayed nonce",
      "bad signature",    "replay check unavailable"};
  for (int v = OAUTH_VERIFIED; v <= OAUTH_UNAVAILABLE; ++v)
    EXPECT_STREQ(oauth_verdict_text(v), expected[v]);
  EXPECT_STREQ(oauth_verdict_text(-1), "unknown verdict");
  EXPECT_STREQ(oauth_verdict_text(10), "unknown verdict");
}

// ---------------------------------------------------------------------------
// The Authorization header parser
// ---------------------------------------------------------------------------

TEST(VerifyHeader, ParsesTheRfcFormAndRefusesTheRest) {
  struct Case {
    const char *header;
    int expected;
    std::vector<std::string> params;
  };
  // The accepted rows show the rules: the scheme and the name realm match in any case, realm is
  // left out of the result, blanks and tabs around separators and a trailing comma are allowed,
  // and names are decoded too, so n%61me gives name. A plus in a header value stays a plus, unlike
  // in a form. Another scheme is no error but gives no parameters, and OAuthx counts as another
  // scheme.
  const Case cases[] = {
      {"OAuth realm=\"Example\", oauth_consumer_key=\"0685bd9184jfhq22\", "
       "oauth_nonce=\"4572616e48616d6d65724c61686176\"",
       0,
       {"oauth_consumer_key=0685bd9184jfhq22", "oauth_nonce=4572616e48616d6d65724c61686176"}},
      {"oauth a=\"1\",b=\"2\"", 0, {"a=1", "b=2"}},
      {"OAUTH  a = \"1\" ,\tb=\"\"  ", 0, {"a=1", "b="}},
      {"OAuth a=\"x%20y%2B%C3%A9+\", n%61me=\"v\"", 0, {"a=x y+\xC3\xA9+", "name=v"}},
      {"OAuth Realm=\"r\", a=\"1\",", 0, {"a=1"}},
      {"OAuth", 0, {}},
      {"  Basic dXNlcjpwYXNz", 0, {}},
      {"OAuthx a=\"1\"", 0, {}},
      {"OAuth a=1", OAUTH_MALFORMED, {}},
      {"OAuth a=\"1", OAUTH_MALFORMED, {}},
      {"OAuth a=\"1\" b=\"2\"", OAUTH_MALFORMED, {}},
      {"OAuth =\"1\"", OAUTH_MALFORMED, {}},
      {"OAuth a", OAUTH_MALFORMED, {}},
      {"OAuth a=\"%zz\"", OAUTH_MALFORMED, {}},
      {"OAuth a=\"%2\"", OAUTH_MALFORMED, {}},
      {"OAuth a=\"%00\"", OAUTH_MALFORMED, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    int count = 0;
    char **params = nullptr;
    EXPECT_EQ(collect_header_parameters(c.header, &count, &params), c.expected);
    // After a refusal only the return value is compared; what had been collected by then is not
    // part of the contract.
    if (c.expected == 0) {
      std::vector<std::string> got(params, params + count);
      EXPECT_EQ(got, c.params);
    }
    // Done for refused headers as well, since parameters read before the error may already be in
    // the array.
    oauth_free_array(&count, &params);
  }
}

TEST(VerifyHeader, FormParametersReadPlusAsSpace) {
  // Traced through: 1+2 becomes "1 2", the empty piece between the two ampersands is skipped, and
  // b without an equals sign stays a bare name. The plus must be replaced before percent-decoding,
  // otherwise c=%2B would end up as a space instead of "+". An empty name is kept here, though the
  // header parser refuses it, and just the first equals sign separates name from value, so d has
  // the value "e=f".
  const std::string body = "a=1+2&&b&c=%2B&=x&d=e=f";
  int count = 0;
  char **params = nullptr;
  ASSERT_EQ(collect_form_parameters(body.data(), body.size(), &count, &params), 0);
  std::vector<std::string> got(params, params + count);
  EXPECT_EQ(got, (std::vector<std::string>{"a=1 2", "b", "c=+", "=x", "d=e=f"}));
  oauth_free_array(&count, &params);
  // Only the given length counts: the text need not end there.
  count = 0;
  params = nullptr;
  // Of the seven characters only the first 3 count, which leaves a=1 and stops before the
  // ampersand.
  ASSERT_EQ(collect_form_parameters("a=1&b=2", 3, &count, &params), 0);
  // Fatal on purpose, because params[0] may be read only if there is an entry.
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(params[0], "a=1");
  oauth_free_array(&count, &params);
}

}  // namespace
