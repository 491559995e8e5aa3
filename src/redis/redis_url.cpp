// SPDX-License-Identifier: MIT
// parse_redis_url: the Redis store's URL into host, port, db, user and
// password (percent-decoded, wiped when the target goes), or a socket path.
// The main path: parse_redis_url, then parse_credentials and parse_host.
#include "redis_url.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

WipedText::~WipedText() {
  if (text != nullptr) {
    OPENSSL_cleanse(text, length);
    std::free(text);
  }
}

RedisTarget::~RedisTarget() {
  std::free(host);
  std::free(socket_path);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text into out; false for a bad escape or a decoded NUL
// byte (what was decoded so far is wiped with the rest).
bool decode_into(std::string_view text, WipedText *out) {
  out->text = static_cast<char *>(std::malloc(text.size() + 1));
  if (out->text == nullptr) return false;
  out->length = text.size() + 1;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return false;
    out->text[n++] = c;
  }
  out->text[n] = '\0';
  return true;
}

bool whole_number(std::string_view text, long max, long *value) {
  if (text.empty() || text.size() > 10) return false;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *value = n;
  return true;
}

char *copy_of(std::string_view text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// "[user]:password": a password may hold '@' or ':' only percent-encoded,
// but the last '@' of the authority ends the credentials, so a raw one is
// read as meant too.
bool parse_credentials(std::string_view credentials, RedisTarget *target) {
  const size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view user = credentials.substr(0, colon);
  const std::string_view password = credentials.substr(colon + 1);
  if (password.empty()) return false;
  if (!user.empty() && !decode_into(user, &target->user)) return false;
  return decode_into(password, &target->password);
}

// A host: a name or IPv4 address of letters, digits, '-', '.' and '_', or
// an IPv6 address in brackets.
bool parse_host(std::string_view text, std::string_view *host, std::string_view *rest) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    *host = text.substr(1, close - 1);
    for (char c : *host)
      if (hex_value(c) < 0 && c != ':' && c != '.') return false;
    *rest = text.substr(close + 1);
    return true;
  }
  size_t end = 0;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                               text[end] == '-' || text[end] == '.' || text[end] == '_'))
    ++end;
  if (end == 0) return false;
  *host = text.substr(0, end);
  *rest = text.substr(end);
  return true;
}

}  // namespace

bool parse_redis_url(const char *url, RedisTarget *target) {
  std::string_view text(url);
  constexpr std::string_view kRedis = "redis://", kUnix = "unix://";
  if (text.substr(0, kUnix.size()) == kUnix) {
    const std::string_view path = text.substr(kUnix.size());
    if (path.size() < 2 || path[0] != '/') return false;
    target->socket_path = copy_of(path);
    return target->socket_path != nullptr;
  }
  if (text.substr(0, kRedis.size()) != kRedis) return false;
  text.remove_prefix(kRedis.size());

  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    if (!parse_credentials(text.substr(0, at), target)) return false;
    text.remove_prefix(at + 1);
  }
  std::string_view host, rest;
  if (!parse_host(text, &host, &rest)) return false;
  if (!rest.empty() && rest[0] == ':') {
    const size_t end = std::min(rest.find('/'), rest.size());
    long port = 0;
    if (!whole_number(rest.substr(1, end - 1), 65535, &port) || port == 0) return false;
    target->port = static_cast<int>(port);
    rest.remove_prefix(end);
  }
  if (!rest.empty()) {
    if (rest[0] != '/') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && !whole_number(rest, 2147483647, &target->db)) return false;
  }
  target->host = copy_of(host);
  return target->host != nullptr;
}
