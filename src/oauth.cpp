// SPDX-License-Identifier: MIT
// The main unit: the codecs (percent-encoding, Base64), parameter arrays,
// the exported splitters and serializer, the protocol parameters and the
// exported signing functions, PLAINTEXT, body-hash encoding and the
// constant-time comparison. Splitting, normalising, sorting, the base
// string and the signed request are the pipeline's (pipeline.cpp); the
// functions here read and write arrays on its stages. Signatures themselves
// are made in the hash unit.
//
// Sections, in file order:
//   Percent-encoding        oauth_url_escape, url_escape_to
//   Base64                  oauth_encode_base64, oauth_decode_base64
//   Parameter arrays        append_owned, oauth_cmpstringp, oauth_free_array
//   Splitting               split_parameters behind both exported splitters
//   Serializing             serialize_into behind oauth_serialize_url_sep
//   Protocol parameters     oauth_gen_nonce, oauth_add_protocol
//   Signing                 oauth_sign_url2, oauth_sign_array2 (the pipeline's cores)
//   PLAINTEXT, body hash    oauth_sign_plaintext, oauth_body_hash_encode
//   Constant-time compare   oauth_time_independent_equals_n
//
// The main path of a signed request:
//   oauth_sign_url2 -> sign_url_text (pipeline.cpp)
// The codec sections call nothing below them.
#include "oauth.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "byte_table.h"
#include "handles.h"
#include "hash.h"
#include "nonce.h"
#include "pipeline.h"
#include "text.h"
#include "xmalloc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string_view>

// ---------------------------------------------------------------------------
// Percent-encoding
// ---------------------------------------------------------------------------

namespace {

constexpr ByteTable kUnreserved = make_unreserved_table();
constexpr char kHexUpper[] = "0123456789ABCDEF";

char *new_empty_text() {
  char *text = static_cast<char *>(xmalloc(1));
  text[0] = '\0';
  return text;
}

// Decodes "%XY" at text[0..2] into *byte when both digits are hexadecimal.
// text is NUL-terminated, so text[2] is read only after text[1] proved to
// be a digit and thus not the end.
bool decode_percent(const char *text, unsigned char *byte) {
  unsigned char high = kHexValue.value[static_cast<unsigned char>(text[1])];
  if (high == 0xFF) return false;
  unsigned char low = kHexValue.value[static_cast<unsigned char>(text[2])];
  if (low == 0xFF) return false;
  *byte = static_cast<unsigned char>(high << 4 | low);
  return true;
}

inline char *escape_byte(char *out, unsigned char c) {
  out[0] = '%';
  out[1] = kHexUpper[c >> 4];
  out[2] = kHexUpper[c & 0x0F];
  return out + 3;
}

}  // namespace

// Both run over every byte of every name, value and base string a request
// is signed with, more than once: one table lookup per byte. (Sixteen bytes
// at a time with SSE2 measured no faster on a signed request.)
size_t url_escaped_length(const char *text, size_t length) {
  size_t escaped = length;
  for (size_t i = 0; i < length; ++i)
    escaped += kUnreserved.value[static_cast<unsigned char>(text[i])] ? 0 : 2;
  return escaped;
}

char *url_escape_to(char *out, const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kUnreserved.value[c]) *out++ = static_cast<char>(c);
    else out = escape_byte(out, c);
  }
  return out;
}

char *oauth_url_escape(const char *text) {
  if (text == nullptr) return new_empty_text();
  size_t length = std::strlen(text);
  size_t escaped = url_escaped_length(text, length);
  char *result = static_cast<char *>(xmalloc(escaped + 1));
  if (escaped == length) std::memcpy(result, text, length);
  else url_escape_to(result, text, length);
  result[escaped] = '\0';
  return result;
}

char *oauth_url_unescape(const char *text, size_t *decoded_length) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  char *result = static_cast<char *>(xmalloc(length + 1));
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte;
    if (text[i] == '%' && decode_percent(text + i, &byte)) {
      result[out++] = static_cast<char>(byte);
      i += 2;
    } else {
      result[out++] = text[i];
    }
  }
  result[out] = '\0';
  if (decoded_length != nullptr) *decoded_length = out;
  return result;
}

