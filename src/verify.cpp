// SPDX-License-Identifier: MIT
// Verifying an incoming OAuth 1.0 request in one call: the Authorization
// header parser, parameter collection from header, query and form body,
// the checks in the order of OAuthVerdict's promise, and the verdict texts.
//
// Main path: oauth_verify_request -> collect_request (header, query, body)
// -> check_request (one place, presence, method, callbacks, timestamp)
// -> request_base_string (the signing pipeline's own stages) -> signature
// and body hash -> nonce.
#include "verify.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "arena.h"
#include "byte_table.h"
#include "hash.h"
#include "oauth.h"
#include "text.h"
#include "xmalloc.h"

namespace {

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The bytes decoding may change or refuse: '%', '+' and NUL.
constexpr ByteTable make_special_table() {
  ByteTable table{};
  table.value[static_cast<unsigned char>('%')] = 1;
  table.value[static_cast<unsigned char>('+')] = 1;
  table.value[0] = 1;
  return table;
}

constexpr ByteTable kSpecial = make_special_table();

// Percent-decodes text into out (room for text.size() bytes) and returns
// the bytes written, or -1 for a '%' without two hex digits or a NUL, which
// no parameter text can hold. '+' becomes a space when asked. Runs of plain
// bytes are copied whole: most of a request is such runs.
long decode_into(char *out, std::string_view text, bool plus_is_space) {
  const char *p = text.data();
  const size_t length = text.size();
  size_t n = 0, i = 0;
  while (i < length) {
    size_t run = i;
    while (run < length && !kSpecial.value[static_cast<unsigned char>(p[run])]) ++run;
    std::memcpy(out + n, p + i, run - i);
    n += run - i;
    i = run;
    if (i == length) break;
    char c = p[i];
    if (c == '%') {
      if (i + 2 >= length) return -1;
      const unsigned high = kHexValue.value[static_cast<unsigned char>(p[i + 1])];
      const unsigned low = kHexValue.value[static_cast<unsigned char>(p[i + 2])];
      if (high == 0xFF || low == 0xFF || (high | low) == 0) return -1;
      c = static_cast<char>(high << 4 | low);
      i += 3;
    } else if (c == '+') {
      c = plus_is_space ? ' ' : '+';
      ++i;
    } else {
      return -1;
    }
    out[n++] = c;
  }
  return static_cast<long>(n);
}

// A block from the call's arena, or from the heap when there is none (the
// collectors as the tests call them).
char *new_block(Arena *arena, size_t size) {
  return static_cast<char *>(arena != nullptr ? arena_alloc(arena, size) : xmalloc(size));
}

// Appends text, which the array takes over. The block grows by doubling
// from eight slots, so the arrays these functions build are never copied
// once per element.
void append_owned(Arena *arena, int *param_count, char ***params, char *text) {
  const size_t count = static_cast<size_t>(*param_count);
  if (*params == nullptr || (count >= 8 && (count & (count - 1)) == 0)) {
    const size_t slots = count < 8 ? 8 : 2 * count;
    if (arena == nullptr) {
      *params = static_cast<char **>(xrealloc(*params, slots * sizeof(char *)));
    } else {
      char **grown = reinterpret_cast<char **>(new_block(arena, slots * sizeof(char *)));
      if (count > 0) std::memcpy(grown, *params, count * sizeof(char *));
      *params = grown;
    }
  }
  (*params)[count] = text;
  *param_count = static_cast<int>(count + 1);
}

// Appends the element "name=value" (or the bare name when has_value is
// false), both decoded. False for bad percent-encoding.
bool append_decoded(Arena *arena, std::string_view name, std::string_view value, bool has_value,
                    bool plus_is_space, int *param_count, char ***params) {
  char *element = new_block(arena, name.size() + value.size() + 2);
  long name_length = decode_into(element, name, plus_is_space);
  long value_length = -1;
  if (name_length >= 0) {
    if (!has_value) {
      value_length = 0;
      element[name_length] = '\0';
    } else {
      element[name_length] = '=';
      value_length = decode_into(element + name_length + 1, value, plus_is_space);
      if (value_length >= 0) element[name_length + 1 + value_length] = '\0';
    }
  }
  if (name_length < 0 || value_length < 0) {
    if (arena == nullptr) std::free(element);
    return false;
  }
  append_owned(arena, param_count, params, element);
  return true;
}

// ---------------------------------------------------------------------------
// Collecting parameters
// ---------------------------------------------------------------------------

int collect_form(Arena *arena, const char *text, size_t length, int *param_count, char ***params) {
  std::string_view rest(text != nullptr ? text : "", text != nullptr ? length : 0);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view token = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (token.empty()) continue;
    const size_t equals = token.find('=');
    const bool has_value = equals != std::string_view::npos;
    std::string_view name = token.substr(0, equals);
    std::string_view value = has_value ? token.substr(equals + 1) : std::string_view();
    if (!append_decoded(arena, name, value, has_value, true, param_count, params))
      return OAUTH_MALFORMED;
  }
  return 0;
}

