// SPDX-License-Identifier: MIT
// The signing pipeline: oauth_sign_url{,2}, oauth_sign_array{,2},
// oauth_sign_array2_process and oauth_sign_xmpp. Suites: SignUrl, SignArray
// and SignXmpp (the shape of the results), SignFastPath (the sort and the
// one-pass signed request held to the building blocks), SignHostile (huge,
// many and odd parameters), SignVerifier and SignPublishedBaseString (the
// signature values against python3-oauthlib, the openssl tool and the RFC).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "oauth.h"
#include "support/common.h"
#include "support/hostile.h"
#include "support/reference.h"
#include "support/signing_support.h"

namespace {

using namespace signing_test;

// Fixed nonce and timestamp, so that results can be compared.
constexpr char kFixed[] = "oauth_nonce=nonce&oauth_timestamp=1700000000";

// Cuts text at every sep and keeps empty pieces, so the result has one piece more than there are
// separators: "a&&b" gives "a", "" and "b", and an empty text gives one empty string. The counts
// in the tests below rely on this.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The position is assigned inside the condition, so the loop ends when no separator is left. The
  // push after the loop then adds the tail, which is the whole text if sep never occurred.
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// Returns the names in the order they stand in the query, so comparing with a list checks the sort
// as well as the set. A piece without '=' counts whole: find() gives npos and substr() then takes
// everything.
std::vector<std::string> names_of(const std::string &query) {
  std::vector<std::string> names;
  for (const std::string &p : split(query, '&')) names.push_back(p.substr(0, p.find('=')));
  return names;
}

// The comparison includes the '=', so asking for "oauth_signature" does not stop at
// "oauth_signature_method=". The first match wins and the value comes back still percent-encoded.
// A parameter with an empty value gives "", while a missing one, or a bare name without '=', gives
// "<absent>".
std::string value_of(const std::string &query, const std::string &name) {
  for (const std::string &p : split(query, '&'))
    if (p.compare(0, name.size() + 1, name + "=") == 0) return p.substr(name.size() + 1);
  return "<absent>";
}

// Takes everything after the first '?', so a later '?' stays in the result, as would a fragment. A
// URL without '?' gives an empty query, in which value_of() then finds nothing.
std::string query_of(const std::string &url) {
  const size_t at = url.find('?');
  return at == std::string::npos ? "" : url.substr(at + 1);
}

// No nonce or timestamp is passed in, so their values differ from run to run. The test therefore
// compares the fixed start of the URL, the order of the names and the two values that do not vary.
TEST(SignUrl, GetResultIsSortedWithTheSignatureLast) {
  const std::string url = take(oauth_sign_url2("http://host/p?b=2&a=1", nullptr, METHOD_HMAC_SHA1,
                                               nullptr, "ck", "cs", nullptr, nullptr));
  // rfind() with position 0 can match only at the start, which makes it a starts-with test. The
  // same form is used throughout the file.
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

// Signs one input twice, with a null and a non-null body argument, which is what selects GET or
// POST. The nonce and timestamp in kFixed are part of the input; without them the two parameter
// lists would differ and could not be compared.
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
  // Both lists are cut before "&oauth_signature=". The '=' in that text matters: without it the
  // cut would fall at oauth_signature_method and leave the timestamp, token and version unchecked.
  EXPECT_EQ(get_query.substr(0, get_query.find("&oauth_signature=")),
            post.substr(0, post.find("&oauth_signature=")));
  // The HTTP method is the first part of the signature base string, so equal parameters and keys
  // must still give two different signatures.
  EXPECT_NE(value_of(get_query, "oauth_signature"), value_of(post, "oauth_signature"));
}

// Parameters sort by byte value: "timestamp" comes before "token" because 'i' is less than 'o',
// and "version" follows both. The seven names are the consumer key, nonce, signature method,
// timestamp, token, version and, outside the sort, the signature.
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

// Undoes the percent-encoding of the query, so "%3D" becomes '=' again and the result is the
// signature as computed. If there is no signature the text "<absent>" comes back, which fails the
// comparison in the caller.
std::string decoded_signature(const std::string &query) {
  return take(oauth_url_unescape(value_of(query, "oauth_signature").c_str(), nullptr));
}

// The cases pair an HTTP method argument with a mode. Null falls back to GET or POST by mode; a
// given text wins over the mode and is put in upper case, so "put" signs as "PUT" even with a
// body. An empty text is not null and signs as an empty method.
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
    // In POST mode the body is joined to the base URL with '?', so that one helper can rebuild the
    // base string for both modes. The method is passed separately, so this joining does not change
    // what is signed.
    const std::string signed_url = c.post ? base + "?" + take(body) : base;
    // With the consumer secret "cs" and no token secret the key is "cs&": the separator stays
    // although nothing follows it.
    EXPECT_EQ(decoded_signature(query_of(signed_url)), hmac_of(c.text, signed_url, "cs&"));
  }
}

// RFC 5849, 3.4.1.3.1: a form body is HTML form encoded as a query is, so
// '+' is a space in both modes (it was signed and sent as "%2B" in POST
// mode once); an encoded "%2B" stays a plus.
TEST(SignUrl, PlusIsASpaceInAQueryAndInABody) {
  // The '+' is decoded to a space on the way in and leaves as "%20", while "%2B" is decoded to a
  // plus and encoded back to "%2B". Seeing both in one request shows that the two are not
  // confused.
  const std::string get = take(oauth_sign_url("http://host/p?q=a+b&r=%2B", nullptr,
                                              METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(get), "q"), "a%20b");
  EXPECT_EQ(value_of(query_of(get), "r"), "%2B");
  char *body = nullptr;
  // The returned base URL is of no interest here and is freed at once; the parameters are in body.
  free(oauth_sign_url("http://host/p?q=a+b&r=%2B", &body, METHOD_HMAC_SHA1, "ck", "cs", nullptr,
                      nullptr));
  const std::string form = take(body);
  EXPECT_EQ(value_of(form, "q"), "a%20b");
  EXPECT_EQ(value_of(form, "r"), "%2B");
}

