// SPDX-License-Identifier: MIT
//
// The Authorization header of a request in one call: oauth_sign_header().
//
// Map: checks of the caller's texts (method, realm, content type); the
// request's parameters (query, form fields, body hash); the header value.
// Main path: split the URL, add the form fields or the body hash, run the
// signing pipeline's core (oauth_sign_array2_process) on that array, and
// join the oauth_* elements, the signature last, as RFC 5849, 3.5.1 writes
// them. There is no second pipeline: splitting, protocol parameters,
// sorting, the base string and the signature are the pipeline's own.
// sign_header_streamed() is the same for a body that is not in memory
// (oauth_send() streaming a file), with its body hash made beforehand.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kelvorin.h"
#include "sign_header.h"
#include "text.h"
#include "xmalloc.h"

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// RFC 9110, 5.6.2: a method is a token.
bool is_token(const char *text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// The realm goes between double quotes as it is: nothing in it may end the
// quoted text early or break the header line.
bool is_quotable(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "application/x-www-form-urlencoded", in any case, with parameters such as
// "; charset=UTF-8" after it.
bool is_form_type(const char *content_type) {
  if (content_type == nullptr) return false;
  std::string_view type(content_type);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.size() != kFormType.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFormType[i]) return false;
  }
  return true;
}

bool starts_with(const char *text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// The parameters the call sets itself; the request's own copies would
// stand twice in the header.
bool is_set_by_call(const char *element, bool with_token) {
  return starts_with(element, "oauth_consumer_key=") ||
         (with_token && starts_with(element, "oauth_token=")) ||
         starts_with(element, "oauth_signature_method=") ||
         starts_with(element, "oauth_body_hash=") || starts_with(element, "oauth_signature=");
}

void wipe_array(int count, char **params) {
  for (int i = 0; i < count; ++i) wipe_and_free(params[i]);
  std::free(params);
}

// Drops the elements from index first on that the call sets itself.
void drop_set_by_call(int *count, char **params, int first, bool with_token) {
  int kept = first;
  for (int i = first; i < *count; ++i) {
    if (params[i] != nullptr && is_set_by_call(params[i], with_token)) {
      wipe_and_free(params[i]);
      continue;
    }
    params[kept++] = params[i];
  }
  *count = kept;
}

// The fields of a form body, decoded as forms are ('+' is a space), appended
// to the array. False for a body that holds a NUL byte: no form does.
bool add_form_fields(int *count, char ***params, const char *body, size_t body_len) {
  if (std::memchr(body, '\0', body_len) != nullptr) return false;
  // Split as a query behind a stand-in base URL. What a query would read
  // otherwise than a form is escaped first, and decodes to itself: '+' is
  // the space it stands for ("%2B" stays a plus), '#' and '?' are data.
  size_t escapes = 0;
  for (size_t i = 0; i < body_len; ++i)
    escapes += body[i] == '+' || body[i] == '#' || body[i] == '?';
  const std::string_view prefix = "body?";
  char *text = static_cast<char *>(xmalloc(prefix.size() + body_len + 2 * escapes + 1));
  std::memcpy(text, prefix.data(), prefix.size());
  char *out = text + prefix.size();
  for (size_t i = 0; i < body_len; ++i) {
    const char *escaped = body[i] == '+'   ? "%20"
                          : body[i] == '#' ? "%23"
                          : body[i] == '?' ? "%3F"
                                           : nullptr;
    if (escaped != nullptr) {
      std::memcpy(out, escaped, 3);
      out += 3;
    } else {
      *out++ = body[i];
    }
  }
  *out = '\0';
  char **fields = nullptr;
  int field_count = oauth_split_url_parameters(text, &fields);
  wipe_and_free(text);
  for (int i = 1; i < field_count; ++i) {
    oauth_add_param_to_array(count, params, fields[i]);
  }
  for (int i = 0; i < field_count; ++i) wipe_and_free(fields[i]);
  std::free(fields);
  return true;
}

// The body hash element with the digest of the method's hash (SHA-1 for
// the SHA-1 methods, SHA-256 and SHA-512 for theirs, as the draft "OAuth
// Request Body Hash" ties the digest to the signature method); null when
// the method takes none (PLAINTEXT) or is not one.
char *body_hash_element(int method, const char *body, size_t body_len) {
  return oauth_body_hash_data2(body_len, body, method);
}

// "OAuth realm="...", " and the oauth_* elements, quoted and joined.
char *header_value(int count, char **params, const char *realm) {
  // Element 0 stands in for the base URL, which serialising from 1 skips.
  char **oauth = static_cast<char **>(xmalloc(static_cast<size_t>(count) * sizeof(char *)));
  int oauth_count = 1;
  oauth[0] = params[0];
  for (int i = 1; i < count; ++i)
    if (starts_with(params[i], "oauth_")) oauth[oauth_count++] = params[i];
  char *joined = oauth_serialize_url_sep(oauth_count, 1, oauth, ", ", SER_QUOTE_VALUES);
  std::free(oauth);
  const std::string_view scheme = "OAuth ";
  const size_t realm_len = realm != nullptr ? std::strlen(realm) : 0;
  const size_t joined_len = std::strlen(joined);
  char *value = static_cast<char *>(xmalloc(scheme.size() + realm_len + 11 + joined_len + 1));
  char *out = value;
  std::memcpy(out, scheme.data(), scheme.size());
  out += scheme.size();
  if (realm != nullptr) {
    std::memcpy(out, "realm=\"", 7);
    std::memcpy(out + 7, realm, realm_len);
    std::memcpy(out + 7 + realm_len, "\", ", 3);
    out += realm_len + 10;
  }
  std::memcpy(out, joined, joined_len + 1);
  wipe_and_free(joined);
  return value;
}

// A signature element that holds a signature: not empty (no signature
// could be made) and no blank (a failure text in its place).
bool is_signed(int count, char **params, int count_before) {
  if (count <= count_before) return false;
  const char *last = params[count - 1];
  if (!starts_with(last, "oauth_signature=")) return false;
  const char *signature = last + std::strlen("oauth_signature=");
  return signature[0] != '\0' && std::strchr(signature, ' ') == nullptr;
}

}  // namespace

