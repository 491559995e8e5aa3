// SPDX-License-Identifier: MIT
//
// One value out of a form-encoded text: oauth_param_value(), for reading a
// token reply ("oauth_token=...&oauth_token_secret=...").
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kelvorin.h"
#include "xmalloc.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Form decoding (RFC 1866, 8.2.1; RFC 5849, 3.4.1.3.1): '+' is a space and
// "%XX" a byte; a '%' without two hex digits stays as it is. Writes at most
// text.size() bytes to out and returns their count.
size_t form_decode(std::string_view text, char *out) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out[n++] = ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out[n++] = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out[n++] = c;
    }
  }
  return n;
}

bool decoded_equals(std::string_view encoded, const char *name, size_t name_len) {
  if (encoded.size() < name_len) return false;  // decoding never lengthens
  char local[256];
  char *buffer =
      encoded.size() <= sizeof local ? local : static_cast<char *>(xmalloc(encoded.size()));
  const size_t n = form_decode(encoded, buffer);
  const bool equal = n == name_len && std::memcmp(buffer, name, n) == 0;
  if (buffer != local) std::free(buffer);
  return equal;
}

}  // namespace

char *oauth_param_value(const char *text, const char *name) {
  if (text == nullptr || name == nullptr) return nullptr;
  std::string_view rest(text);
  // A reply may end its one line with a line break; no encoded value holds
  // a raw one.
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  // The query of a URL, such as the callback the service redirects to with
  // oauth_token and oauth_verifier, or a query with its '?'.
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos && rest.find_first_of("=&") > scheme) {
    const size_t query = rest.find('?');
    rest = query == std::string_view::npos ? std::string_view() : rest.substr(query + 1);
    rest = rest.substr(0, rest.find('#'));
  } else if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
  }
  const size_t name_len = std::strlen(name);
  if (name_len == 0) return nullptr;
  for (;;) {
    const size_t end = rest.find('&');
    const std::string_view field = rest.substr(0, end);
    const size_t equals = field.find('=');
    const std::string_view field_name = field.substr(0, equals);
    if (decoded_equals(field_name, name, name_len)) {
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
      char *decoded = static_cast<char *>(xmalloc(value.size() + 1));
      const size_t n = form_decode(value, decoded);
      decoded[n] = '\0';
      // A value with a NUL byte cannot be handed out as a text whole.
      if (std::memchr(decoded, '\0', n) != nullptr) {
        OPENSSL_cleanse(decoded, n);
        std::free(decoded);
        return nullptr;
      }
      return decoded;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return nullptr;
}
