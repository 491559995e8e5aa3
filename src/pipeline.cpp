// SPDX-License-Identifier: MIT
// The signing pipeline: every signing and verifying function of the library
// runs its stages, and no other code splits a request, normalises a
// parameter, builds a base string URI or serialises a signed request.
//
// Sections, in file order (the stages of RFC 5849, 3.4.1 in their order):
//   Parameter lists     param_list_add
//   Splitting           split_request, next_token, cut_token, make_base_element
//   Normalising         encode_span, normalise_param, normalise_all
//   Sorting             sort_params
//   Base string         write_base_string_uri, signature_base_string
//   Signing             signing key, make_signature, add_protocol_params
//   Writing             render_base, write_joined
//   One-call signing    sign_request (oauth_sign_header and the senders)
//
// Main path of a signed request (oauth_sign_url2, sign_request):
//   split_request -> next_token/cut_token (spans of the caller's text)
//   -> add_protocol_params -> normalise_all (each parameter decoded and
//   encoded once) -> sort_params -> signature_base_string -> make_signature
//   -> write_joined (the signed request from the same normalised texts).
#include "pipeline.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "byte_table.h"
#include "hash.h"
#include "nonce.h"
#include "oauth.h"
#include "text.h"
#include "xmalloc.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

inline char *escape_byte(char *out, unsigned char c) {
  out[0] = '%';
  out[1] = kHexUpper[c >> 4];
  out[2] = kHexUpper[c & 0x0F];
  return out + 3;
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

// "%XY" at p (both digits inside end) as a byte; false otherwise.
inline bool percent_byte(const char *p, const char *end, unsigned char *byte) {
  if (end - p < 3) return false;
  const unsigned char high = kHexValue.value[static_cast<unsigned char>(p[1])];
  const unsigned char low = kHexValue.value[static_cast<unsigned char>(p[2])];
  if (high == 0xFF || low == 0xFF) return false;
  *byte = static_cast<unsigned char>(high << 4 | low);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameter lists
// ---------------------------------------------------------------------------

void param_list_start(ParamList *list) {
  list->items = list->local;
  list->count = 0;
  list->capacity = sizeof list->local / sizeof list->local[0];
}

Param *param_list_add(ParamList *list) {
  if (list->count == list->capacity) {
    const size_t grown = 2 * list->capacity;
    auto *items = static_cast<Param *>(xmalloc(grown * sizeof(Param)));
    std::memcpy(static_cast<void *>(items), list->items, list->count * sizeof(Param));
    if (list->items != list->local) std::free(list->items);
    list->items = items;
    list->capacity = grown;
  }
  Param *param = &list->items[list->count++];
  *param = Param{{}, {}, kCodingPlain, kOriginQuery, false, -1, nullptr, 0, 0};
  return param;
}

void param_list_release(ParamList *list) {
  if (list->items != list->local) std::free(list->items);
  param_list_start(list);
}

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

namespace {

// A received signature is never signed along with the rest. The test reads
// the token as it arrived, still percent-encoded.
bool is_signature_token(std::string_view token) {
  return token.size() >= 16 && equals_ignoring_case(token.substr(0, 16), "oauth_signature=");
}

const char *find_pair(const char *text, size_t length, char first, char second) {
  for (size_t i = 0; i + 1 < length; ++i)
    if (text[i] == first && text[i + 1] == second) return text + i;
  return nullptr;
}

// RFC 3986, 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool begins_with_scheme(std::string_view text) {
  const size_t end = text.find("://");
  if (end == 0 || end == std::string_view::npos) return false;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

}  // namespace

bool split_request(std::string_view text, bool drop_fragment, RequestParts *parts) {
  const char *start = text.data();
  const char *end = start + text.size();
  // RFC 3986, 3.5: the fragment is the client's own and never sent.
  if (drop_fragment) {
    const void *hash = std::memchr(start, '#', text.size());
    if (hash != nullptr) end = static_cast<const char *>(hash);
  }
  parts->drop_signature = true;
  const char *first = start;
  while (first < end && (*first == '&' || *first == '?')) ++first;
  if (first == end) return false;
  const char *mark =
      static_cast<const char *>(std::memchr(first, '?', static_cast<size_t>(end - first)));
  const std::string_view before_mark(first, static_cast<size_t>((mark ? mark : end) - first));
  parts->end = end;
  parts->is_url = begins_with_scheme(before_mark);
  if (parts->is_url) {
    // RFC 3986, 3.3: up to the first '?' everything is the path, '&' too.
    parts->base = before_mark;
    parts->next = mark != nullptr ? mark + 1 : end;
    parts->query_mark = nullptr;
    return true;
  }
  // Not a URL: tokens from the start, the first of them the base.
  parts->next = start;
  parts->query_mark =
      static_cast<const char *>(std::memchr(start, '?', static_cast<size_t>(end - start)));
  return next_token(parts, &parts->base);
}

bool next_token(RequestParts *parts, std::string_view *token) {
  const char *end = parts->end;
  const char *mark = parts->query_mark;
  for (const char *p = parts->next;;) {
    while (p < end && (*p == '&' || p == mark)) ++p;
    if (p >= end) {
      parts->next = end;
      return false;
    }
    const char *stop;
    if (mark == nullptr || mark < p) {
      stop = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(end - p)));
      if (stop == nullptr) stop = end;
    } else {
      stop = p;
      while (stop < end && *stop != '&' && stop != mark) ++stop;
    }
    const std::string_view found(p, static_cast<size_t>(stop - p));
    p = stop;
    if (parts->drop_signature && is_signature_token(found)) continue;
    parts->next = stop;
    *token = found;
    return true;
  }
}