// Without a token the result has five protocol parameters, x and the new signature, hence seven
// pieces. If the received signature were kept beside the new one there would be eight.
TEST(SignUrl, ReceivedSignatureIsReplaced) {
  const std::string url = take(oauth_sign_url("http://host/p?oauth_signature=old&x=1", nullptr,
                                              METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(url.find("old"), std::string::npos);
  EXPECT_EQ(split(url, '&').size(), 7u);
}

TEST(SignUrl, SignatureIsPercentEncoded) {
  // Enough signatures that '+', '/' and '=' all occur in Base64.
  bool plus = false, slash = false;
  // The URL carries no nonce, so each round signs a different request and gets a different
  // signature. A SHA-1 HMAC has 27 Base64 symbols before its padding, so 64 rounds give about 1700
  // of them, enough for '+' and '/' to turn up with near certainty.
  for (int i = 0; i < 64; ++i) {
    const std::string url = take(
        oauth_sign_url("http://host/p", nullptr, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
    const std::string value = value_of(query_of(url), "oauth_signature");
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
    // 20 bytes of HMAC-SHA1 are two more than a multiple of three, so their Base64 form ends in
    // exactly one '=', sent as "%3D".
    EXPECT_EQ(value.substr(value.size() - 3), "%3D");
    plus |= value.find("%2B") != std::string::npos;
    slash |= value.find("%2F") != std::string::npos;
  }
  EXPECT_TRUE(plus && slash);
}

TEST(SignUrl, PlaintextSignatureIsTheEncodedKey) {
  // A PLAINTEXT signature does not depend on the nonce or timestamp, so the expected value can be
  // written out although neither is fixed here.
  const std::string url =
      take(oauth_sign_url("http://host/p", nullptr, METHOD_PLAINTEXT, "ck", "a&b", "t", "c d"));
  // Key "a%26b&c%20d", encoded once more on the way out.
  EXPECT_EQ(value_of(query_of(url), "oauth_signature"), "a%2526b%26c%2520d");
  EXPECT_EQ(value_of(query_of(url), "oauth_signature_method"), "PLAINTEXT");
}

// The key is built from both secrets and a separator, so two null secrets leave "&" and not an
// empty key. PLAINTEXT shows that key directly, as "%26" once encoded, and the HMAC case shows
// that the same key is used for hashing.
TEST(SignUrl, NoSecretsGiveTheLoneAmpersandKey) {
  const std::string input = std::string("http://host/p?") + kFixed;
  const std::string plain = take(
      oauth_sign_url(input.c_str(), nullptr, METHOD_PLAINTEXT, "ck", nullptr, nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(plain), "oauth_signature"), "%26");
  const std::string hmac = take(
      oauth_sign_url(input.c_str(), nullptr, METHOD_HMAC_SHA1, "ck", nullptr, nullptr, nullptr));
  EXPECT_EQ(decoded_signature(query_of(hmac)), hmac_of("GET", hmac, "&"));
}

// A value that is no SignMethod used to be named "PLAINTEXT" and signed
// with HMAC-SHA1, which every service rejects. Now every signing function
// refuses it and leaves the caller's array and out-argument alone.
TEST(SignUrl, ValueThatIsNoMethodIsRefused) {
  // -1 and 7 lie just outside the range of methods, and the last two are the limits of int. The
  // lowest is written as a subtraction because 2147483648 does not fit in an int: its negation
  // would have a wider type and the braced list would no longer have one element type.
  for (int method : {-1, 7, 8, 100, -2147483647 - 1, 2147483647}) {
    SCOPED_TRACE(method);
    // The address is a marker and is not dereferenced. Any write through &body would change it,
    // even a write of null, which a null start value would hide.
    char *body = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(
        oauth_sign_url2("http://host/p?a=1", nullptr, method, nullptr, "ck", "cs", nullptr, "t"),
        nullptr);
    EXPECT_EQ(oauth_sign_url("http://host/p?a=1", &body, method, "ck", "cs", nullptr, "t"),
              nullptr);
    EXPECT_EQ(body, reinterpret_cast<char *>(0x1));

    int count = 0;
    char **params = nullptr;
    oauth_add_param_to_array(&count, &params, "http://host/p");
    oauth_add_param_to_array(&count, &params, "a=1");
    // Keeping the address of the block lets the test notice a reallocation as well as a changed
    // count: a refusal must come before the array is grown.
    char **block = params;
    EXPECT_EQ(oauth_sign_array2(&count, &params, &body, method, nullptr, "ck", "cs", nullptr, "t"),
              nullptr);
    EXPECT_EQ(oauth_sign_array(&count, &params, nullptr, method, "ck", "cs", nullptr, "t"),
              nullptr);
    // This function hands nothing back to compare, so a refusal shows only in what it leaves
    // alone: the count, the block, the element and body.
    oauth_sign_array2_process(&count, &params, &body, method, nullptr, "ck", "cs", nullptr, "t");
    EXPECT_EQ(body, reinterpret_cast<char *>(0x1));
    // An ASSERT, because the lines after it index params and would be meaningless if the count
    // were wrong.
    ASSERT_EQ(count, 2);
    EXPECT_EQ(params, block);
    EXPECT_STREQ(params[1], "a=1");
    oauth_free_array(&count, &params);
  }
}

// Requests that cannot be signed as given give null instead of a request
// that differs from the caller's: no base URL (the nonce would stand in
// its place), or a parameter that decodes to a NUL byte (it would be sent
// cut there).
TEST(SignUrl, RequestsThatCannotBeSignedAsGivenAreRefused) {
  // The list crosses a missing, empty or separator-only URL with both modes, then puts "%00" in a
  // value and in a name. A null url is itself a case, so code that prints or copies the field must
  // test it first.
  struct Case {
    const char *url;
    bool post;
  };
  const Case cases[] = {
      {nullptr, false},
      {nullptr, true},
      {"", false},
      {"", true},
      {"&?&", false},
      {"http://host/p?a=x%00y", false},
      {"http://host/p?a=x%00y", true},
      {"http://host/p?%00=1", false},
      {"http://host/p?b=1&a=%00", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.url ? c.url : "(null)") + (c.post ? " POST" : " GET"));
    // PLAINTEXT is among the methods because its signature does not cover the request at all: the
    // refusal has to come from checking the parameters, not from failing to compute a signature
    // over them.
    for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT, METHOD_HMAC_SHA512}) {
      char *body = reinterpret_cast<char *>(0x1);
      EXPECT_EQ(oauth_sign_url2(c.url, c.post ? &body : nullptr, method, nullptr, "ck", "cs",
                                nullptr, nullptr),
                nullptr);
      EXPECT_EQ(body, reinterpret_cast<char *>(0x1));
    }
  }
  // "%00" in a fragment is never signed, and in a POST body "%2500" is the
  // text "%00".
  const std::string fragment = take(oauth_sign_url2(
      "http://host/p?a=1#%00", nullptr, METHOD_HMAC_SHA1, nullptr, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(fragment), "a"), "1");
  char *body = nullptr;
  free(oauth_sign_url2("http://host/p?a=%2500", &body, METHOD_HMAC_SHA1, nullptr, "ck", "cs",
                       nullptr, nullptr));
  // "%2500" is decoded once, to the three characters "%00", and encoded once, back to "%2500".
  // Decoding it twice would produce a NUL byte and the request would be refused.
  EXPECT_EQ(value_of(take(body), "a"), "%2500");
}

// Each method by its name on the wire, and the key it signs with: the RSA
// methods with the PEM key unencoded, the others with the encoded secrets.
TEST(SignUrl, EveryMethodIsNamedAndSignedAsItself) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  RsaKey rsa;
  ASSERT_TRUE(make_rsa_key(dir, "rsa", 1024, &rsa));
  struct Case {
    // The lengths follow from the raw sizes in Base64: 20 bytes give 28 characters, 32 give 44, 64
    // give 88, and the 128 bytes of a 1024-bit RSA signature give 172. The PLAINTEXT signature is
    // the key itself, "c%20s&t", which has 7.
    int method;
    const char *name;
    size_t signature_length;
  };
  const Case cases[] = {
      {METHOD_HMAC_SHA1, "HMAC-SHA1", 28},    {METHOD_RSA_SHA1, "RSA-SHA1", 172},
      {METHOD_PLAINTEXT, "PLAINTEXT", 7},     {METHOD_HMAC_SHA256, "HMAC-SHA256", 44},
      {METHOD_RSA_SHA256, "RSA-SHA256", 172}, {METHOD_HMAC_SHA512, "HMAC-SHA512", 88},
      {METHOD_RSA_SHA512, "RSA-SHA512", 172},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // In this table 172 is the length of the RSA rows alone, so it serves to tell them apart. A
    // different key size means changing the table and this number together.
    const bool rsa_method = c.signature_length == 172;
    const std::string secret = rsa_method ? rsa.private_pem : "c s";
    const std::string input = std::string("http://host/p?") + kFixed;
    const std::string url =
        take(oauth_sign_url(input.c_str(), nullptr, c.method, "ck", secret.c_str(), nullptr, "t"));
    const std::string query = query_of(url);
    EXPECT_EQ(value_of(query, "oauth_signature_method"), c.name);
    const std::string signature = decoded_signature(query);
    EXPECT_EQ(signature.size(), c.signature_length) << signature;
    // The base string of the request as sent.
    int count = 0;
    char **params = nullptr;
    oauth_add_param_to_array(&count, &params, "http://host/p");
    for (const std::string &p : split(query, '&')) {
      // The signature is not part of what was signed and has to be left out. The '=' keeps
      // oauth_signature_method, which is part of it.
      if (p.rfind("oauth_signature=", 0) == 0) continue;
      // The query is encoded, while the array functions work on plain elements, so each piece is
      // decoded first. The order is kept as sent, since the request is sorted already. The plain
      // text can be freed after the call because the array keeps its own copy.
      char *plain = oauth_url_unescape(p.c_str(), nullptr);
      oauth_add_param_to_array(&count, &params, plain);
      free(plain);
    }
    char *normalized = oauth_serialize_url_sep(count, 1, params, "&", 0);
    const std::string base = take(oauth_catenc(3, "GET", params[0], normalized));
    free(normalized);
    oauth_free_array(&count, &params);
    // The two kinds of key differ in form: RSA signs with the private PEM and verifies with the
    // public one, while the other methods use the same encoded secrets on both sides, "c s" and
    // "t" becoming "c%20s&t".
    const std::string key = rsa_method ? rsa.public_pem : "c%20s&t";
    EXPECT_EQ(oauth_verify(c.method, base.c_str(), signature.c_str(), key.c_str()), 1);
  }
}