char *oauth_catenc(int count, ...) {
  if (count <= 0) return new_empty_text();
  // Two walks over the arguments: the first sizes the result so that it is
  // allocated once, the second escapes straight into it.
  va_list args;
  va_start(args, count);
  va_list again;
  va_copy(again, args);
  size_t total = static_cast<size_t>(count) - 1;
  for (int i = 0; i < count; ++i) {
    const char *text = va_arg(args, const char *);
    if (text != nullptr) total += url_escaped_length(text, std::strlen(text));
  }
  va_end(args);
  char *result = static_cast<char *>(xmalloc(total + 1));
  char *out = result;
  for (int i = 0; i < count; ++i) {
    const char *text = va_arg(again, const char *);
    if (i > 0) *out++ = '&';
    if (text != nullptr) out = url_escape_to(out, text, std::strlen(text));
  }
  va_end(again);
  *out = '\0';
  return result;
}

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

namespace {

// RFC 4648, 4.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr ByteTable make_base64_value_table() {
  ByteTable table{};
  for (unsigned c = 0; c < 256; ++c) table.value[c] = 63;
  for (unsigned v = 0; v < 64; ++v)
    table.value[static_cast<unsigned char>(kBase64Alphabet[v])] = static_cast<unsigned char>(v);
  return table;
}

constexpr ByteTable make_base64_member_table() {
  ByteTable table{};
  for (unsigned v = 0; v < 64; ++v) table.value[static_cast<unsigned char>(kBase64Alphabet[v])] = 1;
  table.value[static_cast<unsigned char>('=')] = 1;
  return table;
}

constexpr ByteTable kBase64Value = make_base64_value_table();
constexpr ByteTable kBase64Member = make_base64_member_table();

// Decodes one group of up to four alphabet characters. Only the characters
// before the first '=' carry data, and k of them carry k - 1 whole bytes:
// a short final group yields what it holds and no invented zero bytes.
size_t decode_base64_group(unsigned char *out, const unsigned char *group, size_t size) {
  size_t data = 0;
  while (data < size && group[data] != '=') ++data;
  if (data < 2) return 0;
  unsigned v0 = kBase64Value.value[group[0]];
  unsigned v1 = kBase64Value.value[group[1]];
  out[0] = static_cast<unsigned char>((v0 << 2 | v1 >> 4) & 0xFF);
  if (data == 2) return 1;
  unsigned v2 = kBase64Value.value[group[2]];
  out[1] = static_cast<unsigned char>((v1 << 4 | v2 >> 2) & 0xFF);
  if (data == 3) return 2;
  unsigned v3 = kBase64Value.value[group[3]];
  out[2] = static_cast<unsigned char>((v2 << 6 | v3) & 0xFF);
  return 3;
}

}  // namespace

char oauth_b64_encode(unsigned char value) { return kBase64Alphabet[value < 63 ? value : 63]; }

unsigned char oauth_b64_decode(char ch) {
  return kBase64Value.value[static_cast<unsigned char>(ch)];
}

int oauth_b64_is_base64(char ch) { return kBase64Member.value[static_cast<unsigned char>(ch)]; }

char *oauth_encode_base64(int size, const unsigned char *data) {
  if (data == nullptr) return nullptr;
  if (size < 0) return new_empty_text();
  // size_t throughout: a text measured by strlen() may exceed any int, and
  // 4 * n / 3 must not wrap for any size an int can hold.
  size_t length =
      size == 0 ? std::strlen(reinterpret_cast<const char *>(data)) : static_cast<size_t>(size);
  size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  char *result = static_cast<char *>(xmalloc(groups * 4 + 1));
  encode_base64_to(result, data, length);
  return result;
}

char *encode_base64_to(char *out, const unsigned char *data, size_t length) {
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    out[0] = kBase64Alphabet[b0 >> 2];
    out[1] = kBase64Alphabet[(b0 & 0x03) << 4 | b1 >> 4];
    out[2] = kBase64Alphabet[(b1 & 0x0F) << 2 | b2 >> 6];
    out[3] = kBase64Alphabet[b2 & 0x3F];
    out += 4;
  }
  if (i < length) {
    unsigned b0 = data[i];
    unsigned b1 = i + 1 < length ? data[i + 1] : 0;
    out[0] = kBase64Alphabet[b0 >> 2];
    out[1] = kBase64Alphabet[(b0 & 0x03) << 4 | b1 >> 4];
    out[2] = i + 1 < length ? kBase64Alphabet[(b1 & 0x0F) << 2] : '=';
    out[3] = '=';
    out += 4;
  }
  *out = '\0';
  return out;
}