void cut_token(std::string_view token, Param *param) {
  const size_t equals = token.find('=');
  param->has_value = equals != std::string_view::npos;
  param->name = token.substr(0, equals);
  param->value = param->has_value ? token.substr(equals + 1) : std::string_view();
}

size_t decode_split_span(char *out, std::string_view span, bool plus_is_space, bool keep_soh,
                         bool *holds_nul) {
  const char *p = span.data();
  const char *end = p + span.size();
  size_t n = 0;
  while (p < end) {
    char c = *p;
    unsigned char byte;
    // Hex digits are never rewritten, so the text as written tells where
    // an escape is. The replacements of '+' and 0x01 come before decoding:
    // an encoded "%2B" or "%01" keeps its byte.
    if (c == '%' && percent_byte(p, end, &byte)) {
      if (byte == 0) *holds_nul = true;
      out[n++] = static_cast<char>(byte);
      p += 3;
      continue;
    }
    if (plus_is_space && c == '+') c = ' ';
    else if (!keep_soh && c == '\x01') c = '&';
    out[n++] = c;
    ++p;
  }
  out[n] = '\0';
  return n;
}

namespace {

// RFC 3986, 3.2: the port of the authority, after any userinfo and after an
// IPv6 literal, is dropped when it is the default of the URL's own scheme
// (RFC 5849, 3.4.1.2). Nothing else in the URL is looked at.
void remove_default_port(char *url, size_t *length) {
  char *colon = static_cast<char *>(std::memchr(url, ':', *length));
  if (colon == nullptr || colon + 2 >= url + *length || colon[1] != '/' || colon[2] != '/') return;
  const std::string_view scheme(url, static_cast<size_t>(colon - url));
  const char *default_port;
  if (equals_ignoring_case(scheme, "http")) default_port = "80";
  else if (equals_ignoring_case(scheme, "https")) default_port = "443";
  else return;
  char *authority = colon + 3;
  char *end = authority;
  while (end < url + *length && *end != '/' && *end != '?' && *end != '#') ++end;
  char *host = authority;
  for (char *p = authority; p < end; ++p)
    if (*p == '@') host = p + 1;
  char *port_colon = nullptr;
  if (host < end && *host == '[') {
    char *close = static_cast<char *>(std::memchr(host, ']', static_cast<size_t>(end - host)));
    if (close != nullptr && close + 1 < end && close[1] == ':') port_colon = close + 1;
  } else {
    port_colon = static_cast<char *>(std::memchr(host, ':', static_cast<size_t>(end - host)));
  }
  if (port_colon == nullptr) return;
  const size_t port_length = static_cast<size_t>(end - port_colon - 1);
  if (port_length != std::strlen(default_port) ||
      std::memcmp(port_colon + 1, default_port, port_length) != 0)
    return;
  const size_t removed = static_cast<size_t>(end - port_colon);
  std::memmove(port_colon, end, *length - static_cast<size_t>(end - url) + 1);
  *length -= removed;
}

}  // namespace

size_t make_base_element(char *out, std::string_view token, bool decode, bool plus_is_space,
                         bool keep_soh, bool *holds_nul) {
  // A '+' in a path is a '+' (RFC 3986); only a form body or a query reads
  // it as a space, so a URL keeps it.
  const char *scheme_end = find_pair(token.data(), token.size(), ':', '/');
  const bool is_url = scheme_end != nullptr;
  size_t length;
  if (decode) {
    length = decode_split_span(out, token, plus_is_space && !is_url, keep_soh, holds_nul);
  } else {
    length = 0;
    for (char c : token) {
      if (plus_is_space && !is_url && c == '+') c = ' ';
      else if (!keep_soh && c == '\x01') c = '&';
      out[length++] = c;
    }
    out[length] = '\0';
  }
  // A '/' when the URL has no path, judged on the token as written.
  if (is_url) {
    const char *end = token.data() + token.size();
    const char *rest = scheme_end + 1;
    while (rest < end && *rest == '/') ++rest;
    if (std::memchr(rest, '/', static_cast<size_t>(end - rest)) == nullptr) {
      out[length++] = '/';
      out[length] = '\0';
    }
  }
  remove_default_port(out, &length);
  return length;
}

