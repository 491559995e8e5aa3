// Percent-encoding, Base64, parameter arrays, protocol parameters, the
// signing pipeline, PLAINTEXT, body-hash encoding and constant-time
// comparison.
#include "oauth.h"

#include "hash.h"
#include "xmalloc.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

// ---------------------------------------------------------------------------
// Percent-encoding
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Parameter arrays
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Splitting URLs and POST bodies
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Serialising parameter arrays
// ---------------------------------------------------------------------------


// ---------------------------------------------------------------------------
// Protocol parameters
// ---------------------------------------------------------------------------

namespace {

constexpr char kNonceAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
constexpr size_t kNonceMin = 15;
constexpr size_t kNonceMax = 30;

// A predictable nonce would let old requests be replayed, so a random
// source that fails ends the process the way memory exhaustion does.
[[noreturn]] void random_source_failed() {
  static constexpr char message[] = "Random source failed.";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  std::exit(1);
}

// Writes a nonce of kNonceMin..kNonceMax characters to out (no NUL) and
// returns its length. One draw serves the length byte and every character.
size_t fill_nonce(char *out) {
  unsigned char bytes[1 + kNonceMax];
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1)
    random_source_failed();
  const size_t length = kNonceMin + bytes[0] % 16;
  for (size_t i = 0; i < length; ++i)
    out[i] = kNonceAlphabet[bytes[1 + i] % (sizeof kNonceAlphabet - 1)];
  OPENSSL_cleanse(bytes, sizeof bytes);
  return length;
}

// A new text holding prefix followed by value, at its exact length: no
// element is ever cut, however long the token, key or signature.
char *concat(std::string_view prefix, std::string_view value) {
  char *text = static_cast<char *>(xmalloc(prefix.size() + value.size() + 1));
  std::memcpy(text, prefix.data(), prefix.size());
  std::memcpy(text + prefix.size(), value.data(), value.size());
  text[prefix.size() + value.size()] = '\0';
  return text;
}

// The array takes the text over; no second copy is made.
void append_owned(int *param_count, char ***params, char *text) {
  *params = static_cast<char **>(
      xrealloc(*params, (static_cast<size_t>(*param_count) + 1) * sizeof(char *)));
  (*params)[(*param_count)++] = text;
}

std::string_view method_name(int method) {
  switch (method) {
    case METHOD_HMAC_SHA1: return "HMAC-SHA1";
    case METHOD_RSA_SHA1: return "RSA-SHA1";
    default: return "PLAINTEXT";
  }
}

}  // namespace

char *oauth_gen_nonce(void) {
  char *nonce = static_cast<char *>(xmalloc(kNonceMax + 1));
  nonce[fill_nonce(nonce)] = '\0';
  return nonce;
}

void oauth_add_protocol(int *param_count, char ***params, int method,
                        const char *consumer_key, const char *token) {
  // The caller's nonce, timestamp and version win, so that a request can be
  // signed reproducibly. Only a "name=" element counts as present.
  const bool add_nonce = !oauth_param_exists(*params, *param_count, "oauth_nonce");
  const bool add_timestamp =
      !oauth_param_exists(*params, *param_count, "oauth_timestamp");
  const bool add_version =
      !oauth_param_exists(*params, *param_count, "oauth_version");

  if (add_nonce) {
    static constexpr std::string_view prefix = "oauth_nonce=";
    char *element = static_cast<char *>(xmalloc(prefix.size() + kNonceMax + 1));
    std::memcpy(element, prefix.data(), prefix.size());
    element[prefix.size() + fill_nonce(element + prefix.size())] = '\0';
    append_owned(param_count, params, element);
  }
  if (add_timestamp) {
    char seconds[24];
    const int length = std::snprintf(seconds, sizeof seconds, "%lld",
                                     static_cast<long long>(std::time(nullptr)));
    append_owned(param_count, params,
                 concat("oauth_timestamp=",
                        std::string_view(seconds, static_cast<size_t>(length))));
  }
  if (token != nullptr) append_owned(param_count, params, concat("oauth_token=", token));
  // A missing consumer key is sent as the empty one, which no service
  // accepts; the request fails there instead of crashing here.
  append_owned(param_count, params,
               concat("oauth_consumer_key=", consumer_key ? consumer_key : ""));
  append_owned(param_count, params,
               concat("oauth_signature_method=", method_name(method)));
  if (add_version) append_owned(param_count, params, concat("oauth_version=", "1.0"));
}

