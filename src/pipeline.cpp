// SPDX-License-Identifier: MIT
// The signing pipeline: every signing and verifying function of the library
// runs its stages, and no other code splits a request, normalises a
// parameter, builds a base string URI or serialises a signed request.
//
// Sections, in file order (the stages of RFC 5849, 3.4.1 in their order):
//   Parameter lists     param_list_add
//   Splitting           split_request, next_token, cut_token, make_base_element
//   Normalising         encode_span, normalise_param, normalise_into, sort_key
//   Sorting             sort_params
//   Base string         write_base_string_uri, signature_base_string
//   Signing             signing_key, make_signature, add_protocol_params
//   Writing             render_base, write_joined, signed_result
//   URL and array       sign_url_text, sign_array, add_protocol_elements
//   One-call signing    sign_request (oauth_sign_header and oauth_send)
//
// Main path of a signed request (oauth_sign_url2 -> sign_url_text):
//   split_request -> next_token/cut_token (spans of the caller's text)
//   -> add_protocol_params -> normalise_into (each parameter decoded and
//   encoded once) -> sort_params -> signature_base_string -> make_signature
//   -> signed_result (the signed request from the same normalised texts).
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
  *param = Param{{}, {}, kCodingPlain, kOriginQuery, false, -1, nullptr, 0, 0, 0};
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

namespace {

// The bytes decoding may change: '%', '+' and 0x01.
constexpr ByteTable make_split_special_table() {
  ByteTable table{};
  table.value[static_cast<unsigned char>('%')] = 1;
  table.value[static_cast<unsigned char>('+')] = 1;
  table.value[0x01] = 1;
  return table;
}

constexpr ByteTable kSplitSpecial = make_split_special_table();

}  // namespace

