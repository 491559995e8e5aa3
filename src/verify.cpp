// SPDX-License-Identifier: MIT
// Verifying an incoming OAuth 1.0 request in one call: the Authorization
// header parser, parameter collection from header, query and form body,
// the checks in the order of OAuthVerdict's promise, and the verdict texts.
//
// Main path: oauth_verify_request -> collect_and_check (the pipeline's
// split; header, query and body as spans, normalised once) -> check_request
// (one place, presence, method, callbacks, timestamp) -> the base string by
// the pipeline's own stages -> signature and body hash -> nonce.
#include "verify.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "arena.h"
#include "byte_table.h"
#include "hash.h"
#include "oauth.h"
#include "pipeline.h"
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

// ---------------------------------------------------------------------------
// Collecting parameters
// ---------------------------------------------------------------------------

// The fields of a query or a form body, spans of the request's text ('+' a
// space, RFC 5849, 3.4.1.3.1). A received oauth_signature is kept: it is
// checked, not signed.
void collect_form(const char *text, size_t length, Origin origin, ParamList *list) {
  if (text == nullptr) return;
  RequestParts parts{{}, text, text + length, nullptr, false, false};
  std::string_view token;
  while (next_token(&parts, &token)) {
    Param *p = param_list_add(list);
    cut_token(token, p);
    p->coding = kCodingForm;
    p->origin = origin;
  }
}

// RFC 5849, 3.5.1: name="value" pairs separated by ',' with optional
// blanks, both percent-encoded ('+' a plus); an empty list element is
// tolerated as HTTP lists allow it. Returns 0 or OAUTH_MALFORMED.
int collect_header(const char *authorization, ParamList *list) {
  if (authorization == nullptr) return 0;
  std::string_view rest(authorization);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  size_t scheme_end = 0;
  while (scheme_end < rest.size() && !is_blank(rest[scheme_end])) ++scheme_end;
  // Another scheme (Basic, Bearer) is not ours to judge: it holds no OAuth
  // parameters, so the request is judged by its query and body.
  if (!equals_ignoring_case(rest.substr(0, scheme_end), "oauth")) return 0;
  rest.remove_prefix(scheme_end);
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
    Param *p = param_list_add(list);
    p->name = name;
    p->value = value;
    p->has_value = true;
    p->coding = kCodingPercent;
    p->origin = kOriginHeader;
  }
}

// The collected parameters as decoded "name=value" texts (a bare name as it
// stands), appended to a heap array: what the tests look at. Bad
// percent-encoding and a decoded NUL byte give OAUTH_MALFORMED.
int as_elements(ParamList *list, int *param_count, char ***params) {
  char *block = nullptr;
  const bool ok = normalise_all(list, true, &block);
  std::free(block);
  for (size_t i = 0; ok && i < list->count; ++i) {
    const Param &p = list->items[i];
    char *element = static_cast<char *>(xmalloc(p.name.size() + p.value.size() + 2));
    Param name_only = p;
    name_only.value = p.name;
    size_t n = decode_param_value(name_only, element);
    if (p.has_value) {
      element[n++] = '=';
      decode_param_value(p, element + n);
    }
    oauth_add_param_to_array(param_count, params, element);
    std::free(element);
  }
  return ok ? 0 : OAUTH_MALFORMED;
}

}  // namespace

int collect_form_parameters(const char *text, size_t length, int *param_count, char ***params) {
  ParamList list;
  param_list_start(&list);
  collect_form(text, length, kOriginBody, &list);
  const int verdict = as_elements(&list, param_count, params);
  param_list_release(&list);
  return verdict;
}

int collect_header_parameters(const char *authorization, int *param_count, char ***params) {
  ParamList list;
  param_list_start(&list);
  int verdict = collect_header(authorization, &list);
  if (verdict == 0) verdict = as_elements(&list, param_count, params);
  param_list_release(&list);
  return verdict;
}