// Every element is built at its exact length: nothing is cut at 1023.
TEST(SignUrl, LongTokenArrivesWhole) {
  // The letter needs no percent-encoding, so the value in the query can be compared with the token
  // directly. The signature is checked too, as a token cut before signing but sent whole would
  // pass the first comparison.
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

  // The array function is used so that the signed parameters stay at hand afterwards and the base
  // string can be rebuilt with the nonce and timestamp that were generated.
  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  const std::string url = take(oauth_sign_array(&count, &params, nullptr, METHOD_RSA_SHA1, "ck",
                                                key.c_str(), nullptr, nullptr));
  const std::string signature = decoded_signature(query_of(url));
  // 8192 bits are 1024 bytes, which is 342 groups of three with the last one padded, so 342 * 4 =
  // 1368 Base64 characters.
  EXPECT_EQ(signature.size(), 1368u);
  // Index 1 skips the URL and count - 1 leaves out the last element, the signature, so what
  // remains is the parameter list as it was signed.
  char *normalized = oauth_serialize_url_sep(count - 1, 1, params, "&", 0);
  const std::string base = take(oauth_catenc(3, "GET", params[0], normalized));
  free(normalized);
  oauth_free_array(&count, &params);
  EXPECT_TRUE(openssl_verifies(dir, public_path, base, signature));
}

// value_of() would return "<absent>" if the parameter were dropped, so an empty text shows that
// "oauth_consumer_key=" is present with nothing after it.
TEST(SignUrl, NullConsumerKeyIsSentEmpty) {
  const std::string url = take(
      oauth_sign_url("http://host/p", nullptr, METHOD_HMAC_SHA1, nullptr, "cs", nullptr, nullptr));
  EXPECT_EQ(value_of(query_of(url), "oauth_consumer_key"), "");
}

// Such a call is refused, so null comes back and body keeps the null it was given; free() accepts
// both.
TEST(SignUrl, NullUrlDoesNotCrash) {
  free(oauth_sign_url2(nullptr, nullptr, METHOD_HMAC_SHA1, nullptr, "ck", "cs", nullptr, nullptr));
  char *body = nullptr;
  free(oauth_sign_url2(nullptr, &body, METHOD_HMAC_SHA1, nullptr, "ck", "cs", nullptr, nullptr));
  free(body);
}

// The nonce and timestamp are given as elements and must not be added again. The final count of 9
// is the URL, the four given parameters, the added consumer key, signature method and version, and
// the signature.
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
  // The array has been sorted and extended in place, so serializing it once more must give the
  // body that was returned, signature included.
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
  // The nonces differ from round to round, but each result is held against its own array, which
  // contains the nonce that was used, so nothing has to be fixed.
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
        // In POST mode the return value is element 0 as it stands. This holds for the empty array
        // too, because by then the added protocol parameters have given it an element 0.
        EXPECT_EQ(result, params[0]);
        EXPECT_EQ(take(body), take(oauth_serialize_url_parameters(count, params)));
      } else {
        EXPECT_EQ(result, take(oauth_serialize_url(count, 0, params)));
      }
      oauth_free_array(&count, &params);
    }
  }
}

// The process step signs the array and leaves building the request to others. A non-null post_out
// still matters to it as the choice of POST, but the pointer behind it must keep its value.
TEST(SignArray, ProcessNeverWritesThroughPostOut) {
  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  char *untouched = reinterpret_cast<char *>(0x1);
  oauth_sign_array2_process(&count, &params, &untouched, METHOD_PLAINTEXT, nullptr, "ck", "cs",
                            nullptr, "ts");
  EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));
  ASSERT_EQ(count, 7);
  // Array elements are plain text, so the signature is the bare key "cs&ts" here. The encoded form
  // "cs%26ts" arises only when the array is serialized.
  EXPECT_STREQ(params[6], "oauth_signature=cs&ts");
  oauth_free_array(&count, &params);
}

