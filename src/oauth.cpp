// SPDX-License-Identifier: MIT
// The main unit: the codecs (percent-encoding, Base64), parameter arrays and
// what is done to them (split, sort, serialize), the protocol parameters,
// the signing pipeline, PLAINTEXT, body-hash encoding and the constant-time
// comparison. Signatures themselves are made in the hash unit.
//
// Sections, in file order (each: plain code first, fast paths after it):
//   Percent-encoding        oauth_url_escape, url_escape_to
//   Base64                  oauth_encode_base64, oauth_decode_base64
//   Parameter arrays        append_owned, oauth_cmpstringp, oauth_free_array
//   Splitting               split_parameters behind both exported splitters
//   Serializing             serialize_pass behind oauth_serialize_url_sep
//   Protocol parameters     oauth_add_protocol, oauth_gen_nonce
//   Sorting parameters      sort_parameters_plain; sort keys and radix steps
//   Signing pipeline        sign_in_place, signed_request, oauth_sign_*
//   PLAINTEXT, body hash    oauth_sign_plaintext, oauth_body_hash_encode
//   Constant-time compare   oauth_time_independent_equals_n
//
// The main path of a signed request:
//   oauth_sign_url2 -> oauth_split_post_paramters (split_parameters)
//     -> sign_in_place -> signed_request
// The codec sections call nothing below them.
#include "oauth.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "handles.h"
#include "arena.h"
#include "byte_table.h"
#include "hash.h"
#include "nonce.h"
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

// RFC 3986, 2.3: the unreserved set, the only bytes RFC 5849, 3.6 leaves
// unescaped.
constexpr bool is_unreserved(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

constexpr ByteTable make_unreserved_table() {
  ByteTable table{};
  for (unsigned c = 0; c < 256; ++c) table.value[c] = is_unreserved(c) ? 1 : 0;
  return table;
}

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

// The arena the URL signing functions build their array in, while one runs
// on this thread; null otherwise, and the array functions allocate each
// element from the fail-stop allocators as the caller will free it.
thread_local Arena *tls_work_arena = nullptr;
#if defined(KELVORIN_NO_WORK_ARENA)
constexpr bool kWorkArena = false;  // the plain twin, built for the benchmarks
#else
constexpr bool kWorkArena = true;
#endif

// The block of a new array element.
char *element_alloc(size_t size) {
  Arena *arena = tls_work_arena;
  return static_cast<char *>(arena != nullptr ? arena_alloc(arena, size) : xmalloc(size));
}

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

// A pointer block of an array in the working arena, with room for slots.
void grow_in_arena(Arena *arena, char ***params, size_t count, size_t slots) {
  if (*params != nullptr && arena_block_size(*params) >= slots * sizeof(char *)) return;
  const size_t grown = slots < 16 ? 16 : slots + slots / 2;
  auto *block = static_cast<char **>(arena_alloc(arena, grown * sizeof(char *)));
  if (count > 0) std::memcpy(block, *params, count * sizeof(char *));
  *params = block;
}

// Appends text, which the array takes over, as the last element.
void append_owned(int *param_count, char ***params, char *text) {
  size_t count = static_cast<size_t>(*param_count);
  Arena *arena = tls_work_arena;
  if (arena != nullptr && (*params == nullptr || arena_owns(arena, *params)))
    grow_in_arena(arena, params, count, count + 1);
  else if (!block_has_room(*params, count + 1))
    *params = static_cast<char **>(xrealloc(*params, grown_slot_count(count + 1) * sizeof(char *)));
  (*params)[count] = text;
  *param_count = static_cast<int>(count + 1);
}

}  // namespace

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