// ---------------------------------------------------------------------------
// Normalising
// ---------------------------------------------------------------------------

namespace {

constexpr ByteTable kUnreserved = make_unreserved_table();

// The percent-encoded form (RFC 5849, 3.6) of the bytes a span stands for,
// decoded as its coding says, in one pass. Null for a byte that is or
// decodes to NUL, and, when strict, for a '%' without two hex digits.
char *encode_span(char *out, std::string_view span, Coding coding, bool strict) {
  const char *p = span.data();
  const char *end = p + span.size();
  if (coding == kCodingPlain) {
    for (; p < end; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (kUnreserved.value[c]) *out++ = static_cast<char>(c);
      else if (c == 0) return nullptr;
      else out = escape_byte(out, c);
    }
    return out;
  }
  const bool form = coding == kCodingForm;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (kUnreserved.value[c]) {
      *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    if (c == '%') {
      if (percent_byte(p, end, &c)) {
        p += 3;
        if (c == 0) return nullptr;
      } else {
        if (strict) return nullptr;
        ++p;
      }
    } else {
      if (c == 0) return nullptr;
      if (c == '+' && form) c = ' ';
      ++p;
    }
    if (kUnreserved.value[c]) *out++ = static_cast<char>(c);
    else out = escape_byte(out, c);
  }
  return out;
}

}  // namespace

size_t normalised_bound(const Param &param) {
  return 3 * (param.name.size() + param.value.size()) + 1;
}

char *normalise_param(char *out, Param *param, bool strict) {
  char *start = out;
  out = encode_span(out, param->name, param->coding, strict);
  if (out == nullptr) return nullptr;
  param->name_length = static_cast<uint32_t>(out - start);
  *out++ = '=';
  if (param->has_value) {
    out = encode_span(out, param->value, param->coding, strict);
    if (out == nullptr) return nullptr;
  }
  param->text = start;
  param->length = static_cast<uint32_t>(out - start);
  return out;
}

size_t normalised_total_bound(const ParamList &list) {
  size_t bound = 0;
  for (size_t i = 0; i < list.count; ++i) bound += normalised_bound(list.items[i]);
  return bound;
}

bool normalise_into(ParamList *list, bool strict, char *out) {
  for (size_t i = 0; i < list->count; ++i) {
    out = normalise_param(out, &list->items[i], strict);
    if (out == nullptr) return false;
  }
  return true;
}

bool normalise_all(ParamList *list, bool strict, char **block) {
  *block = static_cast<char *>(xmalloc(normalised_total_bound(*list) + 1));
  return normalise_into(list, strict, *block);
}

bool param_name_is(const Param &param, std::string_view name) {
  if (param.coding == kCodingPlain) return param.name == name;
  const char *p = param.name.data();
  const char *end = p + param.name.size();
  size_t i = 0;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%' && percent_byte(p, end, &c)) p += 3;
    else {
      if (c == '+' && param.coding == kCodingForm) c = ' ';
      ++p;
    }
    if (i >= name.size() || static_cast<unsigned char>(name[i]) != c) return false;
    ++i;
  }
  return i == name.size();
}

size_t decode_param_value(const Param &param, char *out) {
  if (param.coding == kCodingPlain) {
    std::memcpy(out, param.value.data(), param.value.size());
    out[param.value.size()] = '\0';
    return param.value.size();
  }
  return decode_split_span(out, param.value, param.coding == kCodingForm, true, nullptr);
}

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