namespace {

// The number of bytes oauth_decode_base64() writes for src, NUL not
// counted, without writing them.
size_t decoded_base64_size(const char *src) {
  size_t filled = 0, data = 0, written = 0;
  bool padded = false;
  for (const char *p = src; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!kBase64Member.value[c]) continue;
    if (c == '=') padded = true;
    if (!padded) ++data;
    if (++filled == 4) {
      written += data < 2 ? 0 : data - 1;
      filled = data = 0;
      padded = false;
    }
  }
  if (filled > 0) written += data < 2 ? 0 : data - 1;
  return written;
}

}  // namespace

int oauth_decode_base64(unsigned char *dest, const char *src) {
  if (src == nullptr || src[0] == '\0') return 0;
  // The count is an int: a text whose bytes it could not count is refused
  // before a byte is written. Only a text of more than 2^31 / 3 * 4
  // characters can get there, so shorter ones are not walked twice.
  const size_t length = std::strlen(src);
  if (length / 4 * 3 + 3 > static_cast<size_t>(INT_MAX) &&
      decoded_base64_size(src) > static_cast<size_t>(INT_MAX))
    return -1;
  // Characters outside the alphabet are skipped as they come, so the kept
  // characters never need a copy of their own.
  unsigned char group[4];
  size_t filled = 0;
  size_t written = 0;
  for (const char *p = src; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kBase64Member.value[c]) continue;
    group[filled++] = c;
    if (filled == 4) {
      written += decode_base64_group(dest + written, group, 4);
      filled = 0;
    }
  }
  if (filled > 0) written += decode_base64_group(dest + written, group, filled);
  dest[written] = '\0';
  return static_cast<int>(written);
}

// ---------------------------------------------------------------------------
// Parameter arrays
// ---------------------------------------------------------------------------

namespace {

// Whether block (from the system allocator, or null) already has room for
// slots pointers. Where the allocator can tell the usable size, appends grow
// the block geometrically instead of copying it once per element.
bool block_has_room(char **block, size_t slots) {
#if defined(__GLIBC__)
  return block != nullptr && malloc_usable_size(block) >= slots * sizeof(char *);
#else
  (void)block;
  (void)slots;
  return false;
#endif
}

size_t grown_slot_count(size_t needed) {
#if defined(__GLIBC__)
  return needed < 8 ? 8 : needed + needed / 2;
#else
  return needed;
#endif
}

// Sort rank of one plain byte by its percent-encoded form: every escaped
// byte starts with '%' (0x25), below every unreserved byte, and two escapes
// compare as their upper-case hex digits do, that is as the byte values.
inline int encoded_rank(unsigned char c) { return kUnreserved.value[c] ? 256 + c : c; }

// Appends text, which the array takes over, as the last element.
void append_owned(int *param_count, char ***params, char *text) {
  size_t count = static_cast<size_t>(*param_count);
  if (!block_has_room(*params, count + 1))
    *params = static_cast<char **>(xrealloc(*params, grown_slot_count(count + 1) * sizeof(char *)));
  (*params)[count] = text;
  *param_count = static_cast<int>(count + 1);
}

}  // namespace

void append_owned_element(int *param_count, char ***params, char *text) {
  append_owned(param_count, params, text);
}

void oauth_add_param_to_array(int *param_count, char ***params, const char *param_text) {
  // A negative count would place the new element before the block; a null
  // pointer has nowhere to go. Either leaves the array as it is.
  if (param_count == nullptr || params == nullptr || param_text == nullptr || *param_count < 0)
    return;
  append_owned(param_count, params, xstrdup(param_text));
}

int oauth_param_exists(char *const *elements, int element_count, const char *param_name) {
  if (elements == nullptr || param_name == nullptr) return 0;
  size_t length = std::strlen(param_name);
  for (int i = 0; i < element_count; ++i) {
    const char *element = elements[i];
    if (element != nullptr && std::strncmp(element, param_name, length) == 0 &&
        element[length] == '=')
      return 1;
  }
  return 0;
}