namespace {

// The next token at or after *cursor and before end: a run of bytes other
// than '&' and the '?' at query_mark, the first '?' of the text (RFC 3986,
// 3.4: a later '?' is data of the query). Delimiters next to each other or
// at either end make no empty token. False at the end of the text.
bool next_token(const char **cursor, const char *end, const char *query_mark, const char **token,
                size_t *length) {
  const char *p = *cursor;
  while (p < end && (*p == '&' || p == query_mark)) ++p;
  if (p >= end) return false;
  const char *stop = p;
  while (stop < end && *stop != '&' && stop != query_mark) ++stop;
  *token = p;
  *length = static_cast<size_t>(stop - p);
  *cursor = stop;
  return true;
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(const char *text, size_t length, const char *lower) {
  for (size_t i = 0; i < length; ++i)
    if (lower[i] == '\0' || ascii_lower(text[i]) != lower[i]) return false;
  return lower[length] == '\0';
}

// A received signature is never signed along with the rest. The test reads
// the token as it arrived, still percent-encoded.
bool is_signature_token(const char *token, size_t length) {
  return length >= 16 && ascii_lower(token[0]) == 'o' &&
         equals_ignoring_case(token, 16, "oauth_signature=");
}

const char *find_pair(const char *text, size_t length, char first, char second) {
  for (size_t i = 0; i + 1 < length; ++i)
    if (text[i] == first && text[i + 1] == second) return text + i;
  return nullptr;
}

// The element for one token: '+' read as a space when asked, byte 0x01 made
// '&' unless kept, then "%XY" decoded when asked. The two replacements come
// before decoding, so an encoded "%2B" or "%01" keeps its byte.
char *make_element(const char *token, size_t length, size_t spare, bool decode, bool plus_is_space,
                   bool keep_soh, size_t *element_length, bool *holds_nul) {
  char *element = element_alloc(length + spare + 1);
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = token[i];
    // Most bytes are none of the three that may change.
    if (c != '%' && c != '+' && c != '\x01') {
      element[out++] = c;
      continue;
    }
    unsigned char byte;
    // Hex digits are never rewritten, so the raw token tells where an escape
    // is; both digits must lie inside the token.
    if (decode && c == '%' && i + 2 < length && decode_percent(token + i, &byte)) {
      // "%00" ends the text here: the element is cut at this byte.
      if (byte == 0) *holds_nul = true;
      element[out++] = static_cast<char>(byte);
      i += 2;
      continue;
    }
    if (plus_is_space && c == '+') c = ' ';
    else if (!keep_soh && c == '\x01') c = '&';
    element[out++] = c;
  }
  element[out] = '\0';
  *element_length = out;
  return element;
}

// RFC 3986, 3.2: the port of the authority, after any userinfo and after an
// IPv6 literal, is dropped when it is the default of the URL's own scheme
// (RFC 5849, 3.4.1.2). Nothing else in the URL is looked at.
void remove_default_port(char *url, size_t *length) {
  char *colon = std::strchr(url, ':');
  if (colon == nullptr || colon[1] != '/' || colon[2] != '/') return;
  size_t scheme_length = static_cast<size_t>(colon - url);
  const char *default_port;
  if (equals_ignoring_case(url, scheme_length, "http")) default_port = "80";
  else if (equals_ignoring_case(url, scheme_length, "https")) default_port = "443";
  else return;
  char *authority = colon + 3;
  char *end = authority;
  while (*end != '\0' && *end != '/' && *end != '?' && *end != '#') ++end;
  char *host = authority;
  for (char *p = authority; p < end; ++p)
    if (*p == '@') host = p + 1;
  char *port_colon = nullptr;
  if (*host == '[') {
    char *close = static_cast<char *>(std::memchr(host, ']', static_cast<size_t>(end - host)));
    if (close != nullptr && close + 1 < end && close[1] == ':') port_colon = close + 1;
  } else {
    port_colon = static_cast<char *>(std::memchr(host, ':', static_cast<size_t>(end - host)));
  }
  if (port_colon == nullptr) return;
  size_t port_length = static_cast<size_t>(end - port_colon - 1);
  if (port_length != std::strlen(default_port) ||
      std::memcmp(port_colon + 1, default_port, port_length) != 0)
    return;
  size_t removed = static_cast<size_t>(end - port_colon);
  std::memmove(port_colon, end, *length - static_cast<size_t>(end - url) + 1);
  *length -= removed;
}

// Element 0, the base URL: a '/' when the URL has no path, then the default
// port rule. token is element 0's token as it stood before decoding.
void normalize_base_url(char *element, size_t *length, const char *token, size_t token_length) {
  const char *scheme_end = find_pair(token, token_length, ':', '/');
  if (scheme_end != nullptr) {
    const char *end = token + token_length;
    const char *rest = scheme_end + 1;
    while (rest < end && *rest == '/') ++rest;
    if (std::memchr(rest, '/', static_cast<size_t>(end - rest)) == nullptr) {
      element[(*length)++] = '/';
      element[*length] = '\0';
    }
  }
  remove_default_port(element, length);
}

}  // namespace