namespace {

inline int compare_bytes(const char *a, size_t la, const char *b, size_t lb) {
  const int c = std::memcmp(a, b, la < lb ? la : lb);
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// RFC 5849, 3.4.1.3.2: by encoded name, then encoded value, as bytes; for
// equal names a bare name first.
inline bool sorts_before(const Param *a, const Param *b) {
  int c = compare_bytes(a->text, a->name_length, b->text, b->name_length);
  if (c != 0) return c < 0;
  if (a->has_value != b->has_value) return b->has_value;
  c = compare_bytes(a->text + a->name_length + 1, a->length - a->name_length - 1,
                    b->text + b->name_length + 1, b->length - b->name_length - 1);
  return c < 0;
}

}  // namespace

void sort_params(const Param *items, size_t count, const Param **order) {
  const size_t n = count;
  for (size_t i = 0; i < n; ++i) order[i] = &items[i];
  // A request has a dozen parameters: insertion sort does them in fewer
  // steps than std::sort's set-up; large forms go to std::sort.
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      const Param *p = order[i];
      size_t j = i;
      for (; j > 0 && sorts_before(p, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = p;
    }
    return;
  }
  std::sort(order, order + n, sorts_before);
}

// ---------------------------------------------------------------------------
// Base string
// ---------------------------------------------------------------------------

namespace {

// Writes bytes to out, percent-encoded when escaped.
struct UriWriter {
  char *out;
  bool escaped;
  void put(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (!escaped || kUnreserved.value[b]) *out++ = c;
    else out = escape_byte(out, b);
  }
  void put_text(std::string_view text) {
    for (char c : text) put(c);
  }
};

}  // namespace

char *write_base_string_uri(char *out, std::string_view base, bool escaped) {
  UriWriter w{out, escaped};
  // The query and the fragment are not part of it (RFC 5849, 3.4.1.2).
  const std::string_view whole = base.substr(0, base.find_first_of("?#"));
  const size_t scheme_end = whole.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    // No absolute URL: nothing to normalize, the text is signed as it is.
    w.put_text(whole);
    return w.out;
  }
  const std::string_view scheme = whole.substr(0, scheme_end);
  const std::string_view rest = whole.substr(scheme_end + 3);
  const size_t authority_end = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path = rest.substr(authority_end);

  // RFC 3986, 3.2: userinfo "@" host [":" port]; the host may be an IPv6
  // literal in brackets, whose colons are no port.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  const size_t bracket = !authority.empty() && authority[0] == '[' ? authority.find(']') : 0;
  const size_t colon =
      bracket == std::string_view::npos ? std::string_view::npos : authority.find(':', bracket);
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const bool http = equals_ignoring_case(scheme, "http");
  const bool https = equals_ignoring_case(scheme, "https");
  if ((http && port == "80") || (https && port == "443")) port = {};

  for (char c : scheme) w.put(ascii_lower(c));
  w.put_text("://");
  for (char c : host) w.put(ascii_lower(c));
  if (!port.empty()) {
    w.put(':');
    w.put_text(port);
  }
  if (path.empty()) w.put('/');
  // The path as it is sent: a space goes out as "%20".
  for (char c : path) {
    if (c == ' ') w.put_text("%20");
    else w.put(c);
  }
  return w.out;
}

char *signature_base_string(const char *http_method, std::string_view base,
                            const Param *const *order, size_t count, size_t *length) {
  if (http_method == nullptr) http_method = "GET";
  const size_t method_length = std::strlen(http_method);
  size_t bound = 3 * method_length + 3 * (3 * base.size() + 4) + 2;
  for (size_t i = 0; i < count; ++i) bound += 3 * order[i]->length + 3;
  char *text = static_cast<char *>(xmalloc(bound + 1));
  char *out = text;
  // RFC 5849, 3.4.1.1: the method in upper case, ASCII only, so that the
  // result does not depend on the process locale.
  for (size_t i = 0; i < method_length; ++i) {
    const unsigned char c = static_cast<unsigned char>(ascii_upper(http_method[i]));
    if (kUnreserved.value[c]) *out++ = static_cast<char>(c);
    else out = escape_byte(out, c);
  }
  *out++ = '&';
  out = write_base_string_uri(out, base, true);
  *out++ = '&';
  // The normalised parameters, encoded once more: of their bytes only '%'
  // and '=' are not unreserved, and the '&' between them is "%26".
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      std::memcpy(out, "%26", 3);
      out += 3;
    }
    out = url_escape_to(out, order[i]->text, order[i]->length);
  }
  *out = '\0';
  *length = static_cast<size_t>(out - text);
  return text;
}

// ---------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------

namespace {

// RFC 5849, 3.4.2 and 3.4.4: encoded secrets joined by '&'. For the RSA
// methods (3.4.3) the consumer secret is the PEM private key and goes in
// unencoded, the token secret after it.
char *signing_key(const Signer &signer, size_t *length) {
  const char *cs = signer.consumer_secret != nullptr ? signer.consumer_secret : "";
  const char *ts = signer.token_secret != nullptr ? signer.token_secret : "";
  const size_t cs_length = std::strlen(cs), ts_length = std::strlen(ts);
  char *key = static_cast<char *>(xmalloc(3 * (cs_length + ts_length) + 2));
  char *out = key;
  if (sign_method_is_rsa(signer.method)) {
    std::memcpy(out, cs, cs_length);
    std::memcpy(out + cs_length, ts, ts_length);
    out += cs_length + ts_length;
  } else {
    out = url_escape_to(out, cs, cs_length);
    *out++ = '&';
    out = url_escape_to(out, ts, ts_length);
  }
  *out = '\0';
  *length = static_cast<size_t>(out - key);
  return key;
}

// Values that are no method are named "PLAINTEXT", as they always were;
// the signing functions refuse them before they get here.
const char *method_name(int method) {
  const char *name = sign_method_name(method);
  return name != nullptr ? name : "PLAINTEXT";
}

}  // namespace