// A null element used to crash the sort, and a negative count to write
// before the block; both are refused with the array as it was.
TEST(SignArray, ArrayThatIsNoArrayIsRefused) {
  // The three positions are the base URL, an element in the middle and the last one, so a check
  // that skips either end would be noticed.
  for (int null_at : {0, 1, 2}) {
    SCOPED_TRACE(null_at);
    int count = 0;
    char **params = nullptr;
    for (const char *e : {"http://host/p", "a=1", "b=2"})
      oauth_add_param_to_array(&count, &params, e);
    // The string is held aside and put back before the array is freed, so that it is released with
    // the others. Nothing else points to it while the null stands in its place.
    char *held = params[null_at];
    params[null_at] = nullptr;
    char *body = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(oauth_sign_array2(&count, &params, &body, METHOD_HMAC_SHA1, nullptr, "ck", "cs",
                                nullptr, nullptr),
              nullptr);
    oauth_sign_array2_process(&count, &params, nullptr, METHOD_HMAC_SHA1, nullptr, "ck", "cs",
                              nullptr, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(body, reinterpret_cast<char *>(0x1));
    params[null_at] = held;
    oauth_free_array(&count, &params);
  }
  // A negative count comes with a null block, so any use of the count before it is checked would
  // access memory outside an array. Both variables must come back unchanged.
  int negative = -1;
  char **none = nullptr;
  EXPECT_EQ(
      oauth_sign_array(&negative, &none, nullptr, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr),
      nullptr);
  EXPECT_EQ(negative, -1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(
      oauth_sign_array(nullptr, &none, nullptr, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr),
      nullptr);
}

// With no URL, parameters or token, signing still adds the consumer key, nonce, signature method,
// timestamp, version and signature, which makes six.
TEST(SignArray, EmptyArrayDoesNotCrash) {
  int count = 0;
  char **params = nullptr;
  free(oauth_sign_array(&count, &params, nullptr, METHOD_HMAC_SHA1, "ck", "cs", nullptr, nullptr));
  EXPECT_EQ(count, 6);
  oauth_free_array(&count, &params);
}

// Holds for a plausible call as well as for one with null arguments, so a caller has to be ready
// for null in either case.
TEST(SignXmpp, AlwaysNull) {
  EXPECT_EQ(oauth_sign_xmpp("<x/>", METHOD_HMAC_SHA1, "cs", "ts"), nullptr);
  EXPECT_EQ(oauth_sign_xmpp(nullptr, 0, nullptr, nullptr), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The RFC 5849 example, signed through the array functions
// ---------------------------------------------------------------------------

namespace {

using test_support::take;

// The RFC 5849, 1.2 request, with nonce and timestamp given as elements.
TEST(SignArray, Rfc5849ExampleSignature) {
  char **params = nullptr;
  // Splitting yields file and size in sorted order, and the nonce and timestamp are then added
  // behind them. The array is thus unsorted when it is signed, and "size" has to move behind the
  // oauth_ names for the signature to match.
  int count = oauth_split_url_parameters(
      "http://photos.example.net/photos?file=vacation.jpg&size=original", &params);
  oauth_add_param_to_array(&count, &params, "oauth_nonce=kllo9940pd9333jh");
  oauth_add_param_to_array(&count, &params, "oauth_timestamp=1191242096");
  std::string url = take(oauth_sign_array2(&count, &params, nullptr, METHOD_HMAC_SHA1, nullptr,
                                           "dpf43f3p2l4k3l03", "kd94hf93k423kf44",
                                           "nnpp935s01sl7vtp", "pfkkdhi9sl3r4s00"));
  oauth_free_array(&count, &params);
  EXPECT_EQ(url,
            "http://photos.example.net/photos?file=vacation.jpg"
            "&oauth_consumer_key=dpf43f3p2l4k3l03&oauth_nonce=kllo9940pd9333jh"
            "&oauth_signature_method=HMAC-SHA1&oauth_timestamp=1191242096"
            "&oauth_token=nnpp935s01sl7vtp&oauth_version=1.0&size=original"
            "&oauth_signature=tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D");
}

// ---------------------------------------------------------------------------
// Fast path: sort keys, radix steps and the one-pass signed request
// ---------------------------------------------------------------------------

using test_support::Array;

// The generator is taken by reference, so successive calls continue one sequence and give
// different lists. With a fixed seed and plain % instead of a library distribution the lists are
// the same on every run, which makes a failure repeatable.
std::vector<std::string> random_parameters(std::mt19937 &rng, size_t count) {
  // Few distinct bytes, so that names and values share long prefixes
  // (beyond the twelve symbols of a sort key), repeat, and differ in bytes
  // that escape and bytes that do not.
  static const char alphabet[] = "aab=%+ ~*Z9.\xC3\xA9_-";
  std::vector<std::string> out;
  const std::string prefixes[] = {"", "oauth_x", "aaaaaaaaaaaaaaaaaa", "a=", "a a"};
  for (size_t i = 0; i < count; ++i) {
    std::string p = prefixes[rng() % 5];
    size_t length = rng() % 20;
    // The sizeof counts the terminating NUL, so one is taken off; otherwise a NUL byte could be
    // drawn into a parameter. The letter 'a' stands in the alphabet twice and is drawn twice as
    // often, which makes shared prefixes longer.
    for (size_t j = 0; j < length; ++j) p += alphabet[rng() % (sizeof alphabet - 1)];
    if (p.empty()) p = "e";
    out.push_back(p);
  }
  return out;
}

// qsort() passes the addresses of two elements, so for an array of char * each argument points to
// a char *, which is what oauth_cmpstringp() takes.
int compare_texts(const void *a, const void *b) { return oauth_cmpstringp(a, b); }

TEST(SignFastPath, SortsAsQsortWithTheComparator) {
  std::mt19937 rng(5849);
  // Five protocol parameters are sorted along with the n random ones, so n = 0 still sorts five
  // elements. Keep this in mind when adding a size to reach a particular array length.
  for (size_t n :
       {0, 1, 2, 3, 10, 16, 17, 18, 30, 64, 65, 66, 200, 1000, 4094, 4095, 5000, 30000}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(n) + " parameters, round " + std::to_string(round));
      std::vector<std::string> input = random_parameters(rng, n);
      Array array;
      array.add("http://host/p");
      for (const std::string &p : input) array.add(p);
      array.add("oauth_nonce=n");
      array.add("oauth_timestamp=1");
      oauth_sign_array2_process(&array.count, &array.params, nullptr, METHOD_HMAC_SHA1, nullptr,
                                "key", "cs", nullptr, "ts");
      // Expected: the same elements before the signature, sorted by qsort.
      std::vector<std::string> got = array.texts();
      // Checked first because the next line reads the last element and the loop below leaves out
      // the first and the last.
      ASSERT_GE(got.size(), 2u);
      ASSERT_EQ(got.back().rfind("oauth_signature=", 0), 0u);
      std::vector<char *> pointers;
      // Collects pointers into the strings of got, skipping the base URL at the front and the
      // signature at the end. They stay valid as long as got is not changed.
      for (size_t i = 1; i + 1 < got.size(); ++i) pointers.push_back(&got[i][0]);
      std::vector<char *> sorted = pointers;
      std::qsort(sorted.data(), sorted.size(), sizeof(char *), compare_texts);
      // Compares the texts and not the pointers, because equal parameters may come out in either
      // order: neither sort has to be stable.
      for (size_t i = 0; i < sorted.size(); ++i) EXPECT_STREQ(pointers[i], sorted[i]) << i;
    }
  }
}

// The signed request is the serialized array; the signature is HMAC-SHA1 of
// the base string made by the exported building blocks from that array.
TEST(SignFastPath, SignedRequestAndSignatureMatchTheBuildingBlocks) {
  std::mt19937 rng(1191242096);
  for (size_t n : {0, 1, 5, 20, 100}) {
    for (bool post : {false, true}) {
      for (const char *http_method : {static_cast<const char *>(nullptr), "put"}) {
        SCOPED_TRACE(std::to_string(n) + (post ? " POST " : " GET ") +
                     (http_method ? http_method : "default"));
        Array array;
        array.add("https://api.example.com/v2/my items");
        for (const std::string &p : random_parameters(rng, n)) array.add(p);
        char *body = nullptr;
        std::string result =
            take(oauth_sign_array2(&array.count, &array.params, post ? &body : nullptr,
                                   METHOD_HMAC_SHA1, http_method, "ck", "c s&", "tok", "t~s"));
        // A POST body starts at element 1, behind the URL, while a GET request includes the URL
        // and starts at 0.
        std::string expected =
            take(oauth_serialize_url_sep(array.count, post ? 1 : 0, array.params, "&", 0));
        if (post) {
          EXPECT_EQ(take(body), expected);
          EXPECT_EQ(result, array.params[0]);
        } else {
          EXPECT_EQ(result, expected);
        }

        // Leaves out the last element, which is the signature: it cannot be part of the text it
        // signs.
        std::string normalized =
            take(oauth_serialize_url_parameters(array.count - 1, array.params));
        std::string method = http_method ? "PUT" : post ? "POST" : "GET";
        // The base string URI is the URL as sent: its space goes out as "%20".
        std::string uri = array.params[0];
        // Replaces one space, since the URL above contains exactly one. A second space in that URL
        // would need a second replacement, and a URL without a space would make replace() throw.
        uri.replace(uri.find(' '), 1, "%20");
        std::string base = take(oauth_catenc(3, method.c_str(), uri.c_str(), normalized.c_str()));
        // Each secret is encoded before they are joined: "c s&" and "t~s" give "c%20s%26&t~s". The
        // '&' inside the first secret therefore cannot be taken for the separator.
        std::string key = take(oauth_catenc(2, "c s&", "t~s"));
        // The HMAC comes from the reference and not from the library, so a mistake shared by the
        // library's own signing functions would still be noticed.
        EXPECT_EQ(std::string(array.params[array.count - 1]),
                  "oauth_signature=" + reference::hmac_sha1(key, base));
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile input: many and huge parameters, every byte, invalid UTF-8
// ---------------------------------------------------------------------------

namespace {

using hostile::ends_with_hmac_signature;
using hostile::escape;
using hostile::kKey;
using hostile::kSecret;
// Beside this file's split(text, separator): the array splitter.
using hostile::split;
using test_support::scaled;
using test_support::Text;

TEST(SignHostile, HundredThousandParameters) {
  const int n = static_cast<int>(scaled(100000, 3000));
  // Parameters in a scrambled order, some sharing names.
  std::string url = "http://host/p?";
  for (int i = 0; i < n; ++i) {
    // 7919 is prime and shares no factor with 100000 or 3000, so k takes each value from 0 to n -
    // 1 once, in a scattered order. The product is formed in long long because for a larger n it
    // would no longer fit in an int.
    int k = static_cast<int>((static_cast<long long>(i) * 7919) % n);
    // Names repeat for the upper half of k: with n = 100000 there are 50001 names, and k = 3 and k
    // = 50004 both become "k3" with different values. This makes the sort decide by value as well
    // as by name.
    url += "k" + std::to_string(k % (n / 2 + 1)) + "=" + std::to_string(k) + "&";
  }
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    char *body = nullptr;
    Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, METHOD_HMAC_SHA1, nullptr,
                                kKey, kSecret, "token", "token secret"));
    // Ownership passes to a holder right after the call, so that an ASSERT that leaves the test
    // early does not leak the body. In GET mode it holds null.
    Text owned_body(body);
    ASSERT_NE(result, nullptr);
    const char *list = post ? body : strchr(result.get(), '?') + 1;
    ASSERT_NE(list, nullptr);
    // n parameters, six protocol parameters and the signature.
    std::vector<std::string> back = split((std::string("http://host/p?") + list).c_str(), 0);
    // The splitter leaves the signature out, so what remains is n parameters, the URL and six
    // protocol parameters, the token among them. The '&' at the end of the input URL must not have
    // become an empty parameter.
    ASSERT_EQ(back.size(), static_cast<size_t>(n + 1 + 6));
    // Starts at 2 so that the first pair is elements 1 and 2; the URL in element 0 takes no part
    // in the sort. Neighbours may be equal, hence the comparison with <=.
    for (size_t i = 2; i < back.size(); ++i) {
      const char *a = back[i - 1].c_str();
      const char *b = back[i].c_str();
      ASSERT_LE(oauth_cmpstringp(&a, &b), 0) << "unsorted at " << i;
    }
    EXPECT_TRUE(ends_with_hmac_signature(list));
  }
}

TEST(SignHostile, MebibyteNamesAndValues) {
  const size_t big = scaled(size_t{1} << 20, size_t{64} << 10);
  std::string name, value;
  for (size_t i = 0; i < big; ++i) {
    // The bytes run from 1 to 255 and start over, leaving out NUL because it would end the C
    // string. The value takes steps of 7, which has no factor in common with 255, so it also
    // visits all these bytes but in another order.
    name.push_back(static_cast<char>(1 + i % 255));
    value.push_back(static_cast<char>(1 + (i * 7) % 255));
  }
  const std::string url =
      "http://host/p?" + escape(name) + "=" + escape(value) + "&b=" + escape(value);
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    char *body = nullptr;
    Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, METHOD_PLAINTEXT, nullptr,
                                kKey, kSecret, nullptr, nullptr));
    Text owned_body(body);
    ASSERT_NE(result, nullptr);
    std::string list = post ? std::string("http://host/p?") + body : std::string(result.get());
    std::vector<std::string> back = split(list.c_str(), 0);
    // The name contains '=' bytes of its own. Comparing whole decoded elements avoids having to
    // decide which '=' separates the name from the value.
    EXPECT_NE(std::find(back.begin(), back.end(), name + "=" + value), back.end());
    EXPECT_NE(std::find(back.begin(), back.end(), "b=" + value), back.end());
  }
}

// Signs a request holding name=value (given plain, sent escaped) and returns
// whether the signed GET URL and POST body carry it back, with a signature.
void expect_round_trip(const std::string &name, const std::string &value) {
  // Covers four URL requests, two methods in GET and POST, and one array request. The ASSERTs
  // leave only this helper and not the calling test, so a loop in the caller goes on with its next
  // value after a failure.
  const std::string element = name + "=" + value;
  const std::string url = "http://host/p?" + escape(name) + "=" + escape(value);
  for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT}) {
    for (bool post : {false, true}) {
      char *body = nullptr;
      Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, method, nullptr, kKey,
                                  kSecret, nullptr, nullptr));
      Text owned_body(body);
      ASSERT_NE(result, nullptr);
      std::string list = post ? std::string("http://host/p?") + body : result.get();
      std::vector<std::string> back = split(list.c_str(), 0);
      EXPECT_NE(std::find(back.begin(), back.end(), element), back.end())
          << (post ? "POST" : "GET") << " method " << method;
      // The leading '&' shows that the signature is a parameter of its own and not the first one,
      // so it stands behind the data it covers.
      EXPECT_NE(list.find("&oauth_signature="), std::string::npos);
    }
  }
  // The array functions see the raw element, unescaped.
  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  oauth_add_param_to_array(&count, &params, element.c_str());
  Text result(oauth_sign_array2(&count, &params, nullptr, METHOD_HMAC_SHA1, nullptr, kKey, kSecret,
                                nullptr, nullptr));
  ASSERT_NE(result, nullptr);
  // The result is encoded although the element was given plain, so splitting it must lead back to
  // exactly the bytes that were put in.
  std::vector<std::string> back = split(result.get(), 0);
  EXPECT_NE(std::find(back.begin(), back.end(), element), back.end());
  oauth_free_array(&count, &params);
}