namespace {

// oauth_sign_header(); with streamed, the body is not read and body_hash
// (null: none) is its oauth_body_hash element.
char *sign_header(const char *http_method, const char *url, const char *content_type,
                  const char *body, size_t body_len, bool streamed, const char *body_hash,
                  int method, const char *realm, const char *consumer_key,
                  const char *consumer_secret, const char *token, const char *token_secret) {
  if (url == nullptr || consumer_key == nullptr) return nullptr;
  if (http_method == nullptr) http_method = body != nullptr || streamed ? "POST" : "GET";
  if (!is_token(http_method) || (realm != nullptr && !is_quotable(realm))) return nullptr;

  // The query: '+' is a space, and the oauth_* parameters the caller put
  // there (oauth_callback, oauth_verifier, ...) are signed and moved into
  // the header.
  char **params = nullptr;
  int count = oauth_split_url_parameters(url, &params);
  if (count < 1) {
    wipe_array(count, params);
    return nullptr;
  }
  drop_set_by_call(&count, params, 1, token != nullptr);
  const int before_body = count;
  if (streamed) {
    if (body_hash != nullptr) oauth_add_param_to_array(&count, &params, body_hash);
  } else if (body != nullptr) {
    if (is_form_type(content_type)) {
      if (!add_form_fields(&count, &params, body, body_len)) {
        wipe_array(count, params);
        return nullptr;
      }
      drop_set_by_call(&count, params, before_body, token != nullptr);
    } else if (char *hash = body_hash_element(method, body, body_len)) {
      oauth_add_param_to_array(&count, &params, hash);
      std::free(hash);
    }
  }

  const int count_before = count;
  oauth_sign_array2_process(&count, &params, nullptr, method, http_method, consumer_key,
                            consumer_secret, token, token_secret);
  char *value =
      is_signed(count, params, count_before) ? header_value(count, params, realm) : nullptr;
  wipe_array(count, params);
  return value;
}

}  // namespace

char *oauth_sign_header(const char *http_method, const char *url, const char *content_type,
                        const char *body, size_t body_len, int method, const char *realm,
                        const char *consumer_key, const char *consumer_secret, const char *token,
                        const char *token_secret) {
  return sign_header(http_method, url, content_type, body, body_len, false, nullptr, method, realm,
                     consumer_key, consumer_secret, token, token_secret);
}

char *sign_header_streamed(const char *http_method, const char *url, const char *body_hash,
                           int method, const char *realm, const char *consumer_key,
                           const char *consumer_secret, const char *token,
                           const char *token_secret) {
  return sign_header(http_method, url, nullptr, nullptr, 0, true, body_hash, method, realm,
                     consumer_key, consumer_secret, token, token_secret);
}