char *make_signature(const Signer &signer, const char *base_string, size_t length, bool *failed) {
  *failed = false;
  size_t key_length = 0;
  SecretText key(signing_key(signer, &key_length));
  if (sign_method_is_hmac(signer.method)) {
    // The digest goes straight into its Base64 text; should libcrypto fail
    // to make an HMAC, the signature is empty and the request is refused.
    unsigned char digest[EVP_MAX_MD_SIZE];
    const size_t digest_length =
        hmac_digest(signer.method, key.get(), key_length, base_string, length, digest);
    char *signature = static_cast<char *>(xmalloc(4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1));
    encode_base64_to(signature, digest, digest_length);
    OPENSSL_cleanse(digest, sizeof digest);
    if (digest_length == 0) *failed = true;
    return signature;
  }
  if (sign_method_is_rsa(signer.method)) {
    RsaKeyFailure failure = kRsaKeyOk;
    char *signature = rsa_sign_base64(signer.method, base_string, length, key.get(), &failure);
    if (signature != nullptr) return signature;
    *failed = true;
    return xstrdup(rsa_failure_text(signer.method, failure));
  }
  // PLAINTEXT: the signature is the signing key itself.
  return key.release();
}

void add_protocol_params(ParamList *list, const Signer &signer, ProtocolValues *values) {
  // The caller's nonce, timestamp and version win, so that a request can be
  // signed reproducibly. Only a parameter with a value counts as present.
  bool add_nonce = true, add_timestamp = true, add_version = true;
  for (size_t i = 0; i < list->count; ++i) {
    const Param &p = list->items[i];
    if (!p.has_value || p.name.size() < 11 || p.name[0] != 'o') continue;
    if (param_name_is(p, "oauth_nonce")) add_nonce = false;
    else if (param_name_is(p, "oauth_timestamp")) add_timestamp = false;
    else if (param_name_is(p, "oauth_version")) add_version = false;
  }
  auto add = [list](std::string_view name, std::string_view value) {
    Param *p = param_list_add(list);
    p->name = name;
    p->value = value;
    p->has_value = true;
    p->origin = kOriginProtocol;
  };
  if (add_nonce) add("oauth_nonce", std::string_view(values->nonce, nonce_fill(values->nonce)));
  if (add_timestamp) {
    const auto end = std::to_chars(values->timestamp, values->timestamp + sizeof values->timestamp,
                                   static_cast<long long>(std::time(nullptr)))
                         .ptr;
    add("oauth_timestamp",
        std::string_view(values->timestamp, static_cast<size_t>(end - values->timestamp)));
  }
  if (signer.token != nullptr) add("oauth_token", signer.token);
  // A missing consumer key is sent as the empty one, which no service
  // accepts; the request fails there instead of crashing here.
  add("oauth_consumer_key", signer.consumer_key != nullptr ? signer.consumer_key : "");
  values->method_name = method_name(signer.method);
  add("oauth_signature_method", values->method_name);
  if (add_version) add("oauth_version", "1.0");
}

// ---------------------------------------------------------------------------
// Writing the signed request
// ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kSignatureName = "oauth_signature=";

// Room for render_base() of a base element.
size_t render_base_bound(std::string_view element) { return 3 * element.size() + 2; }

}  // namespace

char *render_base(char *out, std::string_view element, bool *is_url) {
  *is_url = element.find(":/") != std::string_view::npos;
  if (*is_url) {
    // The base URL goes out as it is but for its spaces, which no URL may
    // hold, and the '?' that opens the query.
    for (char c : element) {
      if (c == ' ') {
        std::memcpy(out, "%20", 3);
        out += 3;
      } else {
        *out++ = c;
      }
    }
    *out++ = '?';
    return out;
  }
  // No URL (an array without base URL): rendered as any parameter.
  Param p{};
  cut_token(element, &p);
  p.coding = kCodingPlain;
  return normalise_param(out, &p, false);
}