TEST(SignHostile, InvalidUtf8) {
  // Markus Kuhn's UTF-8 decoder stress test, in part: stray continuation
  // bytes, truncated and overlong sequences, surrogates, bytes never valid.
  const char *const kSequences[] = {
      "\xc3\x28",
      "\xa0\xa1",
      "\xe2\x28\xa1",
      "\xe2\x82\x28",
      "\xf0\x28\x8c\xbc",
      "\xf8\xa1\xa1\xa1\xa1",
      "\xfc\xa1\xa1\xa1\xa1\xa1",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xff\xfe\xfd",
      "\x80",
      "\xbf\x80\xbf",
  };
  // Each sequence is tried as a name, as a value, and doubled in both with letters around it, so
  // that a broken sequence is also followed by valid text which a decoder might swallow.
  for (const char *s : kSequences) {
    SCOPED_TRACE(escape(s));
    expect_round_trip(s, "v");
    expect_round_trip("n", s);
    expect_round_trip(std::string(s) + s, std::string("x") + s + "y");
    // The length comes from the decoder, so the comparison covers the full result and not just the
    // part before a NUL. The bytes must come back as they were, with no replacement characters.
    size_t len = 0;
    Text decoded(oauth_url_unescape(escape(s).c_str(), &len));
    EXPECT_EQ(std::string(decoded.get(), len), s);
  }
}