size_t decode_split_span(char *out, std::string_view span, bool plus_is_space, bool keep_soh,
                         bool *holds_nul) {
  const char *p = span.data();
  const char *end = p + span.size();
  // Most names and values hold nothing to decode: copied in one piece up
  // to the first byte that may change.
  size_t n = 0;
  while (n < span.size() && !kSplitSpecial.value[static_cast<unsigned char>(p[n])]) ++n;
  std::memcpy(out, p, n);
  p += n;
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
  } else if (keep_soh && (is_url || !plus_is_space)) {
    // Nothing to replace (the URL functions' case): copied whole.
    std::memcpy(out, token.data(), token.size());
    length = token.size();
    out[length] = '\0';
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

// Whether the 8 bytes at p are all marked in table. Eight lookups and one
// test: a run of plain bytes (most of a request) then costs a quarter of
// the steps of a byte-by-byte copy.
inline bool all_marked8(const unsigned char *p, const ByteTable &table) {
  return (table.value[p[0]] & table.value[p[1]] & table.value[p[2]] & table.value[p[3]] &
          table.value[p[4]] & table.value[p[5]] & table.value[p[6]] & table.value[p[7]]) != 0;
}

// The percent-encoded form (RFC 5849, 3.6) of the bytes a span stands for,
// decoded as its coding says, in one pass. Null for a byte that is or
// decodes to NUL, and, when strict, for a '%' without two hex digits.
char *encode_span(char *__restrict out, std::string_view span, Coding coding, bool strict) {
  const char *p = span.data();
  const char *end = p + span.size();
  const bool form = coding == kCodingForm;
  // After a chunk that holds an escape, its bytes go one by one: text dense
  // with escapes (UTF-8) is not tested eight bytes at a time in vain.
  const char *next_chunk = p;
  while (p < end) {
    if (p >= next_chunk && end - p >= 8) {
      if (all_marked8(reinterpret_cast<const unsigned char *>(p), kUnreserved)) {
        std::memcpy(out, p, 8);
        out += 8;
        p += 8;
        continue;
      }
      next_chunk = p + 8;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (kUnreserved.value[c]) {
      *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    if (c == '%' && coding != kCodingPlain) {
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

namespace {

// The order of RFC 5849, 3.4.1.3.2 is that of the normalised texts read
// byte by byte with their one '=' (the encoded name and value hold none)
// as the lowest byte: a name then sorts before every longer name it
// begins, and for equal names the values decide. The first eight bytes so
// read, big-endian, decide most comparisons in one step.
uint64_t sort_key(const Param &param) {
  uint64_t key = 0;
  if (param.length >= 8) {
    unsigned char bytes[8];
    std::memcpy(bytes, param.text, 8);
    for (unsigned char b : bytes) key = key << 8 | b;  // one load and a byte swap
  } else {
    for (size_t i = 0; i < 8; ++i)
      key = key << 8 | (i < param.length ? static_cast<unsigned char>(param.text[i]) : 0u);
  }
  if (param.name_length < 8) key &= ~(uint64_t{0xFF} << (56 - 8 * param.name_length));
  return key;
}

}  // namespace

size_t normalised_bound(const Param &param) {
  return 3 * (param.name.size() + param.value.size()) + 2;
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
  param->key = sort_key(*param);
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
    *out++ = '\0';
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

// By encoded name, then encoded value, as bytes; for equal names a bare
// name first (RFC 5849, 3.4.1.3.2). Past the sort keys the texts are read
// with the '=' between name and value as the lowest byte.
inline bool sorts_before(const Param *a, const Param *b) {
  if (a->key != b->key) return a->key < b->key;
  const size_t la = a->length, lb = b->length;
  for (size_t i = 8;; ++i) {
    if (i >= la || i >= lb) {
      if (la != lb) return la < lb;
      return a->has_value < b->has_value;
    }
    const unsigned ca = i == a->name_length ? 0 : static_cast<unsigned char>(a->text[i]);
    const unsigned cb = i == b->name_length ? 0 : static_cast<unsigned char>(b->text[i]);
    if (ca != cb) return ca < cb;
  }
}

}  // namespace

// From this many parameters the keys are sorted apart from the records.
constexpr size_t kCompactSortFrom = 2048;

void sort_params(const Param *items, size_t count, const Param **order) {
  const size_t n = count;
  for (size_t i = 0; i < n; ++i) order[i] = &items[i];
  // A request has a few dozen parameters at most: insertion sort on the
  // keys does them in fewer steps than std::sort (W2's 26 in a fifth of
  // the instructions); large forms go to std::sort.
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      const Param *p = order[i];
      size_t j = i;
      for (; j > 0 && sorts_before(p, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = p;
    }
    return;
  }
  if (n < kCompactSortFrom) {
    std::sort(order, order + n, sorts_before);
    return;
  }
  // Many parameters: their records no longer fit the caches, so the keys
  // are sorted in a compact array of their own, and a record is read only
  // where two keys are equal (a 100,000-parameter request: 14% faster
  // than std::sort over the records, bench scaling/oauth_sign_url2).
  struct Keyed {
    uint64_t key;
    const Param *param;
  };
  auto *keyed = static_cast<Keyed *>(xmalloc(n * sizeof(Keyed)));
  for (size_t i = 0; i < n; ++i) keyed[i] = Keyed{items[i].key, &items[i]};
  std::sort(keyed, keyed + n, [](const Keyed &a, const Keyed &b) {
    return a.key != b.key ? a.key < b.key : sorts_before(a.param, b.param);
  });
  for (size_t i = 0; i < n; ++i) order[i] = keyed[i].param;
  std::free(keyed);
}

// ---------------------------------------------------------------------------
// Base string
// ---------------------------------------------------------------------------

namespace {

// The bytes of a part of the base string URI, percent-encoded when
// kEscaped, lower-cased when kLower, and as the path is sent: a space as
// "%20".
template <bool kEscaped, bool kLower>
char *put_part(char *out, const char *p, const char *end) {
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (kLower && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (kUnreserved.value[c] || (!kEscaped && c != ' ')) {
      *out++ = static_cast<char>(c);
    } else if (c == ' ') {
      const std::string_view space = kEscaped ? "%2520" : "%20";
      std::memcpy(out, space.data(), space.size());
      out += space.size();
    } else {
      out = escape_byte(out, c);
    }
  }
  return out;
}

template <bool kEscaped>
char *write_uri(char *out, std::string_view base) {
  // The query and the fragment are not part of it (RFC 5849, 3.4.1.2).
  // Short texts: plain walks, where find_first_of() would search the set
  // once per byte.
  const char *start = base.data();
  const char *end = start;
  while (end < start + base.size() && *end != '?' && *end != '#') ++end;
  const char *scheme_end = start;
  while (scheme_end + 2 < end &&
         !(scheme_end[0] == ':' && scheme_end[1] == '/' && scheme_end[2] == '/'))
    ++scheme_end;
  if (scheme_end + 2 >= end || scheme_end == start) {
    // No absolute URL: nothing to normalize, the text is signed as it is.
    if (!kEscaped) {
      std::memcpy(out, start, static_cast<size_t>(end - start));
      return out + (end - start);
    }
    return url_escape_to(out, start, static_cast<size_t>(end - start));
  }
  const char *authority = scheme_end + 3;
  const char *path = authority;
  while (path < end && *path != '/') ++path;

  // RFC 3986, 3.2: userinfo "@" host [":" port]; the host may be an IPv6
  // literal in brackets, whose colons are no port.
  const char *host = authority;
  for (const char *p = authority; p < path; ++p)
    if (*p == '@') host = p + 1;
  const char *search = host;
  if (host < path && *host == '[')
    while (search < path && *search != ']') ++search;
  const char *host_end = search;
  while (host_end < path && *host_end != ':') ++host_end;
  std::string_view port;
  if (host_end < path) port = std::string_view(host_end + 1, static_cast<size_t>(path - host_end - 1));
  const std::string_view scheme(start, static_cast<size_t>(scheme_end - start));
  if ((port == "80" && equals_ignoring_case(scheme, "http")) ||
      (port == "443" && equals_ignoring_case(scheme, "https")))
    port = {};

  out = put_part<kEscaped, true>(out, start, scheme_end);
  const std::string_view separator = kEscaped ? "%3A%2F%2F" : "://";
  std::memcpy(out, separator.data(), separator.size());
  out += separator.size();
  out = put_part<kEscaped, true>(out, host, host_end);
  if (!port.empty()) {
    const std::string_view colon = kEscaped ? "%3A" : ":";
    std::memcpy(out, colon.data(), colon.size());
    out += colon.size();
    out = put_part<kEscaped, false>(out, port.data(), port.data() + port.size());
  }
  if (path == end) {
    const std::string_view slash = kEscaped ? "%2F" : "/";
    std::memcpy(out, slash.data(), slash.size());
    out += slash.size();
  }
  return put_part<kEscaped, false>(out, path, end);
}

}  // namespace

char *write_base_string_uri(char *out, std::string_view base, bool escaped) {
  return escaped ? write_uri<true>(out, base) : write_uri<false>(out, base);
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
    const char *normalised = order[i]->text;
    for (size_t j = 0, n = order[i]->length; j < n; ++j) {
      const char c = normalised[j];
      if (c == '%') {
        // A normalised '%' always has its two hex digits after it: the
        // five bytes of the escape's escape go out at once.
        out[0] = '%';
        out[1] = '2';
        out[2] = '5';
        out[3] = normalised[j + 1];
        out[4] = normalised[j + 2];
        out += 5;
        j += 2;
      } else if (c == '=') {
        std::memcpy(out, "%3D", 3);
        out += 3;
      } else {
        *out++ = c;
      }
    }
  }
  *out = '\0';
  *length = static_cast<size_t>(out - text);
  return text;
}

// ---------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------

namespace {

}  // namespace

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

namespace {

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
    for (std::string_view left = element;;) {
      const size_t space = left.find(' ');
      const std::string_view run = left.substr(0, space);
      std::memcpy(out, run.data(), run.size());
      out += run.size();
      if (space == std::string_view::npos) break;
      std::memcpy(out, "%20", 3);
      out += 3;
      left.remove_prefix(space + 1);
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


// The stages every signature shares, from the normalised parameters on:
// sort, base string, signature. order has room for list->count entries.
// Returns the signature (wiped and freed by the caller).
char *sign_sorted(const ParamList *list, const Param **order, const char *http_method,
                  std::string_view base, const Signer &signer, bool *failed) {
  sort_params(list->items, list->count, order);
  // PLAINTEXT (RFC 5849, 3.4.4) signs with the key alone: no base string.
  if (signer.method == METHOD_PLAINTEXT) return make_signature(signer, "", 0, failed);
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
  char *result = nullptr;
  LocalBlock<char, 2048> block(normalised_total_bound(list) + 1);
  // A value cut at a "%00" would be signed and sent as another value.
  if (normalise_into(&list, false, block.items)) {
    LocalBlock<const Param *, 64> order(list.count);
    if (http_method == nullptr) http_method = get_mode ? "GET" : "POST";
    bool failed = false;
    const SecretText signature(
        sign_sorted(&list, order.items, http_method, base_element, signer, &failed));
    result = signed_result(base_element, order.items, list.count, signature.get(), post_out);
  }
  param_list_release(&list);
  return result;
}

namespace {

// The parameters of an array: elements first.. as "name=value" texts, read
// up to the first '='.
void array_params(int count, char **params, ParamList *list, int first) {
  for (int i = first; i < count; ++i) {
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
  for (size_t i = before; i < list.count; ++i)
    append_owned_element(param_count, params, element_text(list.items[i]));
  param_list_release(&list);
}

char *sign_array(int *param_count, char ***params, char **post_out, bool write_result,
                 const char *http_method, const Signer &signer) {
  // The protocol parameters the array lacks (element 0 searched too, as it
  // always was) join the list and the array alike.
  ParamList list;
  param_list_start(&list);
  array_params(*param_count, *params, &list, 0);
  ProtocolValues values;
  const size_t before = list.count;
  add_protocol_params(&list, signer, &values);
  for (size_t i = before; i < list.count; ++i) {
    list.items[i].index = *param_count;
    append_owned_element(param_count, params, element_text(list.items[i]));
  }
  // Element 0, the base URL, is no parameter.
  if (list.count > 0) {
    std::memmove(static_cast<void *>(list.items), list.items + 1,
                 (list.count - 1) * sizeof(Param));
    --list.count;
  }
  char **elements = *params;
  LocalBlock<char, 2048> block(normalised_total_bound(list) + 1);
  normalise_into(&list, false, block.items);  // plain texts hold no NUL byte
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
  append_owned_element(param_count, params, element);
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
  LocalBlock<char, 2048> block(normalised_total_bound(list) + 1);
  bool ok = normalise_into(&list, false, block.items);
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
  param_list_release(&list);
  if (!ok) signed_request_release(out);
  return ok;
}
