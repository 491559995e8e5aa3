// SPDX-License-Identifier: MIT
//
// The Authorization header of a request in one call: oauth_sign_header().
//
// Map: checks of the caller's texts (method, realm, content type); then the
// pipeline's sign_request() with the header placement. There is no second
// pipeline: splitting, protocol parameters, sorting, the base string, the
// signature and the header's parameters are the pipeline's own.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "handles.h"
#include "kelvorin.h"
#include "pipeline.h"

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

}  // namespace

char *oauth_sign_header(const char *http_method, const char *url, const char *content_type,
                        const char *body, size_t body_len, int method, const char *realm,
                        const char *consumer_key, const char *consumer_secret, const char *token,
                        const char *token_secret) {
  if (url == nullptr || consumer_key == nullptr) return nullptr;
  if (http_method == nullptr) http_method = body != nullptr ? "POST" : "GET";
  if (!is_token(http_method) || (realm != nullptr && !is_quotable(realm))) return nullptr;

  // A form body is signed with its fields ('+' a space); any other body is
  // covered by the body hash of the method's digest (the draft "OAuth
  // Request Body Hash" ties the digest to the signature method), which
  // PLAINTEXT has none of.
  const bool form = body != nullptr && is_form_type(content_type);
  HeapText hash;
  if (body != nullptr && !form) hash.reset(oauth_body_hash_data2(body_len, body, method));
  SignedRequest signed_request;
  if (!sign_request(http_method, url, form ? body : nullptr, form ? body_len : 0, hash.get(),
                    kPlaceAuthorization, realm,
                    Signer{method, consumer_key, consumer_secret, token, token_secret},
                    kWantHeader, &signed_request))
    return nullptr;
  return signed_request.header;
}