namespace {

// ---------------------------------------------------------------------------
// The protocol parameters of a request
// ---------------------------------------------------------------------------

constexpr std::string_view kOAuthPrefix = "oauth_";

// What check_request needs of the protocol parameters: each value a
// decoded text in the call's arena, null when the parameter is absent.
struct Protocol {
  const char *consumer_key;
  const char *token;
  const char *signature_method;
  const char *signature;
  const char *nonce;
  const char *timestamp;
  const char *version;
  const char *body_hash;
  size_t signature_index;  // the parameter of oauth_signature
};

// Normalised, a protocol parameter's encoded name begins with "oauth_"
// exactly when its name does ("oauth_" is unreserved).
bool is_protocol(const Param &p) {
  return p.name_length >= kOAuthPrefix.size() &&
         std::memcmp(p.text, kOAuthPrefix.data(), kOAuthPrefix.size()) == 0;
}

std::string_view encoded_name(const Param &p) { return std::string_view(p.text, p.name_length); }

// RFC 5849, 3.5: every oauth_ parameter stands in one place, and once.
int find_protocol(Arena *arena, const ParamList &list, Protocol *protocol) {
  *protocol = Protocol{};
  unsigned places = 0;
  size_t count = 0;
  for (size_t i = 0; i < list.count; ++i) {
    if (!is_protocol(list.items[i])) continue;
    ++count;
    places |= 1u << list.items[i].origin;
  }
  if ((places & (places - 1)) != 0) return OAUTH_MALFORMED;
  if (count == 0) return 0;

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
  // Each protocol parameter once: a known name fills its slot, a second
  // one finds it full; other oauth_ names (oauth_callback, ...) are held
  // against each other, of which a request has one or two.
  const Param *other_local[8];
  const Param **others = count <= 8 ? other_local
                                    : static_cast<const Param **>(xmalloc(count * sizeof(Param *)));
  size_t other_count = 0;
  bool repeated = false;
  for (size_t i = 0; i < list.count && !repeated; ++i) {
    const Param &p = list.items[i];
    if (!is_protocol(p)) continue;
    const std::string_view name = encoded_name(p);
    const Slot *slot = nullptr;
    for (const Slot &s : slots)
      if (s.name == name) slot = &s;
    if (slot == nullptr) {
      for (size_t j = 0; j < other_count; ++j) repeated |= encoded_name(*others[j]) == name;
      others[other_count++] = &p;
      continue;
    }
    if (*slot->value != nullptr) {
      repeated = true;
      break;
    }
    // A value of unreserved bytes is its own decoded form, and stands
    // NUL-terminated in the normalised block; any other is decoded.
    const char *normalised = p.text + p.name_length + 1;
    const size_t normalised_length = p.length - p.name_length - 1;
    if (std::memchr(normalised, '%', normalised_length) == nullptr) {
      *slot->value = normalised;
    } else {
      char *value = static_cast<char *>(arena_alloc(arena, p.value.size() + 1));
      decode_param_value(p, value);
      *slot->value = value;
    }
    if (slot->value == &protocol->signature) protocol->signature_index = i;
  }
  if (others != other_local) std::free(others);
  if (repeated) *protocol = Protocol{};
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

// The base URL names the scheme in any case.
bool is_https(std::string_view url) {
  static constexpr std::string_view kHttps = "https://";
  return url.size() >= kHttps.size() && equals_ignoring_case(url.substr(0, kHttps.size()), kHttps);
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

// A text that holds a PEM block (RFC 7468): its encapsulation boundary
// anywhere, as a PEM reader finds it after any text in front.
bool is_pem_text(const char *text) { return std::strstr(text, "-----BEGIN ") != nullptr; }

// HMAC methods and PLAINTEXT: the signing key as the signing side makes
// it; RSA methods: the certificate or public key. oauth_verify() compares
// in constant time and reads the Base64 of an RSA signature strictly, so an
// altered signature never passes for the original.
bool signature_matches(int method, const char *base_string, const char *signature,
                       const char *consumer_secret, const char *token_secret) {
  if (sign_method_is_rsa(method))
    return oauth_verify(method, base_string, signature, consumer_secret) == 1;
  // A certificate or public key is public: as an HMAC or PLAINTEXT secret
  // it would let anyone who holds it sign (a callback that ignores the
  // method it is given hands out the same text for every method).
  if (is_pem_text(consumer_secret)) return false;
  size_t length = 0;
  SecretText key(signing_key(Signer{method, nullptr, consumer_secret, nullptr, token_secret},
                             &length));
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
  std::string_view base;  // the base URL, a span of the request's URL
};

// The signature base string over every parameter but the received
// signature, by the pipeline's own stages.
char *received_base_string(Arena *arena, const Request &request, const ParamList &list,
                           size_t signed_count) {
  auto **order = static_cast<const Param **>(arena_alloc(arena, (signed_count + 1) * sizeof(Param *)));
  sort_params(list.items, signed_count, order);
  size_t length = 0;
  return signature_base_string(request.http_method, request.base, order, signed_count, &length);
}

int check_signature(Arena *arena, const OAuthVerifier *verifier, const Request &request,
                    int method, const Protocol &protocol, const ParamList &list,
                    size_t signed_count, const char *consumer_secret, const char *token_secret,
                    long long timestamp) {
  SecretText base_string(received_base_string(arena, request, list, signed_count));
  bool good = signature_matches(method, base_string.get(), protocol.signature, consumer_secret,
                                token_secret);
  if (protocol.body_hash != nullptr)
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

int check_request(Arena *arena, const OAuthVerifier *verifier, const Request &request,
                  ParamList *list) {
  Protocol protocol;
  int verdict = find_protocol(arena, *list, &protocol);
  if (verdict != 0) return verdict;
  // The body hash covers bodies that are not forms: on a form, whose fields
  // are signed instead, it could only stand for a body that was replaced.
  if (protocol.body_hash != nullptr && request.form) return OAUTH_MALFORMED;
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
  // RFC 5849, 3.4.4: PLAINTEXT puts the secrets on the wire, so only over TLS.
  if (method == METHOD_PLAINTEXT && !is_https(request.base)) return OAUTH_UNSUPPORTED_METHOD;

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
  // to the end of the list, out of the part that is signed.
  const size_t last = list->count - 1;
  std::swap(list->items[protocol.signature_index], list->items[last]);
  return check_signature(arena, verifier, request, method, protocol, *list, last,
                         consumer_secret.get(), token_secret.get(), timestamp);
}

// The base URL of the request (scheme, authority and path, which must be
// absolute: "scheme://"), then the parameters of header, query and form
// body, normalised once; then the checks.
int collect_and_check(Arena *arena, const OAuthVerifier *verifier, Request *request,
                      const char *url, const char *authorization, ParamList *list) {
  RequestParts parts;
  if (!split_request(url, true, &parts) || !parts.is_url || parts.base.data() != url)
    return OAUTH_MALFORMED;
  request->base = parts.base;
  int verdict = collect_header(authorization, list);
  if (verdict != 0) return verdict;
  collect_form(parts.next, static_cast<size_t>(parts.end - parts.next), kOriginQuery, list);
  if (request->form) collect_form(request->body, request->body_len, kOriginBody, list);
  // Strict: bad percent-encoding or a NUL byte is no request of a signer.
  // The normalised texts are the request as sent, but for a PLAINTEXT
  // signature, which is the secrets: only that is wiped.
  LocalBlock<char, 2048> block(normalised_total_bound(*list) + 1);
  verdict = OAUTH_MALFORMED;
  if (normalise_into(list, true, block.items)) verdict = check_request(arena, verifier, *request, list);
  for (size_t i = 0; i < list->count; ++i) {
    const Param &p = list->items[i];
    if (p.text != nullptr && encoded_name(p) == "oauth_signature")
      OPENSSL_cleanse(const_cast<char *>(p.text), p.length);
  }
  return verdict;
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
  Request request{http_method, is_form(content_type), body, body_len, {}};
  // What the call makes never leaves it: the decoded protocol values and the
  // normalised parameters live in one arena, released (and wiped, a
  // PLAINTEXT signature being the secrets themselves) at the end.
  // A typical request fits the buffer on the stack.
  alignas(std::max_align_t) char local[4096];
  Arena arena;
  arena_start_local(&arena, local, sizeof local,
                    3 * (std::strlen(url) + (authorization ? std::strlen(authorization) : 0) +
                         (request.form ? body_len : 0)) +
                        512);
  ParamList list;
  param_list_start(&list);
  const int verdict = collect_and_check(&arena, verifier, &request, url, authorization, &list);
  param_list_release(&list);
  arena_release(&arena);
  return verdict;
}

const char *oauth_verdict_text(int verdict) {
  if (verdict < 0 || static_cast<size_t>(verdict) >= sizeof kVerdictTexts / sizeof kVerdictTexts[0])
    return "unknown verdict";
  return kVerdictTexts[verdict].data();
}