namespace {

// The parameters of order that keep(param) selects, joined by '&', with an
// '&' before the first when *separate; returns the end.
template <typename Keep>
char *write_joined(char *out, const Param *const *order, size_t count, bool *separate, Keep keep) {
  for (size_t i = 0; i < count; ++i) {
    const Param *p = order[i];
    if (!keep(*p)) continue;
    if (*separate) *out++ = '&';
    *separate = true;
    std::memcpy(out, p->text, p->length);
    out += p->length;
  }
  return out;
}

size_t joined_bound(const Param *const *order, size_t count) {
  size_t bound = 0;
  for (size_t i = 0; i < count; ++i) bound += order[i]->length + 1;
  return bound;
}

char *write_signature_param(char *out, bool separate, const char *signature) {
  if (separate) *out++ = '&';
  std::memcpy(out, kSignatureName.data(), kSignatureName.size());
  out += kSignatureName.size();
  return url_escape_to(out, signature, std::strlen(signature));
}

// GET: the whole signed URL. POST: the parameters and the signature as the
// body through post_out, and a copy of the base element as the result.
char *signed_result(std::string_view base, const Param *const *order, size_t count,
                    const char *signature, char **post_out) {
  const size_t bound = (post_out == nullptr ? render_base_bound(base) : 0) +
                       joined_bound(order, count) + kSignatureName.size() + 1 +
                       3 * std::strlen(signature) + 1;
  char *text = static_cast<char *>(xmalloc(bound));
  char *out = text;
  bool separate = false;
  if (post_out == nullptr) {
    bool is_url = false;
    out = render_base(out, base, &is_url);
    separate = !is_url;
  }
  out = write_joined(out, order, count, &separate, [](const Param &) { return true; });
  out = write_signature_param(out, separate, signature);
  *out = '\0';
  if (post_out == nullptr) return text;
  *post_out = text;
  char *copy = static_cast<char *>(xmalloc(base.size() + 1));
  std::memcpy(copy, base.data(), base.size());
  copy[base.size()] = '\0';
  return copy;
}

// A small block on the stack for a typical request, the heap beyond it.
template <typename T, size_t N>
struct LocalBlock {
  T local[N];
  T *items;
  explicit LocalBlock(size_t n)
      : items(n <= N ? local : static_cast<T *>(xmalloc(n * sizeof(T)))) {}
  ~LocalBlock() {
    if (items != local) std::free(items);
  }
  LocalBlock(const LocalBlock &) = delete;
  LocalBlock &operator=(const LocalBlock &) = delete;
};

// The stages every signature shares, from the normalised parameters on:
// sort, base string, signature. order has room for list->count entries.
// Returns the signature (wiped and freed by the caller).
char *sign_sorted(const ParamList *list, const Param **order, const char *http_method,
                  std::string_view base, const Signer &signer, bool *failed) {
  sort_params(list->items, list->count, order);
  size_t length = 0;
  const SecretText base_string(
      signature_base_string(http_method, base, order, list->count, &length));
  return make_signature(signer, base_string.get(), length, failed);
}

}  // namespace

// ---------------------------------------------------------------------------
// The URL and array functions
// ---------------------------------------------------------------------------

char *sign_url_text(const char *url, char **post_out, const char *http_method,
                    const Signer &signer) {
  // In a query '#' starts the fragment; a POST body keeps it as data. '+'
  // is a space in both (RFC 5849, 3.4.1.3.1), and a byte 0x01 is itself.
  const bool get_mode = post_out == nullptr;
  RequestParts parts;
  if (!split_request(url, get_mode, &parts)) return nullptr;
  LocalBlock<char, 512> base(parts.base.size() + 2);
  bool holds_nul = false;
  const size_t base_length =
      make_base_element(base.items, parts.base, false, true, true, &holds_nul);
  const std::string_view base_element(base.items, base_length);

  ParamList list;
  param_list_start(&list);
  std::string_view token;
  while (next_token(&parts, &token)) {
    Param *p = param_list_add(&list);
    cut_token(token, p);
    p->coding = kCodingForm;
  }
  ProtocolValues values;
  add_protocol_params(&list, signer, &values);
  char *block = nullptr;
  char *result = nullptr;
  // A value cut at a "%00" would be signed and sent as another value.
  if (normalise_all(&list, false, &block)) {
    LocalBlock<const Param *, 64> order(list.count);
    if (http_method == nullptr) http_method = get_mode ? "GET" : "POST";
    bool failed = false;
    const SecretText signature(
        sign_sorted(&list, order.items, http_method, base_element, signer, &failed));
    result = signed_result(base_element, order.items, list.count, signature.get(), post_out);
  }
  std::free(block);
  param_list_release(&list);
  return result;
}

namespace {

// The parameters of an array: elements 1.. as "name=value" texts, read up
// to the first '='.
void array_params(int count, char **params, ParamList *list) {
  for (int i = 1; i < count; ++i) {
    Param *p = param_list_add(list);
    cut_token(params[i], p);
    p->origin = kOriginArray;
    p->index = i;
  }
}

char *element_text(const Param &p) {
  const size_t length = p.name.size() + 1 + p.value.size();
  char *text = static_cast<char *>(xmalloc(length + 1));
  std::memcpy(text, p.name.data(), p.name.size());
  text[p.name.size()] = '=';
  std::memcpy(text + p.name.size() + 1, p.value.data(), p.value.size());
  text[length] = '\0';
  return text;
}

}  // namespace