int collect_header(Arena *arena, const char *authorization, int *param_count, char ***params) {
  if (authorization == nullptr) return 0;
  std::string_view rest(authorization);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  size_t scheme_end = 0;
  while (scheme_end < rest.size() && !is_blank(rest[scheme_end])) ++scheme_end;
  // Another scheme (Basic, Bearer) is not ours to judge: it holds no OAuth
  // parameters, so the request is judged by its query and body.
  if (!equals_ignoring_case(rest.substr(0, scheme_end), "oauth")) return 0;
  rest.remove_prefix(scheme_end);

  // RFC 5849, 3.5.1: name="value" pairs separated by ',' with optional
  // blanks; an empty list element is tolerated as HTTP lists allow it.
  for (;;) {
    while (!rest.empty() && (is_blank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) return 0;
    size_t name_end = 0;
    while (name_end < rest.size() && rest[name_end] != '=' && rest[name_end] != ',' &&
           rest[name_end] != '"' && !is_blank(rest[name_end]))
      ++name_end;
    std::string_view name = rest.substr(0, name_end);
    rest.remove_prefix(name_end);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (name.empty() || rest.empty() || rest.front() != '=') return OAUTH_MALFORMED;
    rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '"') return OAUTH_MALFORMED;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return OAUTH_MALFORMED;
    std::string_view value = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ',') return OAUTH_MALFORMED;
    // The realm names the protection space and is never signed.
    if (equals_ignoring_case(name, "realm")) continue;
    if (!append_decoded(arena, name, value, true, false, param_count, params))
      return OAUTH_MALFORMED;
  }
}

}  // namespace

int collect_form_parameters(const char *text, size_t length, int *param_count, char ***params) {
  return collect_form(nullptr, text, length, param_count, params);
}

int collect_header_parameters(const char *authorization, int *param_count, char ***params) {
  return collect_header(nullptr, authorization, param_count, params);
}