int oauth_cmpstringp(const void *elem_a, const void *elem_b) {
  // The order of strcmp() over the percent-encoded names, then values,
  // computed on the plain bytes: equal plain bytes encode equally, and at
  // the first difference encoded_rank() decides as the encoded bytes would.
  const unsigned char *a =
      reinterpret_cast<const unsigned char *>(*static_cast<char *const *>(elem_a));
  const unsigned char *b =
      reinterpret_cast<const unsigned char *>(*static_cast<char *const *>(elem_b));
  size_t i = 0;
  for (;; ++i) {
    unsigned char ca = a[i], cb = b[i];
    bool end_a = ca == '\0' || ca == '=';
    bool end_b = cb == '\0' || cb == '=';
    if (end_a || end_b) {
      if (end_a && end_b) break;
      return end_a ? -1 : 1;  // a name that is a prefix of the other
    }
    if (ca != cb) return encoded_rank(ca) < encoded_rank(cb) ? -1 : 1;
  }
  bool value_a = a[i] == '=', value_b = b[i] == '=';
  if (!value_a || !value_b) return value_a - value_b;  // bare name first
  for (++i;; ++i) {
    unsigned char ca = a[i], cb = b[i];
    if (ca == cb) {
      if (ca == '\0') return 0;
      continue;
    }
    if (ca == '\0') return -1;
    if (cb == '\0') return 1;
    return encoded_rank(ca) < encoded_rank(cb) ? -1 : 1;
  }
}

void oauth_free_array(int *param_count, char ***params) {
  if (params == nullptr || *params == nullptr) return;
  char **block = *params;
  int count = param_count != nullptr ? *param_count : 0;
  for (int i = 0; i < count; ++i) std::free(block[i]);
  std::free(block);
}

// ---------------------------------------------------------------------------
// Splitting URLs and POST bodies
// ---------------------------------------------------------------------------

// The splitter behind both exported names: the pipeline's split, each
// token decoded into a "name=value" element.
int split_parameters(const char *url, char ***params, short split_flags, bool drop_fragment,
                     bool *holds_nul) {
  bool ignored = false;
  if (holds_nul == nullptr) holds_nul = &ignored;
  *holds_nul = false;
  if (url == nullptr || params == nullptr) return 0;
  const bool plus_is_space = (split_flags & SPLIT_PLUS_IS_SPACE) != 0;
  const bool keep_soh = (split_flags & SPLIT_KEEP_SOH) != 0;
  const bool decode_first = (split_flags & SPLIT_DECODE_FIRST) != 0;
  RequestParts parts;
  if (!split_request(url, drop_fragment, &parts)) return 0;

  // First walk: count the elements, so that the block is sized once.
  size_t count = 1;
  RequestParts counting = parts;
  std::string_view token;
  while (next_token(&counting, &token)) ++count;
  char **block = static_cast<char **>(xrealloc(*params, count * sizeof(char *)));
  *params = block;
  block[0] = static_cast<char *>(xmalloc(parts.base.size() + 2));
  make_base_element(block[0], parts.base, decode_first, plus_is_space, keep_soh, holds_nul);
  size_t stored = 1;
  while (next_token(&parts, &token)) {
    char *element = static_cast<char *>(xmalloc(token.size() + 1));
    decode_split_span(element, token, plus_is_space, keep_soh, holds_nul);
    block[stored++] = element;
  }
  return static_cast<int>(stored);
}

int oauth_split_post_paramters(const char *url, char ***params, short split_flags) {
  return split_parameters(url, params, split_flags, false, nullptr);
}

int oauth_split_url_parameters(const char *url, char ***params) {
  return split_parameters(url, params, SPLIT_PLUS_IS_SPACE, true, nullptr);
}

// ---------------------------------------------------------------------------
// Serializing parameter arrays
// ---------------------------------------------------------------------------