void add_protocol_elements(int *param_count, char ***params, const Signer &signer) {
  ParamList list;
  param_list_start(&list);
  // Element 0 is searched too, as it always was.
  for (int i = 0; i < *param_count; ++i) {
    Param *p = param_list_add(&list);
    cut_token((*params)[i], p);
  }
  const size_t before = list.count;
  ProtocolValues values;
  add_protocol_params(&list, signer, &values);
  for (size_t i = before; i < list.count; ++i) {
    char *text = element_text(list.items[i]);
    oauth_add_param_to_array(param_count, params, text);
    std::free(text);
  }
  param_list_release(&list);
}

char *sign_array(int *param_count, char ***params, char **post_out, bool write_result,
                 const char *http_method, const Signer &signer) {
  add_protocol_elements(param_count, params, signer);
  char **elements = *params;
  const int count = *param_count;
  ParamList list;
  param_list_start(&list);
  array_params(count, elements, &list);
  char *block = nullptr;
  normalise_all(&list, false, &block);  // plain texts hold no NUL byte
  LocalBlock<const Param *, 64> order(list.count);
  if (http_method == nullptr) http_method = post_out != nullptr ? "POST" : "GET";
  bool failed = false;
  const SecretText signature(
      sign_sorted(&list, order.items, http_method, elements[0], signer, &failed));
  // Elements 1.. in the order of the signature; the texts of the list point
  // into them and stay where they are.
  {
    LocalBlock<char *, 64> sorted(list.count);
    for (size_t i = 0; i < list.count; ++i) sorted.items[i] = elements[order.items[i]->index];
    std::memcpy(elements + 1, sorted.items, list.count * sizeof(char *));
  }
  char *result = nullptr;
  if (write_result)
    result = signed_result(elements[0], order.items, list.count, signature.get(), post_out);
  // Appended after sorting, so the signature always stands last.
  const size_t sig_length = std::strlen(signature.get());
  char *element = static_cast<char *>(xmalloc(kSignatureName.size() + sig_length + 1));
  std::memcpy(element, kSignatureName.data(), kSignatureName.size());
  std::memcpy(element + kSignatureName.size(), signature.get(), sig_length + 1);
  oauth_add_param_to_array(param_count, params, element);
  wipe_and_free(element);
  std::free(block);
  param_list_release(&list);
  return result;
}

// ---------------------------------------------------------------------------
// One-call signing: oauth_sign_header() and the library's senders
// ---------------------------------------------------------------------------

namespace {

// The parameters the call sets itself; the request's own copies would
// stand twice.
bool is_set_by_call(const Param &p, bool with_token) {
  if (p.name.empty() || (p.name[0] != 'o' && p.name[0] != '%')) return false;
  return param_name_is(p, "oauth_consumer_key") ||
         (with_token && param_name_is(p, "oauth_token")) ||
         param_name_is(p, "oauth_signature_method") || param_name_is(p, "oauth_body_hash") ||
         param_name_is(p, "oauth_signature");
}

// Whether a normalised parameter is a protocol parameter: "oauth_" is
// unreserved, so the encoded name begins with it when the name does.
bool is_protocol(const Param &p) {
  return p.name_length >= 6 && std::memcmp(p.text, "oauth_", 6) == 0;
}

void add_form_params(ParamList *list, const char *text, size_t length, Origin origin,
                     bool with_token) {
  RequestParts parts{{}, text, text + length, nullptr, true, false};
  std::string_view token;
  while (next_token(&parts, &token)) {
    Param p{};
    cut_token(token, &p);
    p.coding = kCodingForm;
    p.origin = origin;
    p.index = -1;
    if (is_set_by_call(p, with_token)) continue;
    *param_list_add(list) = p;
  }
}

// 'OAuth realm="REALM", ' and every protocol parameter as name="value",
// joined by ", ", the signature last (RFC 5849, 3.5.1).
char *header_value(const char *realm, const Param *const *order, size_t count,
                   const char *signature) {
  const size_t realm_length = realm != nullptr ? std::strlen(realm) : 0;
  size_t bound = 6 + realm_length + 10 + kSignatureName.size() + 3 * std::strlen(signature) + 4;
  for (size_t i = 0; i < count; ++i) bound += order[i]->length + 4;
  char *text = static_cast<char *>(xmalloc(bound + 1));
  char *out = text;
  std::memcpy(out, "OAuth ", 6);
  out += 6;
  if (realm != nullptr) {
    std::memcpy(out, "realm=\"", 7);
    std::memcpy(out + 7, realm, realm_length);
    std::memcpy(out + 7 + realm_length, "\", ", 3);
    out += realm_length + 10;
  }
  for (size_t i = 0; i < count; ++i) {
    const Param *p = order[i];
    if (!is_protocol(*p)) continue;
    std::memcpy(out, p->text, p->name_length + 1);
    out += p->name_length + 1;
    *out++ = '"';
    const size_t value_length = p->length - p->name_length - 1;
    std::memcpy(out, p->text + p->name_length + 1, value_length);
    out += value_length;
    std::memcpy(out, "\", ", 3);
    out += 3;
  }
  std::memcpy(out, kSignatureName.data(), kSignatureName.size());
  out += kSignatureName.size();
  *out++ = '"';
  out = url_escape_to(out, signature, std::strlen(signature));
  *out++ = '"';
  *out = '\0';
  return text;
}

}  // namespace