namespace {

// ---------------------------------------------------------------------------
// The protocol parameters of a request
// ---------------------------------------------------------------------------

constexpr std::string_view kOAuthPrefix = "oauth_";

// What check_request needs of the protocol parameters: each value points
// into its element, and is null when the parameter is absent.
struct Protocol {
  const char *consumer_key;
  const char *token;
  const char *signature_method;
  const char *signature;
  const char *nonce;
  const char *timestamp;
  const char *version;
  const char *body_hash;
  int signature_index;  // element of oauth_signature, 0 when absent
};

// strncmp, not memcmp: an element may be shorter than the prefix.
bool is_protocol(const char *element) {
  return element[0] == 'o' && std::strncmp(element, kOAuthPrefix.data(), kOAuthPrefix.size()) == 0;
}

// One oauth_ element: its name and where its value starts.
struct ProtocolElement {
  std::string_view name;
  const char *value;
  int index;
};

// RFC 5849, 3.5: every oauth_ parameter stands in one place, and once.
// places_end[p] is the end of place p's elements in the array.
int find_protocol(int param_count, char **params, const int places_end[3], Protocol *protocol) {
  *protocol = Protocol{};
  int count = 0;
  unsigned places = 0;
  for (int i = 1; i < param_count; ++i) {
    if (!is_protocol(params[i])) continue;
    ++count;
    places |= 1u << (i < places_end[kPlaceHeader]  ? kPlaceHeader
                     : i < places_end[kPlaceQuery] ? kPlaceQuery
                                                   : kPlaceBody);
  }
  if ((places & (places - 1)) != 0) return OAUTH_MALFORMED;
  if (count == 0) return 0;

  // A real request has a dozen at most; more get a block of their own.
  ProtocolElement local[16];
  ProtocolElement *found =
      count <= 16 ? local
                  : static_cast<ProtocolElement *>(xmalloc(count * sizeof(ProtocolElement)));
  int n = 0;
  for (int i = 1; i < param_count; ++i) {
    const char *element = params[i];
    if (!is_protocol(element)) continue;
    const char *equals = std::strchr(element, '=');
    const size_t name_length =
        equals != nullptr ? static_cast<size_t>(equals - element) : std::strlen(element);
    found[n++] = ProtocolElement{std::string_view(element, name_length),
                                 element + name_length + (equals != nullptr ? 1 : 0), i};
  }
  std::sort(found, found + n,
            [](const ProtocolElement &x, const ProtocolElement &y) { return x.name < y.name; });
  bool repeated = false;
  for (int i = 1; i < n; ++i) repeated |= found[i].name == found[i - 1].name;

  struct Slot {
    std::string_view name;
    const char **value;
  };
  const Slot slots[] = {
      {"oauth_body_hash", &protocol->body_hash},
      {"oauth_consumer_key", &protocol->consumer_key},
      {"oauth_nonce", &protocol->nonce},
      {"oauth_signature", &protocol->signature},
      {"oauth_signature_method", &protocol->signature_method},
      {"oauth_timestamp", &protocol->timestamp},
      {"oauth_token", &protocol->token},
      {"oauth_version", &protocol->version},
  };
  for (int i = 0; i < n && !repeated; ++i) {
    for (const Slot &slot : slots) {
      if (slot.name != found[i].name) continue;
      *slot.value = found[i].value;
      if (slot.value == &protocol->signature) protocol->signature_index = found[i].index;
    }
  }
  if (found != local) std::free(found);
  return repeated ? OAUTH_MALFORMED : 0;
}

// A timestamp is a positive whole number of seconds (RFC 5849, 3.3).
bool parse_timestamp(const char *text, long long *seconds) {
  if (*text == '\0') return false;
  long long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    if (value > (LLONG_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *seconds = value;
  return true;
}

// |now - timestamp| <= max_skew, without overflow for any pair of values.
bool within_window(long long now, long long timestamp, long long max_skew) {
  if (max_skew < 0) return false;
  const unsigned long long distance =
      now >= timestamp
          ? static_cast<unsigned long long>(now) - static_cast<unsigned long long>(timestamp)
          : static_cast<unsigned long long>(timestamp) - static_cast<unsigned long long>(now);
  return distance <= static_cast<unsigned long long>(max_skew);
}

bool is_form(const char *content_type) {
  if (content_type == nullptr) return false;
  std::string_view type(content_type);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && is_blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && is_blank(type.back())) type.remove_suffix(1);
  return equals_ignoring_case(type, "application/x-www-form-urlencoded");
}

// ---------------------------------------------------------------------------
// Signature and body hash
// ---------------------------------------------------------------------------

bool equal_texts(const char *a, const char *b) { return oauth_time_independent_equals(a, b) == 1; }

// HMAC methods and PLAINTEXT: the signing key as the signing side makes
// it; RSA methods: the certificate or public key. oauth_verify() compares
// in constant time and reads the Base64 of an RSA signature strictly, so an
// altered signature never passes for the original.
bool signature_matches(int method, const char *base_string, const char *signature,
                       const char *consumer_secret, const char *token_secret) {
  if (sign_method_is_rsa(method))
    return oauth_verify(method, base_string, signature, consumer_secret) == 1;
  SecretText key(oauth_catenc(2, consumer_secret, token_secret));
  return oauth_verify(method, base_string, signature, key.get()) == 1;
}

// The draft "OAuth Request Body Hash": the Base64 digest of the exact body,
// with the method's digest. python3-oauthlib and others hash every body with
// SHA-1 whatever the method, so for the SHA-2 methods a value of 20 bytes
// (28 Base64 characters) is taken as SHA-1. PLAINTEXT has no digest of its
// own: SHA-1.
bool body_hash_matches(int method, const char *body, size_t body_len, const char *expected) {
  static constexpr std::string_view prefix = "oauth_body_hash=";
  if (body == nullptr) body = "";
  const bool sha1 = method == METHOD_PLAINTEXT || std::strlen(expected) == 28;
  HeapText element(sha1 ? oauth_body_hash_data(body_len, body)
                        : oauth_body_hash_data2(body_len, body, method));
  return element != nullptr && equal_texts(element.get() + prefix.size(), expected);
}

// ---------------------------------------------------------------------------
// The checks, in the order that leaks the least
// ---------------------------------------------------------------------------

struct Request {
  const char *http_method;
  bool form;
  const char *body;
  size_t body_len;
};

int check_signature(const OAuthVerifier *verifier, const Request &request, int method,
                    const Protocol &protocol, int param_count, char **params,
                    const char *consumer_secret, const char *token_secret, long long timestamp) {
  SecretText base_string(request_base_string(request.http_method, param_count, params));
  bool good = signature_matches(method, base_string.get(), protocol.signature, consumer_secret,
                                token_secret);
  if (protocol.body_hash != nullptr && !request.form)
    good &= body_hash_matches(method, request.body, request.body_len, protocol.body_hash);
  if (!good) return OAUTH_BAD_SIGNATURE;
  // Only now: a forged request must never burn a genuine nonce.
  if (verifier->nonce_is_new != nullptr && protocol.nonce != nullptr) {
    const int fresh = verifier->nonce_is_new(verifier->context, protocol.consumer_key,
                                             protocol.token, protocol.nonce, timestamp);
    // A store that cannot answer fails closed, and apart from a replay.
    if (fresh < 0) return OAUTH_UNAVAILABLE;
    if (fresh == 0) return OAUTH_REPLAYED_NONCE;
  }
  return OAUTH_VERIFIED;
}

int check_request(const OAuthVerifier *verifier, const Request &request, int *param_count,
                  char ***params, const int places_end[3]) {
  Protocol protocol;
  int verdict = find_protocol(*param_count, *params, places_end, &protocol);
  if (verdict != 0) return verdict;
  long long timestamp = 0;
  if ((protocol.version != nullptr && std::strcmp(protocol.version, "1.0") != 0) ||
      (protocol.timestamp != nullptr && !parse_timestamp(protocol.timestamp, &timestamp)))
    return OAUTH_MALFORMED;
  if (protocol.consumer_key == nullptr || protocol.signature_method == nullptr ||
      protocol.signature == nullptr)
    return OAUTH_MISSING_PARAMETER;
  // RFC 5849, 3.1: PLAINTEXT may leave out nonce and timestamp.
  const bool plaintext = std::strcmp(protocol.signature_method, "PLAINTEXT") == 0;
  if (!plaintext && (protocol.nonce == nullptr || protocol.timestamp == nullptr))
    return OAUTH_MISSING_PARAMETER;

  const int method = sign_method_from_name(protocol.signature_method);
  const unsigned accepted =
      verifier->accepted != 0 ? verifier->accepted : ~(1u << METHOD_PLAINTEXT);
  if (method < 0 || (accepted & (1u << method)) == 0) return OAUTH_UNSUPPORTED_METHOD;

  SecretText consumer_secret(
      verifier->consumer_secret(verifier->context, protocol.consumer_key, method));
  if (consumer_secret == nullptr) return OAUTH_UNKNOWN_CONSUMER;
  SecretText token_secret;
  if (protocol.token != nullptr) {
    token_secret.reset(
        verifier->token_secret(verifier->context, protocol.consumer_key, protocol.token));
    if (token_secret == nullptr) return OAUTH_UNKNOWN_TOKEN;
  }

  if (protocol.timestamp != nullptr) {
    const long long now =
        verifier->now != 0 ? verifier->now : static_cast<long long>(std::time(nullptr));
    const long long max_skew = verifier->max_skew != 0 ? verifier->max_skew : 600;
    if (!within_window(now, timestamp, max_skew)) return OAUTH_STALE_TIMESTAMP;
  }

  // The received signature is never signed along with the rest: it moves
  // to the end of the array, out of the part that is signed.
  char **array = *params;
  const int last = *param_count - 1;
  char *signature_element = array[protocol.signature_index];
  array[protocol.signature_index] = array[last];
  array[last] = signature_element;
  return check_signature(verifier, request, method, protocol, last, array, consumer_secret.get(),
                         token_secret.get(), timestamp);
}

// Element 0: scheme, authority and path of url, which must be absolute.
// False for a URL without "scheme://".
bool append_base_url(Arena *arena, const char *url, size_t *query_start, size_t *query_end,
                     int *param_count, char ***params) {
  std::string_view text(url);
  const size_t fragment = text.find('#');
  text = text.substr(0, fragment);
  const size_t question = text.find('?');
  std::string_view base = text.substr(0, question);
  const size_t scheme_end = base.find("://");
  if (scheme_end == 0 || scheme_end == std::string_view::npos) return false;
  *query_start = question == std::string_view::npos ? text.size() : question + 1;
  *query_end = text.size();
  char *element = new_block(arena, base.size() + 1);
  std::memcpy(element, base.data(), base.size());
  element[base.size()] = '\0';
  append_owned(arena, param_count, params, element);
  return true;
}

int collect_and_check(Arena *arena, const OAuthVerifier *verifier, const Request &request,
                      const char *url, const char *authorization, int *param_count,
                      char ***params) {
  size_t query_start = 0, query_end = 0;
  if (!append_base_url(arena, url, &query_start, &query_end, param_count, params))
    return OAUTH_MALFORMED;
  int places_end[3];
  int verdict = collect_header(arena, authorization, param_count, params);
  places_end[kPlaceHeader] = *param_count;
  if (verdict == 0)
    verdict = collect_form(arena, url + query_start, query_end - query_start, param_count, params);
  places_end[kPlaceQuery] = *param_count;
  if (verdict == 0 && request.form)
    verdict = collect_form(arena, request.body, request.body_len, param_count, params);
  places_end[kPlaceBody] = *param_count;
  if (verdict != 0) return verdict;
  return check_request(verifier, request, param_count, params, places_end);
}

constexpr std::string_view kVerdictTexts[] = {
    "verified",         "malformed request", "missing parameter", "unsupported signature method",
    "unknown consumer", "unknown token",     "stale timestamp",   "replayed nonce",
    "bad signature",    "replay check unavailable",
};

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------

int oauth_verify_request(const OAuthVerifier *verifier, const char *http_method, const char *url,
                         const char *authorization, const char *content_type, const char *body,
                         size_t body_len) {
  if (verifier == nullptr || http_method == nullptr || url == nullptr ||
      verifier->consumer_secret == nullptr || verifier->token_secret == nullptr ||
      (body == nullptr && body_len > 0))
    return OAUTH_MALFORMED;
  const Request request{http_method, is_form(content_type), body, body_len};
  // The parameter array never leaves the call: it lives in one arena,
  // released (and wiped, a PLAINTEXT signature being the secrets
  // themselves) at the end.
  Arena arena;
  arena_start(&arena, 2 * (std::strlen(url) + (authorization ? std::strlen(authorization) : 0) +
                           (request.form ? body_len : 0)) +
                          512);
  int param_count = 0;
  char **params = nullptr;
  const int verdict =
      collect_and_check(&arena, verifier, request, url, authorization, &param_count, &params);
  arena_release(&arena);
  return verdict;
}

const char *oauth_verdict_text(int verdict) {
  if (verdict < 0 || static_cast<size_t>(verdict) >= sizeof kVerdictTexts / sizeof kVerdictTexts[0])
    return "unknown verdict";
  return kVerdictTexts[verdict].data();
}