namespace {

bool has_oauth_prefix(const char *element) {
  return std::strncmp(element, "oauth_", 6) == 0 || std::strncmp(element, "x_oauth_", 8) == 0;
}

// Each element rendered by the pipeline's own writers: the base URL by
// render_base(), a parameter by normalise_param() (a bare name encoded and
// followed by '='), into a block sized for the worst case.
size_t serialize_into(char *out, int element_count, int first_index, char *const *elements,
                      std::string_view separator, int flags) {
  const bool skip_oauth = (flags & SER_SKIP_OAUTH) != 0;
  const bool only_oauth = (flags & SER_ONLY_OAUTH) != 0;
  const bool quote = (flags & SER_QUOTE_VALUES) != 0;
  char *at = out;
  bool separate = false;  // whether a separator goes before the next element
  for (int i = first_index; i < element_count; ++i) {
    const char *element = elements[i];
    if (element == nullptr) continue;
    if (skip_oauth || only_oauth) {
      const bool oauth = has_oauth_prefix(element);
      if (skip_oauth && oauth) continue;
      if (only_oauth && i != 0 && !oauth) continue;
    }
    if (i == 0 && first_index == 0 && std::strstr(element, ":/") != nullptr) {
      bool is_url = false;
      at = render_base(at, element, &is_url);
      continue;
    }
    if (separate) {
      std::memcpy(at, separator.data(), separator.size());
      at += separator.size();
    }
    separate = true;
    Param p{};
    cut_token(element, &p);
    char *end = normalise_param(at, &p, false);
    if (quote && p.has_value) {
      // name="value": the value moves up one place for its opening quote.
      char *value = at + p.name_length + 1;
      std::memmove(value + 1, value, static_cast<size_t>(end - value));
      *value = '"';
      end[1] = '"';
      end += 2;
    }
    at = end;
  }
  return static_cast<size_t>(at - out);
}

}  // namespace

char *oauth_serialize_url_sep(int element_count, int first_index, char *const *elements,
                              const char *separator, int serialize_flags) {
  if (separator == nullptr) separator = "";
  if (first_index < 0) first_index = 0;
  if (elements == nullptr || first_index >= element_count) return new_empty_text();
  const std::string_view sep(separator);
  size_t bound = 1;
  for (int i = first_index; i < element_count; ++i)
    if (elements[i] != nullptr) bound += 3 * std::strlen(elements[i]) + 4 + sep.size();
  char *result = static_cast<char *>(xmalloc(bound));
  const size_t length =
      serialize_into(result, element_count, first_index, elements, sep, serialize_flags);
  result[length] = '\0';
  return result;
}

char *oauth_serialize_url(int element_count, int first_index, char *const *elements) {
  return oauth_serialize_url_sep(element_count, first_index, elements, "&", 0);
}

char *oauth_serialize_url_parameters(int element_count, char *const *elements) {
  return oauth_serialize_url_sep(element_count, 1, elements, "&", 0);
}

// ---------------------------------------------------------------------------
// Protocol parameters
// ---------------------------------------------------------------------------

char *oauth_gen_nonce(void) {
  char *nonce = static_cast<char *>(xmalloc(kNonceLength + 1));
  nonce[nonce_fill(nonce)] = '\0';
  return nonce;
}

void oauth_add_protocol(int *param_count, char ***params, int method, const char *consumer_key,
                        const char *token) {
  if (param_count == nullptr || params == nullptr || *param_count < 0 ||
      (*param_count > 0 && *params == nullptr))
    return;
  for (int i = 0; i < *param_count; ++i)
    if ((*params)[i] == nullptr) return;
  add_protocol_elements(param_count, params, Signer{method, consumer_key, nullptr, token, nullptr});
}

// ---------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------

namespace {

// What the array functions refuse before touching anything: a value that
// is no method, and an array that is no array or holds a null element.
bool signable(const int *param_count, char **const *params, int method) {
  if (!is_sign_method(method) || param_count == nullptr || params == nullptr || *param_count < 0 ||
      (*param_count > 0 && *params == nullptr))
    return false;
  for (int i = 0; i < *param_count; ++i)
    if ((*params)[i] == nullptr) return false;
  return true;
}

}  // namespace

char *base_string_uri(const char *url) {
  if (url == nullptr) return new_empty_text();
  const std::string_view text(url);
  char *uri = static_cast<char *>(xmalloc(3 * text.size() + 4));
  *write_base_string_uri(uri, text, false) = '\0';
  return uri;
}

void oauth_sign_array2_process(int *param_count, char ***params, char **post_out, int method,
                               const char *http_method, const char *consumer_key,
                               const char *consumer_secret, const char *token,
                               const char *token_secret) {
  if (!signable(param_count, params, method)) return;
  sign_array(param_count, params, post_out, false, http_method,
             Signer{method, consumer_key, consumer_secret, token, token_secret});
}

