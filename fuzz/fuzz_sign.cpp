// SPDX-License-Identifier: MIT
// Signing: oauth_sign_url2 and oauth_sign_array2 on arbitrary URLs, keys,
// tokens and methods return a text whose parameters parse back and carry one
// new oauth_signature, last. The URL carries its own nonce and timestamp, so
// the two entry points must agree byte for byte.
//
// A value that is no method, and a URL whose query decodes to a NUL byte,
// are refused (null) by both entry points.
//
// Input: byte 0 picks the method, byte 1 the options; then, cut at NULs, the
// path, the query, the consumer key, the consumer secret, the token, the
// token secret and the HTTP method.
#include "fuzz_common.h"
#include "kelvorin.h"
#include "oauth.h"
#include "test_key.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

bool starts_with_ci(const char *e, const char *prefix) {
  for (; *prefix; ++e, ++prefix) {
    char c = *e;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool starts_with(const char *e, const char *prefix) {
  return strncmp(e, prefix, strlen(prefix)) == 0;
}

bool is_base64_text(const std::string &s) {
  for (char c : s) {
    if (!oauth_b64_is_base64(c)) return false;
  }
  return true;
}

// Checks the value of the signature parameter against the method.
void check_signature(int method, const char *element, const char *consumer_secret,
                     const char *token_secret) {
  FUZZ_CHECK(starts_with(element, "oauth_signature="));
  std::string value = element + 16;
  if (method == METHOD_PLAINTEXT) {
    char *key = oauth_catenc(2, consumer_secret, token_secret);
    std::string expected(key);
    free(key);
    // The whole key: no element is ever cut, however long.
    FUZZ_CHECK(value == expected);
  } else if (method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 ||
             method == METHOD_RSA_SHA512) {
    // A damaged key can be read and still fail to sign.
    FUZZ_CHECK(value == "kelvorin/OpenSSL: can not read private key" ||
               value == "kelvorin/OpenSSL: rsa key shorter than 1024 bits" ||
               value == "kelvorin/OpenSSL: rsa-sha1 signing failed" ||
               value == "kelvorin/OpenSSL: rsa-sha256 signing failed" ||
               value == "kelvorin/OpenSSL: rsa-sha512 signing failed" ||
               (value.size() == 172 && is_base64_text(value)));
  } else {
    // Base64 of 20, 32 or 64 digest bytes.
    const size_t length = method == METHOD_HMAC_SHA1 ? 28 : method == METHOD_HMAC_SHA256 ? 44 : 88;
    FUZZ_CHECK(value.size() == length && value.back() == '=' && is_base64_text(value));
  }
}

bool is_rsa(int method) {
  return method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
}

// The URL functions read a request text as these split flags do: '+' a
// space in both modes, a byte 0x01 itself.
constexpr short kUrlFlags = SPLIT_PLUS_IS_SPACE | SPLIT_KEEP_SOH;

// Whether the request text as the URL functions split it holds a parameter
// that decodes to a NUL byte, or no base URL at all.
bool refused_text(const std::string &text, bool post) {
  char **params = nullptr;
  bool holds_nul = false;
  int n = split_parameters(text.c_str(), &params, kUrlFlags, !post, &holds_nul);
  oauth_free_array(&n, &params);
  return n == 0 || holds_nul;
}

// Whether a parameter name of the query holds an encoded '=': an array
// element ("name=value", read up to the first '=') cannot tell it from the
// separator, so only the URL functions sign it as the name it is.
bool name_holds_equals(const std::string &query) {
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find_first_of("&#", at);
    if (end == std::string::npos) end = query.size();
    const std::string token = query.substr(at, end - at);
    const std::string name = token.substr(0, token.find('='));
    if (name.find("%3D") != std::string::npos || name.find("%3d") != std::string::npos)
      return true;
    at = end + 1;
  }
  return false;
}

std::string without_signature(const char *text) {
  std::string s(text);
  size_t at = s.rfind("oauth_signature=");
  return at == std::string::npos ? s : s.substr(0, at);
}

std::string clean_path(const std::string &path) {
  // Keeps the base URL one token with nothing for the base-URL rules to do.
  std::string out;
  for (char c : path) {
    if (c == '?' || c == '&' || c == '#' || c == '\x01' || c == ' ' || c == '+' || c == ':')
      continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  // 7 is no method.
  int method = data[0] & 7;
  bool post = data[1] & 1;
  bool with_token = data[1] & 2;
  bool with_http_method = data[1] & 4;
  bool real_key = data[1] & 8;
  std::vector<std::string> f = fuzz::fields_of(data + 2, size - 2, 7);
  std::string path = f[0], query = f[1], consumer_key = f[2], consumer_secret = f[3];
  if (real_key && is_rsa(method)) consumer_secret = kTestPrivateKey;
  const char *cs = consumer_secret.empty() && (data[1] & 16) ? nullptr : consumer_secret.c_str();
  const char *tk = with_token ? f[4].c_str() : nullptr;
  const char *ts = f[5].empty() && (data[1] & 32) ? nullptr : f[5].c_str();
  const char *hm = with_http_method ? f[6].c_str() : nullptr;
  char *body = nullptr;
  char **post_out = post ? &body : nullptr;

  // The arbitrary text as a URL: a result, and a signature in it.
  std::string raw = path + "?" + query;
  char *r = oauth_sign_url2(raw.c_str(), post_out, method, hm, consumer_key.c_str(), cs, tk, ts);
  if (method == 7 || refused_text(raw, post)) {
    FUZZ_CHECK(r == nullptr && body == nullptr);
    if (method == 7) {
      // The array functions refuse it too, and leave the array alone.
      char **params = nullptr;
      int count = 0;
      oauth_add_param_to_array(&count, &params, "http://host/p");
      FUZZ_CHECK(oauth_sign_array2(&count, &params, post_out, method, hm, consumer_key.c_str(), cs,
                                   tk, ts) == nullptr);
      FUZZ_CHECK(count == 1 && body == nullptr);
      oauth_free_array(&count, &params);
      return 0;
    }
  } else {
    FUZZ_CHECK(r != nullptr);
    FUZZ_CHECK(strstr(post ? body : r, "oauth_signature=") != nullptr);
  }
  free(r);
  free(body);
  body = nullptr;

  // The structured URL; its nonce and timestamp come first, since in GET
  // mode a '#' in the query starts a fragment.
  std::string url = "http://host/" + clean_path(path) +
                    "?oauth_nonce=fuzznonce&oauth_timestamp=1700000000&" + query;
  char **params = nullptr;
  int count = split_parameters(url.c_str(), &params, kUrlFlags, !post, nullptr);
  FUZZ_CHECK(count >= 3);
  const bool cut = refused_text(url, post);
  int old_signatures = 0;
  bool bare_names = false;
  for (int i = 1; i < count; ++i) {
    if (starts_with_ci(params[i], "oauth_signature=")) ++old_signatures;
    if (strchr(params[i], '=') == nullptr) bare_names = true;
  }
  int before = count;
  char *from_array =
      oauth_sign_array2(&count, &params, post_out, method, hm, consumer_key.c_str(), cs, tk, ts);
  char *array_body = body;
  body = nullptr;
  FUZZ_CHECK(from_array != nullptr);
  // Consumer key, signature method and signature at least; nonce and
  // timestamp were present.
  FUZZ_CHECK(count >= before + 3 && count <= before + 5);
  check_signature(method, params[count - 1], cs, ts);
  for (int i = 1; i + 2 < count; ++i) {
    const char *a = params[i], *b = params[i + 1];
    FUZZ_CHECK(oauth_cmpstringp(&a, &b) <= 0);
  }
  std::string signed_list;
  if (post) {
    FUZZ_CHECK(array_body != nullptr);
    FUZZ_CHECK(strcmp(from_array, params[0]) == 0);
    char *s = oauth_serialize_url(count, 1, params);
    FUZZ_CHECK(strcmp(s, array_body) == 0);
    free(s);
    signed_list = std::string("http://host/?") + array_body;
  } else {
    char *s = oauth_serialize_url(count, 0, params);
    FUZZ_CHECK(strcmp(s, from_array) == 0);
    free(s);
    signed_list = from_array;
  }

  char *from_url =
      oauth_sign_url2(url.c_str(), post_out, method, hm, consumer_key.c_str(), cs, tk, ts);
  if (cut) {
    // The array holds the values cut at their NUL; the URL is refused.
    FUZZ_CHECK(from_url == nullptr && body == nullptr);
  } else {
    FUZZ_CHECK(from_url != nullptr);
    if (post) FUZZ_CHECK(body != nullptr);
  }
  if (cut || name_holds_equals(query)) {
  } else if (is_rsa(method) && consumer_secret != kTestPrivateKey) {
    // A damaged private key whose parts disagree (a changed modulus, say)
    // is still read, and RSA blinding then makes each signature with it
    // different: only the text before the signature must agree.
    FUZZ_CHECK(without_signature(from_url) == without_signature(from_array));
    if (post) FUZZ_CHECK(without_signature(body) == without_signature(array_body));
  } else {
    FUZZ_CHECK(strcmp(from_url, from_array) == 0);
    if (post) FUZZ_CHECK(strcmp(body, array_body) == 0);
  }
  free(from_url);
  free(body);
  free(array_body);
  free(from_array);

  // Parse the signed list back: one new signature, last; and, when every
  // parameter is name=value, the very elements of the signed array.
  size_t q = signed_list.find('?');
  FUZZ_CHECK(q != std::string::npos);
  std::vector<std::string> tokens(1);
  for (size_t i = q + 1; i < signed_list.size(); ++i) {
    if (signed_list[i] == '&') tokens.emplace_back();
    else tokens.back().push_back(signed_list[i]);
  }
  int signatures = 0;
  for (const std::string &t : tokens) signatures += starts_with_ci(t.c_str(), "oauth_signature=");
  FUZZ_CHECK(tokens.back().compare(0, 16, "oauth_signature=") == 0);
  if (!bare_names) {
    FUZZ_CHECK(signatures == old_signatures + 1);
    FUZZ_CHECK(static_cast<int>(tokens.size()) == count - 1);
    char **back = nullptr;
    int n = oauth_split_post_paramters(signed_list.c_str(), &back, 0);
    FUZZ_CHECK(n == count - 1 - old_signatures);
    int j = 1;
    for (int i = 1; i < count; ++i) {
      if (starts_with_ci(params[i], "oauth_signature=")) continue;
      FUZZ_CHECK(j < n && strcmp(params[i], back[j]) == 0);
      ++j;
    }
    FUZZ_CHECK(j == n);
    oauth_free_array(&n, &back);
  }
  oauth_free_array(&count, &params);
  return 0;
}