// ---------------------------------------------------------------------------
// Signing pipeline
// ---------------------------------------------------------------------------

namespace {

// Overwrites a secret before its block goes back to the allocator.
void wipe_and_free(char *secret) {
  if (secret == nullptr) return;
  OPENSSL_cleanse(secret, std::strlen(secret));
  std::free(secret);
}

// RFC 5849, 3.4.1.1: the request method in upper case. ASCII only, so the
// result does not depend on the process locale.
char *method_text(const char *http_method, bool post_mode) {
  if (http_method == nullptr) return xstrdup(post_mode ? "POST" : "GET");
  char *text = xstrdup(http_method);
  for (char *c = text; *c != '\0'; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  return text;
}

// RFC 5849, 3.4.1.3.2: by encoded name, then encoded value. Element 0, the
// base URL, stays where it is.
void sort_parameters(int param_count, char **params) {
  if (param_count > 2)
    std::qsort(params + 1, static_cast<size_t>(param_count - 1), sizeof(char *),
               oauth_cmpstringp);
}

char *normalised_parameters(int param_count, char **params) {
  return oauth_serialize_url_sep(param_count, 1, params, "&", 0);
}

// RFC 5849, 3.4.2 and 3.4.4: encoded secrets joined by '&'. For RSA-SHA1
// (3.4.3) the consumer secret is the PEM private key and goes in unencoded.
char *signing_key(int method, const char *consumer_secret,
                  const char *token_secret) {
  if (method == METHOD_RSA_SHA1)
    return concat(consumer_secret ? consumer_secret : "",
                  token_secret ? token_secret : "");
  return oauth_catenc(2, consumer_secret, token_secret);
}

// RFC 5849, 3.4.1.1.
char *signature_base_string(const char *method, const char *base_url,
                            const char *normalised) {
  return oauth_catenc(3, method, base_url, normalised);
}

// Methods other than the three known ones are named "PLAINTEXT" on the wire
// but signed like HMAC-SHA1.
char *sign(int method, const char *base_string, const char *key) {
  switch (method) {
    case METHOD_RSA_SHA1: return oauth_sign_rsa_sha1(base_string, key);
    case METHOD_PLAINTEXT: return xstrdup(key);
    default: return oauth_sign_hmac_sha1(base_string, key);
  }
}

// Appended after sorting, so the signature always stands last.
void append_signature(int *param_count, char ***params, const char *signature) {
  append_owned(param_count, params, concat("oauth_signature=", signature));
}

void sign_in_place(int *param_count, char ***params, bool post_mode, int method,
                   const char *http_method, const char *consumer_key,
                   const char *consumer_secret, const char *token,
                   const char *token_secret) {
  char *method_str = method_text(http_method, post_mode);
  oauth_add_protocol(param_count, params, method, consumer_key, token);
  sort_parameters(*param_count, *params);
  char *normalised = normalised_parameters(*param_count, *params);
  char *key = signing_key(method, consumer_secret, token_secret);
  char *base_string = signature_base_string(method_str, (*params)[0], normalised);
  std::free(method_str);
  std::free(normalised);

  char *signature = sign(method, base_string, key);
  wipe_and_free(key);
  wipe_and_free(base_string);
  append_signature(param_count, params, signature);
  // A PLAINTEXT signature is the signing key itself.
  wipe_and_free(signature);
}

// GET: the whole signed URL. POST: the body through post_out and a copy of
// the base URL as the result.
char *signed_request(int param_count, char **params, char **post_out) {
  if (post_out == nullptr)
    return oauth_serialize_url_sep(param_count, 0, params, "&", 0);
  *post_out = oauth_serialize_url_sep(param_count, 1, params, "&", 0);
  return xstrdup(params[0]);
}

}  // namespace

void oauth_sign_array2_process(int *param_count, char ***params, char **post_out,
                               int method, const char *http_method,
                               const char *consumer_key,
                               const char *consumer_secret, const char *token,
                               const char *token_secret) {
  sign_in_place(param_count, params, post_out != nullptr, method, http_method,
                consumer_key, consumer_secret, token, token_secret);
}

char *oauth_sign_array2(int *param_count, char ***params, char **post_out,
                        int method, const char *http_method,
                        const char *consumer_key, const char *consumer_secret,
                        const char *token, const char *token_secret) {
  sign_in_place(param_count, params, post_out != nullptr, method, http_method,
                consumer_key, consumer_secret, token, token_secret);
  return signed_request(*param_count, *params, post_out);
}

char *oauth_sign_array(int *param_count, char ***params, char **post_out,
                       int method, const char *consumer_key,
                       const char *consumer_secret, const char *token,
                       const char *token_secret) {
  return oauth_sign_array2(param_count, params, post_out, method, nullptr,
                           consumer_key, consumer_secret, token, token_secret);
}

char *oauth_sign_url2(const char *url, char **post_out, int method,
                      const char *http_method, const char *consumer_key,
                      const char *consumer_secret, const char *token,
                      const char *token_secret) {
  // In a query '+' is a space; a POST body keeps it as sent.
  char **params = nullptr;
  int param_count = oauth_split_post_paramters(
      url, &params, post_out == nullptr ? SPLIT_PLUS_IS_SPACE : 0);
  char *result = oauth_sign_array2(&param_count, &params, post_out, method,
                                   http_method, consumer_key, consumer_secret,
                                   token, token_secret);
  oauth_free_array(&param_count, &params);
  return result;
}

char *oauth_sign_url(const char *url, char **post_out, int method,
                     const char *consumer_key, const char *consumer_secret,
                     const char *token, const char *token_secret) {
  return oauth_sign_url2(url, post_out, method, nullptr, consumer_key,
                         consumer_secret, token, token_secret);
}

char *oauth_sign_xmpp(const char *, int, const char *, const char *) {
  return nullptr;
}

// ---------------------------------------------------------------------------
// PLAINTEXT and body-hash encoding
// ---------------------------------------------------------------------------

char *oauth_sign_plaintext(const char *, const char *key) {
  if (key == nullptr) return nullptr;
  return strdup(key);
}

char *oauth_body_hash_encode(size_t digest_len, unsigned char *digest) {
  if (digest == nullptr) return nullptr;
  // The encoder takes an int size and 4 * size must fit one.
  if (digest_len > INT_MAX / 4) {
    std::free(digest);
    return nullptr;
  }
  char *encoded = oauth_encode_base64(static_cast<int>(digest_len), digest);
  std::free(digest);
  char *text = concat("oauth_body_hash=", encoded);
  std::free(encoded);
  return text;
}

// ---------------------------------------------------------------------------
// Constant-time comparison
// ---------------------------------------------------------------------------

int oauth_time_independent_equals_n(const char *a, const char *b, size_t a_len,
                                    size_t b_len) {
  if (a == nullptr) return b == nullptr;
  if (b == nullptr) return 0;
  if (b_len == 0) return a_len == 0;

  // Every iteration does the same work and reads b cyclically, so the time
  // depends on a_len alone. The length test is on the full size_t values:
  // lengths that agree only in their low 32 bits still differ.
  unsigned int diff = a_len != b_len;
  size_t j = 0;
  for (size_t i = 0; i < a_len; ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[j]);
    ++j;
    j &= static_cast<size_t>(0) - static_cast<size_t>(j != b_len);
  }
  // diff is at most 255: (diff - 1) >> 8 has its low bit set only for 0, so
  // the result needs no branch on the bytes either.
  return static_cast<int>(1u & ((diff - 1u) >> 8));
}

int oauth_time_indepenent_equals_n(const char *a, const char *b, size_t a_len,
                                   size_t b_len) {
  return oauth_time_independent_equals_n(a, b, a_len, b_len);
}

int oauth_time_independent_equals(const char *a, const char *b) {
  return oauth_time_independent_equals_n(a, b, a ? std::strlen(a) : 0,
                                         b ? std::strlen(b) : 0);
}

int oauth_time_indepenent_equals(const char *a, const char *b) {
  return oauth_time_independent_equals(a, b);
}