char *oauth_sign_array2(int *param_count, char ***params, char **post_out, int method,
                        const char *http_method, const char *consumer_key,
                        const char *consumer_secret, const char *token, const char *token_secret) {
  if (!signable(param_count, params, method)) return nullptr;
  return sign_array(param_count, params, post_out, true, http_method,
                    Signer{method, consumer_key, consumer_secret, token, token_secret});
}

char *oauth_sign_array(int *param_count, char ***params, char **post_out, int method,
                       const char *consumer_key, const char *consumer_secret, const char *token,
                       const char *token_secret) {
  return oauth_sign_array2(param_count, params, post_out, method, nullptr, consumer_key,
                           consumer_secret, token, token_secret);
}

char *oauth_sign_url2(const char *url, char **post_out, int method, const char *http_method,
                      const char *consumer_key, const char *consumer_secret, const char *token,
                      const char *token_secret) {
  if (!is_sign_method(method) || url == nullptr) return nullptr;
  return sign_url_text(url, post_out, http_method,
                       Signer{method, consumer_key, consumer_secret, token, token_secret});
}

char *oauth_sign_url(const char *url, char **post_out, int method, const char *consumer_key,
                     const char *consumer_secret, const char *token, const char *token_secret) {
  return oauth_sign_url2(url, post_out, method, nullptr, consumer_key, consumer_secret, token,
                         token_secret);
}

char *oauth_sign_xmpp(const char *, int, const char *, const char *) { return nullptr; }

// ---------------------------------------------------------------------------
// PLAINTEXT and body-hash encoding
// ---------------------------------------------------------------------------

char *oauth_sign_plaintext(const char *, const char *key) {
  if (key == nullptr) return nullptr;
  return xstrdup(key);
}

namespace {

// A new text holding prefix followed by value.
char *concat(std::string_view prefix, std::string_view value) {
  char *text = static_cast<char *>(xmalloc(prefix.size() + value.size() + 1));
  std::memcpy(text, prefix.data(), prefix.size());
  std::memcpy(text + prefix.size(), value.data(), value.size());
  text[prefix.size() + value.size()] = '\0';
  return text;
}

}  // namespace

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

int oauth_time_independent_equals_n(const char *a, const char *b, size_t a_len, size_t b_len) {
  if (a == nullptr) return b == nullptr;
  if (b == nullptr) return 0;
  if (b_len == 0) return a_len == 0;

  // b is read cyclically in whole passes of at most b_len bytes, so the
  // work depends on a_len and b_len alone and never on the bytes, and no
  // position is narrower than size_t. The length test is on the full values
  // too: lengths that agree only in their low 32 bits still differ.
  unsigned int diff = a_len != b_len;
  for (size_t done = 0; done < a_len;) {
    const size_t pass = a_len - done < b_len ? a_len - done : b_len;
    const unsigned char *pa = reinterpret_cast<const unsigned char *>(a) + done;
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
    // Eight bytes a step, folded to one byte of differences afterwards.
    uint64_t wide = 0;
    size_t i = 0;
    for (; i + 8 <= pass; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, pa + i, 8);
      std::memcpy(&y, pb + i, 8);
      wide |= x ^ y;
    }
    for (; i < pass; ++i) diff |= static_cast<unsigned int>(pa[i] ^ pb[i]);
    wide |= wide >> 32;
    wide |= wide >> 16;
    wide |= wide >> 8;
    diff |= static_cast<unsigned int>(wide & 0xff);
    done += pass;
  }
  // diff is at most 255: (diff - 1) >> 8 has its low bit set only for 0, so
  // the result needs no branch on the bytes either.
  return static_cast<int>(1u & ((diff - 1u) >> 8));
}

int oauth_time_indepenent_equals_n(const char *a, const char *b, size_t a_len, size_t b_len) {
  return oauth_time_independent_equals_n(a, b, a_len, b_len);
}

int oauth_time_independent_equals(const char *a, const char *b) {
  return oauth_time_independent_equals_n(a, b, a ? std::strlen(a) : 0, b ? std::strlen(b) : 0);
}

int oauth_time_indepenent_equals(const char *a, const char *b) {
  return oauth_time_independent_equals(a, b);
}