// The splitter behind both exported names and the URL signing functions.
int split_parameters(const char *url, char ***params, short split_flags, bool drop_fragment,
                     bool *holds_nul) {
  bool ignored = false;
  if (holds_nul == nullptr) holds_nul = &ignored;
  *holds_nul = false;
  if (url == nullptr || params == nullptr) return 0;
  bool plus_is_space = (split_flags & SPLIT_PLUS_IS_SPACE) != 0;
  bool keep_soh = (split_flags & SPLIT_KEEP_SOH) != 0;
  bool decode_first = (split_flags & SPLIT_DECODE_FIRST) != 0;

  // RFC 3986, 3.5: the fragment is the client's own and never part of the
  // request.
  const char *end = url + std::strlen(url);
  if (drop_fragment) {
    const void *hash = std::memchr(url, '#', static_cast<size_t>(end - url));
    if (hash != nullptr) end = static_cast<const char *>(hash);
  }
  const char *query_mark =
      static_cast<const char *>(std::memchr(url, '?', static_cast<size_t>(end - url)));

  // First walk: count the elements, so that the block is sized once.
  size_t count = 0;
  const char *token;
  size_t token_length;
  for (const char *p = url; next_token(&p, end, query_mark, &token, &token_length);)
    if (!is_signature_token(token, token_length)) ++count;
  if (count == 0) return 0;
  Arena *arena = tls_work_arena;
  char **block;
  if (arena != nullptr && *params == nullptr) {
    // Room for the protocol parameters and the signature to come.
    grow_in_arena(arena, params, 0, count + 8);
    block = *params;
  } else {
    block = static_cast<char **>(xrealloc(*params, count * sizeof(char *)));
  }
  *params = block;

  size_t stored = 0;
  for (const char *p = url; next_token(&p, end, query_mark, &token, &token_length);) {
    if (is_signature_token(token, token_length)) continue;
    size_t length;
    if (stored == 0) {
      // A '+' in a path is a '+' (RFC 3986); only a form body or a query
      // reads it as a space, so the base URL keeps it.
      bool is_url = find_pair(token, token_length, ':', '/') != nullptr;
      block[0] = make_element(token, token_length, 1, decode_first, plus_is_space && !is_url,
                              keep_soh, &length, holds_nul);
      normalize_base_url(block[0], &length, token, token_length);
    } else {
      block[stored] =
          make_element(token, token_length, 0, true, plus_is_space, keep_soh, &length, holds_nul);
    }
    ++stored;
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

// Emitters for serialize_pass(): with a null out they only count, so one
// routine both sizes the result and writes it.
inline void emit(char *out, size_t *at, const char *text, size_t length) {
  if (out != nullptr) std::memcpy(out + *at, text, length);
  *at += length;
}

inline void emit_escaped(char *out, size_t *at, const char *text, size_t length) {
  if (out != nullptr) *at = static_cast<size_t>(url_escape_to(out + *at, text, length) - out);
  else *at += url_escaped_length(text, length);
}

// The base URL goes out as it is but for its spaces, which no URL may hold.
void emit_base_url(char *out, size_t *at, const char *url) {
  for (const char *p = url;; ++p) {
    const char *space = std::strchr(p, ' ');
    size_t length = space != nullptr ? static_cast<size_t>(space - p) : std::strlen(p);
    emit(out, at, p, length);
    if (space == nullptr) break;
    emit(out, at, "%20", 3);
    p = space;
  }
  emit(out, at, "?", 1);
}

size_t serialize_pass(char *out, int element_count, int first_index, char *const *elements,
                      const char *separator, size_t separator_length, int flags) {
  bool skip_oauth = (flags & SER_SKIP_OAUTH) != 0;
  bool only_oauth = (flags & SER_ONLY_OAUTH) != 0;
  bool quote = (flags & SER_QUOTE_VALUES) != 0;
  size_t at = 0;
  bool separate = false;  // whether a separator goes before the next element
  for (int i = first_index; i < element_count; ++i) {
    const char *element = elements[i];
    if (element == nullptr) continue;
    if (skip_oauth || only_oauth) {
      bool oauth = has_oauth_prefix(element);
      if (skip_oauth && oauth) continue;
      if (only_oauth && i != 0 && !oauth) continue;
    }
    if (i == 0 && first_index == 0 && std::strstr(element, ":/") != nullptr) {
      emit_base_url(out, &at, element);
      continue;
    }
    if (separate) emit(out, &at, separator, separator_length);
    separate = true;
    const char *equals = std::strchr(element, '=');
    if (equals == nullptr) {
      // A bare name is encoded like any name: unencoded it could smuggle in
      // a second parameter ("a&b") or a raw space. It has no value to quote.
      emit_escaped(out, &at, element, std::strlen(element));
      emit(out, &at, "=", 1);
      continue;
    }
    emit_escaped(out, &at, element, static_cast<size_t>(equals - element));
    emit(out, &at, "=", 1);
    if (quote) emit(out, &at, "\"", 1);
    emit_escaped(out, &at, equals + 1, std::strlen(equals + 1));
    if (quote) emit(out, &at, "\"", 1);
  }
  return at;
}

}  // namespace

char *oauth_serialize_url_sep(int element_count, int first_index, char *const *elements,
                              const char *separator, int serialize_flags) {
  if (separator == nullptr) separator = "";
  if (first_index < 0) first_index = 0;
  if (elements == nullptr || first_index >= element_count) return new_empty_text();
  size_t separator_length = std::strlen(separator);
  // Sized exactly in a first pass, so that even a huge array is copied once.
  size_t length = serialize_pass(nullptr, element_count, first_index, elements, separator,
                                 separator_length, serialize_flags);
  char *result = static_cast<char *>(xmalloc(length + 1));
  serialize_pass(result, element_count, first_index, elements, separator, separator_length,
                 serialize_flags);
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

namespace {

// The longest nonce nonce_fill() writes.
constexpr size_t kNonceMax = 30;

// A new text holding prefix followed by value, at its exact length: no
// element is ever cut, however long the token, key or signature.
char *concat(std::string_view prefix, std::string_view value) {
  char *text = static_cast<char *>(xmalloc(prefix.size() + value.size() + 1));
  std::memcpy(text, prefix.data(), prefix.size());
  std::memcpy(text + prefix.size(), value.data(), value.size());
  text[prefix.size() + value.size()] = '\0';
  return text;
}

// As concat(), as a new array element.
char *element_text(std::string_view prefix, std::string_view value) {
  char *text = element_alloc(prefix.size() + value.size() + 1);
  std::memcpy(text, prefix.data(), prefix.size());
  std::memcpy(text + prefix.size(), value.data(), value.size());
  text[prefix.size() + value.size()] = '\0';
  return text;
}

// The three oauth_param_exists() tests of oauth_add_protocol() in one walk
// over the array: only elements that begin with "oauth_" can match.
void find_protocol_parameters(char *const *elements, int element_count, bool *no_nonce,
                              bool *no_timestamp, bool *no_version) {
  if (elements == nullptr) return;
  for (int i = 0; i < element_count; ++i) {
    const char *e = elements[i];
    if (e == nullptr || std::strncmp(e, "oauth_", 6) != 0) continue;
    const char *rest = e + 6;
    if (std::strncmp(rest, "nonce=", 6) == 0) *no_nonce = false;
    else if (std::strncmp(rest, "timestamp=", 10) == 0) *no_timestamp = false;
    else if (std::strncmp(rest, "version=", 8) == 0) *no_version = false;
  }
}

// Values that are no method are named "PLAINTEXT", as they always were;
// the signing functions refuse them before they get here.
std::string_view method_name(int method) {
  const char *name = sign_method_name(method);
  return name != nullptr ? name : "PLAINTEXT";
}

}  // namespace

char *oauth_gen_nonce(void) {
  char *nonce = static_cast<char *>(xmalloc(kNonceMax + 1));
  nonce[nonce_fill(nonce)] = '\0';
  return nonce;
}

void oauth_add_protocol(int *param_count, char ***params, int method, const char *consumer_key,
                        const char *token) {
  // The caller's nonce, timestamp and version win, so that a request can be
  // signed reproducibly. Only a "name=" element counts as present.
  bool add_nonce = true, add_timestamp = true, add_version = true;
  find_protocol_parameters(*params, *param_count, &add_nonce, &add_timestamp, &add_version);

  if (add_nonce) {
    static constexpr std::string_view kPrefix = "oauth_nonce=";
    char *element = element_alloc(kPrefix.size() + kNonceMax + 1);
    std::memcpy(element, kPrefix.data(), kPrefix.size());
    element[kPrefix.size() + nonce_fill(element + kPrefix.size())] = '\0';
    append_owned(param_count, params, element);
  }
  if (add_timestamp) {
    char seconds[24];
    const size_t length = static_cast<size_t>(
        std::to_chars(seconds, seconds + sizeof seconds, static_cast<long long>(std::time(nullptr)))
            .ptr -
        seconds);
    append_owned(param_count, params,
                 element_text("oauth_timestamp=", std::string_view(seconds, length)));
  }
  if (token != nullptr) append_owned(param_count, params, element_text("oauth_token=", token));
  // A missing consumer key is sent as the empty one, which no service
  // accepts; the request fails there instead of crashing here.
  append_owned(param_count, params,
               element_text("oauth_consumer_key=", consumer_key ? consumer_key : ""));
  append_owned(param_count, params, element_text("oauth_signature_method=", method_name(method)));
  if (add_version) append_owned(param_count, params, element_text("oauth_version=", "1.0"));
}

// ---------------------------------------------------------------------------
// Sorting parameters
// ---------------------------------------------------------------------------

namespace {

// std::sort on the texts themselves, by oauth_cmpstringp(): the order every
// fast path below keeps.
void sort_parameters_plain(char **first, size_t n) {
  std::sort(first, first + n,
            [](char *const &a, char *const &b) { return oauth_cmpstringp(&a, &b) < 0; });
}

// --- Fast path: sort keys, then radix steps from 4096 parameters -----------

// The order of oauth_cmpstringp() as a sequence of symbols: each name byte
// as encoded_rank() + 2; then 1 for the '=' that ends the name, or 0 for the
// end of a bare name; each value byte as encoded_rank() + 2; 0 at the end
// and after it. Two elements compare as their symbol sequences do, so the
// first twelve symbols, ten bits each, give a key that decides most
// comparisons without touching the texts again.
struct SortEntry {
  uint64_t high;
  uint64_t low;
  char *text;
};

struct SymbolTable {
  uint16_t value[256];
};

// Symbols of the bytes of a name (where '=' ends it) and of a value.
constexpr SymbolTable make_symbol_table(bool name) {
  SymbolTable table{};
  for (unsigned c = 0; c < 256; ++c)
    table.value[c] = static_cast<uint16_t>((kUnreserved.value[c] ? 256 + c : c) + 2);
  table.value[0] = 0;
  if (name) table.value[static_cast<unsigned char>('=')] = 1;
  return table;
}

constexpr SymbolTable kNameSymbol = make_symbol_table(true);
constexpr SymbolTable kValueSymbol = make_symbol_table(false);

SortEntry make_sort_entry(char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const SymbolTable *table = &kNameSymbol;
  uint64_t words[2];
  for (uint64_t &word : words) {
    word = 0;
    for (int j = 0; j < 6; ++j) {
      const unsigned c = *p;
      word = word << 10 | table->value[c];
      if (c == '=') table = &kValueSymbol;
      p += c != 0;  // the end repeats as 0
    }
  }
  return SortEntry{words[0], words[1], text};
}

bool sorts_before(const SortEntry &a, const SortEntry &b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return oauth_cmpstringp(&a.text, &b.text) < 0;
}

void insertion_sort(SortEntry *entries, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const SortEntry entry = entries[i];
    size_t j = i;
    for (; j > 0 && sorts_before(entry, entries[j - 1]); --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

// Byte `digit` (0 to 15) of the key, most significant first.
inline unsigned key_byte(const SortEntry &entry, int digit) {
  const uint64_t word = digit < 8 ? entry.high : entry.low;
  return static_cast<unsigned>(word >> (56 - 8 * (digit & 7))) & 0xFF;
}

constexpr int kKeyBytes = 16;
#if defined(KELVORIN_NO_FAST_SORT)
constexpr bool kFastSort = false;  // the plain twin, built for the benchmarks
#else
constexpr bool kFastSort = true;
#endif
// Below this a radix step costs more than the comparisons it saves.
constexpr size_t kRadixLimit = 4096;
constexpr size_t kInsertionLimit = 32;

// Most significant digit first radix sort on the key bytes. For many
// parameters a comparison sort spends its time in mispredicted branches
// over an array larger than the caches; a radix step is one counting walk
// and one move per entry. Ranges whose keys agree entirely are left to the
// comparator. `counts` holds two tables of 256 for each key byte.
void radix_sort(SortEntry *entries, SortEntry *spare, size_t n, int digit,
                uint32_t (*counts)[2][256]) {
  for (;;) {
    if (n < kInsertionLimit) {
      insertion_sort(entries, n);
      return;
    }
    if (digit == kKeyBytes) {
      std::sort(entries, entries + n,
                [](const SortEntry &a, const SortEntry &b) { return sorts_before(a, b); });
      return;
    }
    uint32_t *count = counts[digit][0];
    uint32_t *next = counts[digit][1];
    std::memset(count, 0, 256 * sizeof(uint32_t));
    for (size_t i = 0; i < n; ++i) ++count[key_byte(entries[i], digit)];
    if (count[key_byte(entries[0], digit)] == n) {
      ++digit;  // one bucket holds everything: nothing to move at this byte
      continue;
    }
    uint32_t at = 0;
    for (int b = 0; b < 256; ++b) {
      next[b] = at;
      at += count[b];
    }
    for (size_t i = 0; i < n; ++i) spare[next[key_byte(entries[i], digit)]++] = entries[i];
    std::memcpy(entries, spare, n * sizeof(SortEntry));
    size_t start = 0;
    for (int b = 0; b < 256; ++b) {
      if (count[b] > 1) radix_sort(entries + start, spare + start, count[b], digit + 1, counts);
      start += count[b];
    }
    return;
  }
}

// RFC 5849, 3.4.1.3.2: by encoded name, then encoded value. Element 0, the
// base URL, stays where it is. The order is that of qsort() with
// oauth_cmpstringp(); elements that compare equal are equal texts, so any
// correct sort leaves the same texts in the same places.
void sort_parameters(int param_count, char **params) {
  if (param_count <= 2) return;
  const size_t n = static_cast<size_t>(param_count - 1);
  // Below kRadixLimit std::sort measured as fast as the sort keys.
  if (!kFastSort || n < kRadixLimit) {
    sort_parameters_plain(params + 1, n);
    return;
  }
  // One block: the counting tables, the entries, and the entries as a radix
  // step moves them.
  const size_t tables = sizeof(uint32_t[kKeyBytes][2][256]);
  char *block = static_cast<char *>(xmalloc(tables + 2 * n * sizeof(SortEntry)));
  auto *counts = reinterpret_cast<uint32_t(*)[2][256]>(block);
  auto *entries = reinterpret_cast<SortEntry *>(block + tables);
  for (size_t i = 0; i < n; ++i) entries[i] = make_sort_entry(params[i + 1]);
  radix_sort(entries, entries + n, n, 0, counts);
  for (size_t i = 0; i < n; ++i) params[i + 1] = entries[i].text;
  std::free(block);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signing pipeline
// ---------------------------------------------------------------------------

namespace {

// RFC 5849, 3.4.1.1: the request method in upper case. ASCII only, so the
// result does not depend on the process locale.
char *method_text(const char *http_method, bool post_mode) {
  if (http_method == nullptr) return xstrdup(post_mode ? "POST" : "GET");
  char *text = xstrdup(http_method);
  for (char *c = text; *c != '\0'; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  return text;
}

// The bytes of elements 1 onward. Measured before sorting, while the
// elements are read in the order they were allocated: after the sort a walk
// over a large array jumps around memory.
size_t parameter_bytes(int param_count, char **params) {
  size_t bytes = 0;
  for (int i = 1; i < param_count; ++i)
    if (params[i] != nullptr) bytes += std::strlen(params[i]);
  return bytes;
}

// Elements 1 onward, joined by "&" with no flags, as
// oauth_serialize_url_parameters() makes them, but in one pass: the block is
// sized for every byte escaped, plus '=' and '&' for each element, instead
// of by a counting pass.
char *normalized_parameters(int param_count, char **params, size_t bytes, size_t *length) {
  const size_t bound =
      3 * bytes + 2 * static_cast<size_t>(param_count > 1 ? param_count - 1 : 0) + 1;
  char *text = static_cast<char *>(xmalloc(bound));
  *length = param_count > 1 ? serialize_pass(text, param_count, 1, params, "&", 1, 0) : 0;
  text[*length] = '\0';
  return text;
}

// RFC 5849, 3.4.2 and 3.4.4: encoded secrets joined by '&'. For the RSA
// methods (3.4.3) the consumer secret is the PEM private key and goes in
// unencoded.
char *signing_key(int method, const char *consumer_secret, const char *token_secret) {
  if (sign_method_is_rsa(method))
    return concat(consumer_secret ? consumer_secret : "", token_secret ? token_secret : "");
  return oauth_catenc(2, consumer_secret, token_secret);
}

// RFC 5849, 3.4.1.1: as oauth_catenc(3, method, base string URI, normalized)
// makes it, in one pass into a block sized for every byte escaped.
char *signature_base_string(const char *method, const char *base_url, const char *normalized,
                            size_t normalized_length) {
  const HeapText uri(base_string_uri(base_url));
  const size_t method_length = std::strlen(method);
  const size_t uri_length = std::strlen(uri.get());
  char *text =
      static_cast<char *>(xmalloc(3 * (method_length + uri_length + normalized_length) + 3));
  char *out = url_escape_to(text, method, method_length);
  *out++ = '&';
  out = url_escape_to(out, uri.get(), uri_length);
  *out++ = '&';
  out = url_escape_to(out, normalized, normalized_length);
  *out = '\0';
  return text;
}

// Appended after sorting, so the signature always stands last.
void append_signature(int *param_count, char ***params, std::string_view signature) {
  append_owned(param_count, params, element_text("oauth_signature=", signature));
}

// The signature element for the method. An HMAC goes straight from the
// digest to the element; an RSA key that cannot sign leaves the failure
// text in place of the signature, where the service refuses it; should
// libcrypto fail to make an HMAC, the signature is empty.
void append_signature_of(int *param_count, char ***params, int method, const char *base_string,
                         const char *key) {
  if (sign_method_is_hmac(method)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    const size_t length =
        hmac_digest(method, key, std::strlen(key), base_string, std::strlen(base_string), digest);
    char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const size_t encoded_length =
        static_cast<size_t>(encode_base64_to(encoded, digest, length) - encoded);
    append_signature(param_count, params, std::string_view(encoded, encoded_length));
    OPENSSL_cleanse(digest, sizeof digest);
    return;
  }
  if (sign_method_is_rsa(method)) {
    RsaKeyFailure failure = kRsaKeyOk;
    const HeapText signature(
        rsa_sign_base64(method, base_string, std::strlen(base_string), key, &failure));
    append_signature(param_count, params,
                     signature ? signature.get() : rsa_failure_text(method, failure));
    return;
  }
  // PLAINTEXT: the signature is the signing key itself.
  append_signature(param_count, params, key);
}

// What the signing functions refuse before touching anything: a value that
// is no method, and an array that is no array or holds a null element.
bool signable(const int *param_count, char **const *params, int method) {
  if (!is_sign_method(method) || param_count == nullptr || params == nullptr || *param_count < 0 ||
      (*param_count > 0 && *params == nullptr))
    return false;
  for (int i = 0; i < *param_count; ++i)
    if ((*params)[i] == nullptr) return false;
  return true;
}

// Signs the array in place and returns its normalized parameter string,
// which the caller may reuse and releases.
char *sign_in_place(int *param_count, char ***params, bool post_mode, int method,
                    const char *http_method, const char *consumer_key, const char *consumer_secret,
                    const char *token, const char *token_secret) {
  oauth_add_protocol(param_count, params, method, consumer_key, token);
  const size_t bytes = parameter_bytes(*param_count, *params);
  sort_parameters(*param_count, *params);
  size_t normalized_length = 0;
  char *normalized = normalized_parameters(*param_count, *params, bytes, &normalized_length);
  const SecretText key(signing_key(method, consumer_secret, token_secret));
  SecretText base_string;
  if (http_method == nullptr) {
    base_string.reset(signature_base_string(post_mode ? "POST" : "GET", (*params)[0], normalized,
                                            normalized_length));
  } else {
    HeapText method_str(method_text(http_method, post_mode));
    base_string.reset(
        signature_base_string(method_str.get(), (*params)[0], normalized, normalized_length));
  }
  append_signature_of(param_count, params, method, base_string.get(), key.get());
  return normalized;
}

// The texts joined by '&', empty ones left out; none follows a base URL
// (which serializes with its '?' at the end).
char *join_rendered(std::string_view base, std::string_view parameters,
                    std::string_view signature) {
  const std::string_view parts[] = {base, parameters, signature};
  size_t length = 0;
  for (std::string_view part : parts) length += part.size() + 1;
  char *text = static_cast<char *>(xmalloc(length + 1));
  char *at = text;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (at != text && at[-1] != '?') *at++ = '&';
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  *at = '\0';
  return text;
}

// GET: the whole signed URL. POST: the body through post_out and a copy of
// the base URL as the result. The parameters between base URL and signature
// are the normalized string already made, so they are not serialized again.
// The serialized signature is wiped: for PLAINTEXT it is the secrets.
char *signed_request(int param_count, char **params, const char *normalized, char **post_out) {
  const SecretText signature(oauth_serialize_url_sep(param_count, param_count - 1, params, "&", 0));
  char *result;
  if (post_out == nullptr) {
    char *base = oauth_serialize_url_sep(1, 0, params, "&", 0);
    result = join_rendered(base, normalized, signature.get());
    std::free(base);
  } else {
    *post_out = join_rendered("", normalized, signature.get());
    result = xstrdup(params[0]);
  }
  return result;
}

}  // namespace

char *base_string_uri(const char *url) {
  if (url == nullptr) return new_empty_text();
  const std::string_view text(url);
  // The query and the fragment are not part of it (RFC 5849, 3.4.1.2).
  const std::string_view whole = text.substr(0, text.find_first_of("?#"));
  const size_t scheme_end = whole.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    // No absolute URL: nothing to normalize, the text is signed as it is.
    return concat(whole, "");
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
  const bool http = scheme.size() == 4 && equals_ignoring_case(scheme.data(), 4, "http");
  const bool https = scheme.size() == 5 && equals_ignoring_case(scheme.data(), 5, "https");
  if ((http && port == "80") || (https && port == "443")) port = {};

  size_t spaces = 0;
  for (char c : path) spaces += c == ' ';
  char *uri = static_cast<char *>(
      xmalloc(scheme.size() + 3 + host.size() + 1 + port.size() + path.size() + 2 * spaces + 2));
  char *out = uri;
  for (char c : scheme) *out++ = ascii_lower(c);
  std::memcpy(out, "://", 3);
  out += 3;
  for (char c : host) *out++ = ascii_lower(c);
  if (!port.empty()) {
    *out++ = ':';
    std::memcpy(out, port.data(), port.size());
    out += port.size();
  }
  if (path.empty()) *out++ = '/';
  // The path as it is sent: a space goes out as "%20".
  for (char c : path) {
    if (c == ' ') {
      std::memcpy(out, "%20", 3);
      out += 3;
    } else {
      *out++ = c;
    }
  }
  *out = '\0';
  return uri;
}

char *request_base_string(const char *http_method, int param_count, char **params) {
  if (params == nullptr || param_count < 1) return nullptr;
  for (int i = 0; i < param_count; ++i)
    if (params[i] == nullptr) return nullptr;
  const size_t bytes = parameter_bytes(param_count, params);
  sort_parameters(param_count, params);
  size_t normalized_length = 0;
  const HeapText normalized(normalized_parameters(param_count, params, bytes, &normalized_length));
  const HeapText method(method_text(http_method != nullptr ? http_method : "GET", false));
  return signature_base_string(method.get(), params[0], normalized.get(), normalized_length);
}

void oauth_sign_array2_process(int *param_count, char ***params, char **post_out, int method,
                               const char *http_method, const char *consumer_key,
                               const char *consumer_secret, const char *token,
                               const char *token_secret) {
  if (!signable(param_count, params, method)) return;
  std::free(sign_in_place(param_count, params, post_out != nullptr, method, http_method,
                          consumer_key, consumer_secret, token, token_secret));
}

char *oauth_sign_array2(int *param_count, char ***params, char **post_out, int method,
                        const char *http_method, const char *consumer_key,
                        const char *consumer_secret, const char *token, const char *token_secret) {
  if (!signable(param_count, params, method)) return nullptr;
  char *normalized = sign_in_place(param_count, params, post_out != nullptr, method, http_method,
                                   consumer_key, consumer_secret, token, token_secret);
  char *result = signed_request(*param_count, *params, normalized, post_out);
  std::free(normalized);
  return result;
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
  // The array never leaves this function, so it is built in one working
  // arena instead of one allocation per element; the result and the body
  // are the caller's, from the fail-stop allocators as always.
  Arena arena;
  arena_start(&arena, 2 * std::strlen(url) + 1024);
  if (kWorkArena) tls_work_arena = &arena;
  // In a query '+' is a space and a '#' starts the fragment; a POST body
  // keeps both as sent.
  const bool get_mode = post_out == nullptr;
  char **params = nullptr;
  bool holds_nul = false;
  int param_count =
      split_parameters(url, &params, get_mode ? SPLIT_PLUS_IS_SPACE : 0, get_mode, &holds_nul);
  // Without a base URL there is nothing to sign; a value cut at a "%00"
  // would be signed and sent as another value.
  char *result = nullptr;
  if (param_count > 0 && !holds_nul)
    result = oauth_sign_array2(&param_count, &params, post_out, method, http_method, consumer_key,
                               consumer_secret, token, token_secret);
  if (kWorkArena) {
    // Every element is wiped with the arena: the signature element is the
    // secrets themselves for PLAINTEXT.
    tls_work_arena = nullptr;
    arena_release(&arena);
  } else {
    if (result != nullptr) {
      wipe_and_free(params[param_count - 1]);
      params[param_count - 1] = nullptr;
    }
    oauth_free_array(&param_count, &params);
  }
  return result;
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
