// SPDX-License-Identifier: MIT
// kelvorin::redis_nonce_store: the nonce store of <kelvorin-redis.h> (a
// Redis server that several servers share) as a kelvorin::nonce_store, so
// it serves as a verifier's nonce_is_new. Link libkelvorin-redis
// (pkg-config kelvorin-redis, or the CMake target kelvorin::redis).
//
//   kelvorin::redis_nonce_store store("redis://127.0.0.1:6379/0", 2 * 600);
//   v.nonce_is_new = store;
#ifndef KELVORIN_REDIS_HPP
#define KELVORIN_REDIS_HPP

#include <kelvorin-redis.h>

#include <kelvorin.hpp>
#include <string>
#include <string_view>

namespace kelvorin {

class redis_nonce_store : public nonce_store {
 public:
  // url "redis://[[user]:password@]host[:port][/db]" or
  // "unix:///path/to/socket"; nothing connects yet. A check answers -1 on
  // any error or after timeout_ms (0: 100 ms). Throws error for a malformed
  // url (the url is never part of the message: it may hold a password), a
  // window below 1 second or a negative timeout.
  redis_nonce_store(std::string_view url, long long window_seconds, long timeout_ms = 0)
      : nonce_store(open(url, window_seconds, timeout_ms), "redis_nonce_store",
                    "a malformed Redis URL, a window below 1 second or a negative timeout") {}

 private:
  static OAuthNonceStore *open(std::string_view url, long long window_seconds, long timeout_ms) {
    if (url.find('\0') != std::string_view::npos) return nullptr;
    detail::wiped_string copy{std::string(url)};
    return oauth_nonce_store_redis_new(copy.text.c_str(), window_seconds, timeout_ms);
  }
};

}  // namespace kelvorin

#endif  // KELVORIN_REDIS_HPP