void signed_request_release(SignedRequest *request) {
  wipe_and_free(request->header);
  wipe_and_free(request->url);
  wipe_and_free(request->body);
  *request = SignedRequest{nullptr, nullptr, nullptr};
}

bool sign_request(const char *http_method, const char *url, const char *form_body,
                  size_t form_length, const char *extra, Placement placement, const char *realm,
                  const Signer &signer, unsigned outputs, SignedRequest *out) {
  *out = SignedRequest{nullptr, nullptr, nullptr};
  if (url == nullptr || !is_sign_method(signer.method)) return false;
  if (form_body != nullptr && std::memchr(form_body, '\0', form_length) != nullptr) return false;
  RequestParts parts;
  if (!split_request(url, true, &parts) || !parts.is_url || parts.base.data() != url) return false;
  const bool with_token = signer.token != nullptr;

  ParamList list;
  param_list_start(&list);
  add_form_params(&list, parts.next, static_cast<size_t>(parts.end - parts.next), kOriginQuery,
                  with_token);
  if (form_body != nullptr) add_form_params(&list, form_body, form_length, kOriginBody, with_token);
  if (extra != nullptr) {
    Param *p = param_list_add(&list);
    cut_token(extra, p);
    p->origin = kOriginProtocol;
  }
  ProtocolValues values;
  add_protocol_params(&list, signer, &values);
  char *block = nullptr;
  bool ok = normalise_all(&list, false, &block);
  if (ok) {
    LocalBlock<const Param *, 64> order(list.count);
    if (http_method == nullptr) http_method = form_body != nullptr ? "POST" : "GET";
    bool failed = false;
    const SecretText signature(
        sign_sorted(&list, order.items, http_method, parts.base, signer, &failed));
    ok = !failed && signature.get()[0] != '\0';
    const Param *const *sorted = order.items;
    const size_t count = list.count;
    const char *sig = signature.get();
    if (ok && placement == kPlaceAuthorization && (outputs & kWantHeader) != 0)
      out->header = header_value(realm, sorted, count, sig);
    if (ok && (outputs & kWantUrl) != 0) {
      LocalBlock<char, 512> base(parts.base.size() + 2);
      bool holds_nul = false;
      const size_t base_length =
          make_base_element(base.items, parts.base, false, true, true, &holds_nul);
      const std::string_view element(base.items, base_length);
      const bool query = placement == kPlaceQuery;
      char *text = static_cast<char *>(
          xmalloc(3 * base_length + 2 + joined_bound(sorted, count) + kSignatureName.size() + 2 +
                  (query ? 3 * std::strlen(sig) : 0)));
      bool is_url = false;
      char *at = render_base(text, element, &is_url);
      bool separate = false;
      at = write_joined(at, sorted, count, &separate, [query](const Param &p) {
        return is_protocol(p) ? query : p.origin == kOriginQuery;
      });
      if (query) at = write_signature_param(at, separate, sig);
      else if (!separate) --at;  // no query left: no '?'
      *at = '\0';
      out->url = text;
    }
    if (ok && (outputs & kWantBody) != 0 && (form_body != nullptr || placement == kPlaceBody)) {
      const bool body = placement == kPlaceBody;
      char *text = static_cast<char *>(xmalloc(joined_bound(sorted, count) +
                                               kSignatureName.size() + 2 +
                                               (body ? 3 * std::strlen(sig) : 0)));
      bool separate = false;
      char *at = write_joined(text, sorted, count, &separate, [body](const Param &p) {
        return is_protocol(p) ? body : p.origin == kOriginBody;
      });
      if (body) at = write_signature_param(at, separate, sig);
      *at = '\0';
      out->body = text;
    }
  }
  std::free(block);
  param_list_release(&list);
  if (!ok) signed_request_release(out);
  return ok;
}