TEST(SignHostile, EveryByteInNamesValuesAndBaseUrl) {
  // Starts at 1 because a NUL byte would end the URL, which is passed as a C string. 255 is
  // included, so b has to be an int: a char counter could not get past it.
  for (int b = 1; b <= 255; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const char c = static_cast<char>(b);
    expect_round_trip(std::string("n") + c + "x", std::string("v") + c + "y");
    expect_round_trip(std::string(1, c), std::string(1, c));
    // In the base URL the byte is taken as it stands, separators included.
    const std::string url = std::string("http://ho") + c + "st/p" + c + "q?a=1";
    for (bool post : {false, true}) {
      char *body = nullptr;
      Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, METHOD_HMAC_SHA1, nullptr,
                                  kKey, kSecret, "t", "ts"));
      Text owned_body(body);
      ASSERT_NE(result, nullptr);
      EXPECT_NE(strstr(post ? body : result.get(), "oauth_signature="), nullptr);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Signatures checked by independent implementations
// ---------------------------------------------------------------------------

// Our signatures checked from outside: for a table of requests, Debian's
// python3-oauthlib (tests/support/oauthlib_oracle.py) computes the
// signature base string and the HMAC-SHA1 and PLAINTEXT signatures of what
// kelvorin sent, and the openssl tool makes and checks the RSA-SHA1 ones.

namespace {

// Holds borrowed pointers, to literals or to the fields of a RequestCase, which have to outlive
// it. A null value and an empty one are sent differently, "c2" and "c2=", but both count as an
// empty value in the base string.
struct Param {
  const char *name;
  const char *value;  // null: a bare name, sent without '='
};

// The texts are plain, not percent-encoded; sign_request() encodes them where the entry point
// needs it. Null has a meaning in several fields and differs from "": an empty token is sent as an
// empty oauth_token, a null one is not sent.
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
  // In Base64 as printed, without percent-encoding. It applies to the GET request signed with
  // HMAC-SHA1 and is compared in that combination alone.
  const char *get_hmac_signature;  // a published signature, or null
};

// Rfc5849Example picks its request from here by index 1, so new rows belong at the end. The
// repeated names check the order of values: "r=", "r=1", "r=10", "r=2", with "R=0" in front of
// "a=1" because upper-case letters have the smaller byte values.
static const std::vector<RequestCase> kRequests = {
    // OAuth Core 1.0, Appendix A.5.
    {"photos.example.net",
     "http://photos.example.net/photos",
     {{"file", "vacation.jpg"}, {"size", "original"}},
     "dpf43f3p2l4k3l03",
     "kd94hf93k423kf44",
     "nnpp935s01sl7vtp",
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

// The URL we hand in is encoded by the test's reference, not by the
// library.
std::string encode(const std::string &text) { return reference::escape(text); }

// The table is indexed by the method number, so its order has to follow the numeric values of the
// METHOD_ constants. Numbers outside 0 to 6 give "?" and do not read past the table.
const char *method_name(int method) {
  static const char *const kNames[] = {"HMAC-SHA1",  "RSA-SHA1",    "PLAINTEXT", "HMAC-SHA256",
                                       "RSA-SHA256", "HMAC-SHA512", "RSA-SHA512"};
  return method >= 0 && method < 7 ? kNames[method] : "?";
}

// Everything the request must carry once signed, oauth_signature aside.
std::vector<Param> expected_params(const RequestCase &c, int method) {
  // This is the list the request is expected to carry, written down independently of the library
  // and left unsorted. It is the source of expected_base, so a parameter the pipeline adds, loses
  // or alters shows as a difference there.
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
  // The nonce and timestamp are supplied here so that the signature is repeatable. The remaining
  // protocol parameters are left for the pipeline to add. They stand in front of the data, which
  // means the input is not in sorted order.
  std::vector<Param> all = {{"oauth_nonce", c.nonce}, {"oauth_timestamp", c.timestamp}};
  all.insert(all.end(), c.params.begin(), c.params.end());
  return all;
}

std::string method_text(const RequestCase &c, bool post) {
  // A given method wins over the mode, so "put" with a body signs as "PUT". Upper case is made for
  // ASCII letters by hand, which keeps the result independent of the locale.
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
  // Points to the case and does not own it, so the case must stay where it is until the results
  // have been checked. The static table meets this; a local vector must not grow after its
  // addresses have been taken.
  const RequestCase *request;
  int sig_method;
  bool post;
  bool array;
};

// Sends one case through one entry point and records what came out. The secret is a separate
// argument because the RSA methods take the private PEM key in its place, which then replaces the
// secret stored in the case.
Sent sign_request(const RequestCase &c, int method, bool post, bool array,
                  const char *consumer_secret) {
  // The values follow the order of the fields in Sent. The three empty strings are uri, body and
  // our_base, which are filled in below as far as they apply to the entry point and mode.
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
  // A null pointer here selects GET and any other selects POST, in both families of functions.
  char **post_out = post ? &body : nullptr;
  if (array) {
    int count = 0;
    char **params = nullptr;
    oauth_add_param_to_array(&count, &params, c.base_url);
    for (const Param &p : unsigned_params(c)) {
      // A bare name is passed without '=', so that the pipeline has to treat "flag" like "flag="
      // when it signs.
      std::string element = p.value ? std::string(p.name) + "=" + p.value : p.name;
      oauth_add_param_to_array(&count, &params, element.c_str());
    }
    // This call sorts the array and appends the signature to it, so the base string below has to
    // be rebuilt after it and before the array is freed.
    sent.uri = take(oauth_sign_array2(&count, &params, post_out, method, c.http_method,
                                      c.consumer_key, consumer_secret, c.token, c.token_secret));
    // What the pipeline signed: the sorted array without its last element,
    // the signature.
    char *normalized = oauth_serialize_url_sep(count - 1, 1, params, "&", 0);
    sent.our_base = take(oauth_catenc(3, sent.method.c_str(), params[0], normalized));
    free(normalized);
    oauth_free_array(&count, &params);
  } else {
    // The URL functions expect encoded text and decode it themselves, so names and values are
    // encoded here; the array branch passes them plain. The '?' can be added without a test
    // because there are at least a nonce and a timestamp.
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
  // The order is that of the four fields in a line of the oracle's output: the base string of the
  // request as sent, the signature computed for it, the signature found in it, and the base string
  // made from the expected parameters.
  std::string sent_base, computed, found, expected_base;
};

// Writes one line per request and runs the oracle once for the whole batch. Results are matched to
// requests by position alone, so callers have to compare the two sizes before they index.
std::vector<OracleResult> ask_oracle(const TempDir &dir, const std::vector<Sent> &requests) {
  std::string input;
  for (const Sent &s : requests) {
    const RequestCase &c = *s.request;
    // Seven fixed fields come first, followed by name and value pairs up to the end of the line.
    // The oracle reads them by position, so a new field here needs the matching change in the
    // script.
    std::vector<std::string> fields = {s.method,
                                       s.uri,
                                       s.body,
                                       s.consumer_secret,
                                       c.token_secret ? c.token_secret : "",
                                       method_name(s.sig_method),
                                       c.base_url};
    for (const Param &p : expected_params(c, s.sig_method)) {
      fields.push_back(p.name);
      // A bare name is written with an empty value, since both normalize to "name=" in the base
      // string.
      fields.push_back(p.value ? p.value : "");
    }
    // Hex keeps tabs, line breaks and non-ASCII bytes of the data out of the line format: "GET" is
    // written as 474554. The tab goes in front of every field but the first.
    for (size_t i = 0; i < fields.size(); ++i) input += (i ? "\t" : "") + hex(fields[i]);
    input += "\n";
  }
  write_file(dir.file("oracle.in"), input);
  const int status = run("/usr/bin/python3 " + q(source_path("tests/support/oauthlib_oracle.py")) +
                         " < " + q(dir.file("oracle.in")) + " > " + q(dir.file("oracle.out")));
  // An EXPECT, because the function returns a value and ASSERT works only in functions returning
  // void. The code goes on with whatever output there is, and the size check in the caller then
  // stops the test.
  EXPECT_EQ(status, 0) << "oauthlib oracle failed";
  std::vector<OracleResult> results;
  for (const std::string &line : lines_of(read_file(dir.file("oracle.out")))) {
    std::vector<std::string> f;
    size_t start = 0;
    // Empty fields are kept, so that the later ones do not shift to the left: each tab ends a
    // field, even one of length zero.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(unhex(line.substr(start, tab - start)));
    f.push_back(unhex(line.substr(start)));
    // A line with another number of fields is dropped. That leaves fewer results than requests,
    // which the callers notice by size.
    if (f.size() == 4) results.push_back({f[0], f[1], f[2], f[3]});
  }
  return results;
}

class SignVerifier : public ::testing::Test {
 protected:
  // The check is in SetUp() because ASSERT cannot be used in a constructor, and a fatal failure
  // here keeps the test body from running. Each test gets its own fixture object and with it its
  // own directory.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

// Nine requests, two methods, two modes and two entry points make 72 signed requests. The checks
// build on each other: the right parameters were sent, those were the ones signed, and the
// signature over them is correct.
TEST_F(SignVerifier, HmacAndPlaintextMatchOauthlib) {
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
    // The published value belongs to a GET request signed with HMAC-SHA1, so other modes, methods
    // and an explicit HTTP method are left out. The URL and the array form both have to reach it.
    if (s.request->get_hmac_signature && !s.post && s.sig_method == METHOD_HMAC_SHA1 &&
        s.request->http_method == nullptr) {
      EXPECT_EQ(r.found, s.request->get_hmac_signature);
    }
  }
}

// The array flag is !post, so GET requests go through the array function and POST requests through
// the URL function. That covers both entry points and both modes with 18 signatures. The
// signatures are held against the openssl tool here, and the oracle supplies just the base
// strings.
TEST_F(SignVerifier, RsaSignaturesAreThoseOfTheOpensslTool) {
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
TEST_F(SignVerifier, Sha256AndSha512MethodsMatchOauthlibAndTheOpensslTool) {
  // The key has 2048 bits, so a signature has 256 bytes and 344 Base64 characters, the length
  // checked further down.
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "rsa", 2048, &key));
  std::vector<Sent> requests;
  for (const RequestCase &c : kRequests)
    for (int method :
         {METHOD_HMAC_SHA256, METHOD_RSA_SHA256, METHOD_HMAC_SHA512, METHOD_RSA_SHA512})
      for (bool post : {false, true})
        for (bool array : {false, true}) {
          // Chooses the signing secret: the private PEM key for the two RSA methods, the secret of
          // the case for the two HMAC ones. The latter may be null, as in the case without
          // secrets.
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
    // The hash name is for the openssl tool, which has to be told the digest and cannot take it
    // from the signature. It is used in the RSA branch.
    const char *digest = s.sig_method == METHOD_RSA_SHA256 || s.sig_method == METHOD_HMAC_SHA256
                             ? "sha256"
                             : "sha512";
    if (rsa) {
      EXPECT_EQ(r.found.size(), 344u);
      EXPECT_TRUE(openssl_verifies(dir_, key.public_path, r.sent_base, r.found, digest));
      // The key is passed as a certificate here, whereas EveryMethodIsNamedAndSignedAsItself
      // passes a bare public key, so both forms of PEM input to oauth_verify() are covered.
      EXPECT_EQ(oauth_verify(s.sig_method, r.sent_base.c_str(), r.found.c_str(),
                             key.certificate_pem.c_str()),
                1);
    } else {
      EXPECT_EQ(r.found.size(), s.sig_method == METHOD_HMAC_SHA256 ? 44u : 88u);
      // Verification takes the finished HMAC key and not the two secrets. In the case without
      // secrets both arguments are null, and the result must still be the key "&" that signing
      // used.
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

// The later rows are about where the query starts and ends. "next=/a?b=c&x=1?" holds two
// parameters, next with "/a?b=c" and x with "1?". "a=1#top" is a = "1" in a GET request, but a =
// "1#top" in a POST body.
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

// The base string URI the pipeline signs over, held against oauthlib's
// base_string_uri() for the spellings a caller may send.
TEST_F(SignVerifier, BaseStringUriIsOauthlibs) {
  // Some of these must pass through unchanged: "%7E" and "%2F" stay encoded, and port 80 with
  // https and port 443 with http stay in place because they are not the defaults of those schemes.
  const std::vector<std::string> uris = {
      "http://example.com/resource",
      "HTTP://Example.COM:80/resource",
      "https://www.example.net:8080/?q=1",
      "HTTPS://HOST:443",
      "http://host:/p",
      "http://user:pw@Host.Example/P/Q",
      "http://user@host:8080/a/b/",
      "http://host/p?a=1#frag",
      "http://host/p#frag?x",
      "http://host/my path",
      "http://host/%7Euser/a%2Fb",
      "http://[::1]:80/p",
      "http://[FE80::1]:8443/p",
      "https://host:80/p",
      "http://host:443/p",
      "http://h\xC3\xBC.example/\xC3\xA4",
  };
  // One URI per line, in hex so that the space and the non-ASCII bytes survive the shell and the
  // file. The answers come back in the same order and are matched by line.
  std::string input;
  for (const std::string &uri : uris) input += hex(uri) + "\n";
  write_file(dir_.file("uris.in"), input);
  ASSERT_EQ(run("/usr/bin/python3 " + q(source_path("tests/support/oauthlib_oracle.py")) +
                " --base-uri < " + q(dir_.file("uris.in")) + " > " + q(dir_.file("uris.out"))),
            0);
  const std::vector<std::string> lines = lines_of(read_file(dir_.file("uris.out")));
  ASSERT_EQ(lines.size(), uris.size());
  for (size_t i = 0; i < uris.size(); ++i) {
    SCOPED_TRACE(uris[i]);
    EXPECT_EQ(take(base_string_uri(uris[i].c_str())), unhex(lines[i]));
  }
}

TEST_F(SignVerifier, BaseStringUriQueryAndFragment) {
  std::vector<Sent> requests;
  std::vector<RequestCase> cases;
  // The requests below keep pointers into this vector. It is filled completely before the first
  // address is taken, so it does not move afterwards; adding a case in the second loop could break
  // that.
  cases.reserve(kUriCases.size());
  for (const UriCase &u : kUriCases) {
    // The base URL of the case is the expected base string URI and not the URL that is sent. The
    // oracle builds expected_base from it, so the comparison at the end tests the lower-casing,
    // the port and the userinfo.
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
      // The part before the first '?' is what was sent as the URL. The next two checks make sure
      // that the fragment is gone altogether, neither sent as a fragment nor encoded into a
      // parameter as "%23".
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
    // Equal base strings mean that the URL and the parameters were both understood as intended.
    // The signature check that follows is then over a base string known to be the right one.
    EXPECT_EQ(results[i].sent_base, results[i].expected_base);
    EXPECT_EQ(results[i].found, results[i].computed);
  }
}

// RFC 5849, 3.4.1.1 prints the base string of its example request. That
// request carries no oauth_version; ours always does, and it sorts last.
TEST(SignPublishedBaseString, Rfc5849Example) {
  // Values are encoded twice, once in the parameter list and once as part of the base string: "r
  // b" becomes "r%20b" and then "r%2520b". The separators are encoded once, '&' as "%26" and '='
  // as "%3D".
  static const char kPublished[] =
      "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q"
      "%26a3%3Da%26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key"
      "%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method"
      "%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token"
      "%3Dkkk9d7dh3k39sjv7";
  const RequestCase &c = kRequests[1];
  // The request is picked by position, so its label is checked first: inserting a row ahead of it
  // fails here with a clear message and not in the long comparison below.
  ASSERT_STREQ(c.label, "RFC 5849 3.4.1");
  // The array form is needed because our_base is left empty for the URL functions, and POST
  // because the published base string starts with it.
  const Sent sent = sign_request(c, METHOD_HMAC_SHA1, true, true, c.consumer_secret);
  EXPECT_EQ(sent.our_base, std::string(kPublished) + "%26oauth_version%3D1.0");
}

}  // namespace
