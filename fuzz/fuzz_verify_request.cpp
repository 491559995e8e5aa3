// SPDX-License-Identifier: MIT
// oauth_verify_request() on any URL, Authorization header, content type and
// body returns one of the nine verdicts and never crashes; a request that
// this library signed over fuzzed parameters verifies, and once its
// signature, a parameter or its method is altered it never does.
//
// Input: byte 0 picks the mode and byte 1 the position to alter; then, cut
// at NULs, the URL (or the parameter text to sign), the Authorization
// header, the content type and the body.
#include <cctype>

#include "fuzz_common.h"
#include "kelvorin.h"
#include "test_key.h"

namespace {

constexpr long long kNow = 1700000000;

char *consumer_secret(void *, const char *consumer_key, int method) {
  if (strcmp(consumer_key, "ck") != 0) return nullptr;
  const bool rsa =
      method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
  return strdup(rsa ? kTestCertificate : "c&s");
}

char *token_secret(void *, const char *, const char *token) {
  return strcmp(token, "tk") == 0 ? strdup("t s") : nullptr;
}

int nonce_is_new(void *, const char *, const char *, const char *nonce, long long) {
  return nonce[0] != 'x';  // any answer will do; it must only be asked safely
}

int verify(const OAuthVerifier &v, const char *method, const std::string &url,
           const std::string *authorization, const std::string &content_type,
           const std::string &body) {
  int r = oauth_verify_request(
      &v, method, url.c_str(), authorization ? authorization->c_str() : nullptr,
      content_type.empty() ? nullptr : content_type.c_str(), body.data(), body.size());
  FUZZ_CHECK(r >= OAUTH_VERIFIED && r <= OAUTH_BAD_SIGNATURE);
  FUZZ_CHECK(oauth_verdict_text(r) != nullptr);
  return r;
}

// Signs "http://h.example/p?" + the fuzzed parameters (each name and value
// escaped by the reference escaper) in the Authorization header, then
// checks the round trip and three alterations.
void round_trip(const OAuthVerifier &v, int method, const std::string &text, unsigned at) {
  // PLAINTEXT passes only over TLS (RFC 5849, 3.4.4).
  std::string url = method == METHOD_PLAINTEXT ? "https://h.example/p" : "http://h.example/p";
  char sep = '?';
  std::string rest = text;
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    size_t amp = rest.find('&');
    std::string pair = rest.substr(0, amp);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    // The header takes the oauth_ and x_oauth_ parameters; the URL the rest.
    // Splitting drops an oauth_signature in any case ("OAuth_Signature"),
    // so no case of the prefix is signed here.
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name.empty() || lower.compare(0, 6, "oauth_") == 0 || lower.compare(0, 8, "x_oauth_") == 0)
      continue;
    url += sep;
    sep = '&';
    url += reference::escape(name) + "=" +
           (eq == std::string::npos ? "" : reference::escape(pair.substr(eq + 1)));
  }
  std::string to_sign =
      url + (sep == '?' ? "?" : "&") + "oauth_nonce=fuzznonce&oauth_timestamp=1700000000";
  char **params = nullptr;
  int count = oauth_split_url_parameters(to_sign.c_str(), &params);
  const bool rsa =
      method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
  const char *secret = rsa ? kTestPrivateKey : "c&s";
  oauth_sign_array2_process(&count, &params, nullptr, method, "POST", "ck", secret, "tk", "t s");
  char *oauth = oauth_serialize_url_sep(count, 1, params, ", ", SER_ONLY_OAUTH | SER_QUOTE_VALUES);
  std::string header = std::string("OAuth ") + oauth;
  free(oauth);
  std::string signature = params[count - 1] + strlen("oauth_signature=");
  oauth_free_array(&count, &params);

  FUZZ_CHECK(verify(v, "POST", url, &header, "", "") == OAUTH_VERIFIED);
  if (method == METHOD_PLAINTEXT)
    FUZZ_CHECK(verify(v, "POST", "http" + url.substr(5), &header, "", "") ==
               OAUTH_UNSUPPORTED_METHOD);
  // PLAINTEXT signs no base string: only its signature can be altered.
  if (method != METHOD_PLAINTEXT) {
    FUZZ_CHECK(verify(v, "GET", url, &header, "", "") == OAUTH_BAD_SIGNATURE);
    FUZZ_CHECK(verify(v, "POST", url + (sep == '?' ? "?" : "&") + "z", &header, "", "") ==
               OAUTH_BAD_SIGNATURE);
  }

  // One character of the signature changed, in its encoded form: the
  // header carries it percent-encoded.
  std::string altered = signature;
  size_t i = at % altered.size();
  altered[i] = static_cast<char>(altered[i] == 'A' ? 'B' : 'A');
  char *encoded_old = oauth_url_escape(signature.c_str());
  char *encoded_new = oauth_url_escape(altered.c_str());
  std::string forged = header;
  size_t pos = forged.find(std::string("oauth_signature=\"") + encoded_old + "\"");
  FUZZ_CHECK(pos != std::string::npos);
  forged.replace(pos + 17, strlen(encoded_old), encoded_new);
  free(encoded_old);
  free(encoded_new);
  FUZZ_CHECK(verify(v, "POST", url, &forged, "", "") != OAUTH_VERIFIED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const unsigned mode = data[0], at = data[1];
  std::vector<std::string> f = fuzz::fields_of(data + 2, size - 2, 4);
  OAuthVerifier v = {
      nullptr, consumer_secret, token_secret, (mode & 8) ? nonce_is_new : nullptr, kNow, 0, 0x7Fu};

  if (mode & 4) {
    static const int methods[] = {METHOD_HMAC_SHA1,  METHOD_PLAINTEXT,   METHOD_RSA_SHA1,
                                  METHOD_HMAC_SHA1,  METHOD_HMAC_SHA256, METHOD_HMAC_SHA512,
                                  METHOD_RSA_SHA256, METHOD_RSA_SHA512};
    round_trip(v, methods[(mode & 3) | ((mode >> 3) & 4)], f[0], at);
    return 0;
  }
  // Any request at all: a fuzzed header alone, or after a genuine prefix so
  // that the checks past the parser are reached too.
  std::string header = f[1];
  if (mode & 1)
    header =
        "OAuth oauth_consumer_key=\"ck\", oauth_token=\"tk\", "
        "oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\"1700000000\", "
        "oauth_nonce=\"n\", oauth_version=\"1.0\", " +
        header;
  const std::string url = (mode & 2) ? "http://h.example/p?" + f[0] : f[0];
  verify(v, "POST", url, (mode & 16) ? nullptr : &header, f[2], f[3]);
  return 0;
}
