// SPDX-License-Identifier: MIT
// Fuzz target: the Redis store's URL parser (src/redis/redis_url.cpp). Any
// text is refused or read into parts that make sense (a host, a port in
// 1..65535, a db >= 0; or an absolute socket path), and those parts written
// back out as a URL (user and password percent-encoded, an IPv6 host in
// brackets) read back to the same parts.
#include <string>

#include "fuzz_common.h"
#include "redis_url.h"

namespace {

std::string percent_encoded(const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool same_text(const char *a, const char *b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string url = fuzz::text_of(data, size);
  RedisTarget target;
  if (!parse_redis_url(url.c_str(), &target)) return 0;
  if (target.socket_path != nullptr) {
    FUZZ_CHECK(target.host == nullptr && target.socket_path[0] == '/');
    FUZZ_CHECK(url == std::string("unix://") + target.socket_path);
    return 0;
  }
  FUZZ_CHECK(target.host != nullptr && target.host[0] != '\0');
  FUZZ_CHECK(target.port >= 1 && target.port <= 65535 && target.db >= 0);
  FUZZ_CHECK(target.user.text == nullptr || target.password.text != nullptr);
  FUZZ_CHECK(target.password.text == nullptr || target.password.text[0] != '\0');

  std::string again = "redis://";
  if (target.password.text != nullptr) {
    if (target.user.text != nullptr) again += percent_encoded(target.user.text);
    again += ":" + percent_encoded(target.password.text) + "@";
  }
  const bool v6 = strchr(target.host, ':') != nullptr;
  again += v6 ? "[" + std::string(target.host) + "]" : std::string(target.host);
  again += ":" + std::to_string(target.port) + "/" + std::to_string(target.db);
  RedisTarget back;
  FUZZ_CHECK(parse_redis_url(again.c_str(), &back));
  FUZZ_CHECK(same_text(back.host, target.host) && back.socket_path == nullptr);
  FUZZ_CHECK(back.port == target.port && back.db == target.db);
  FUZZ_CHECK(same_text(back.user.text, target.user.text));
  FUZZ_CHECK(same_text(back.password.text, target.password.text));
  return 0;
}
