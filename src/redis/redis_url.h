// SPDX-License-Identifier: MIT
// The Redis store's URL, read into its parts: "redis://[[user]:password@]
// host[:port][/db]" or "unix:///path/to/socket". Shared with the fuzz
// target; private to libkelvorin-redis.
#ifndef KELVORIN_REDIS_URL_H
#define KELVORIN_REDIS_URL_H

#include <stddef.h>

// A text the target owns, wiped before it is freed (a user name or a
// password, percent-decoded); null when the URL had none.
struct WipedText {
  char *text = nullptr;
  size_t length = 0;  // the bytes to wipe: all the block ever held
  WipedText() = default;
  WipedText(const WipedText &) = delete;
  WipedText &operator=(const WipedText &) = delete;
  ~WipedText();
};

struct RedisTarget {
  char *host = nullptr;         // a name or an address (IPv6 without brackets); null for a socket
  char *socket_path = nullptr;  // an absolute path; null for TCP
  int port = 6379;
  long db = 0;
  WipedText user, password;  // user only with a password
  RedisTarget() = default;
  RedisTarget(const RedisTarget &) = delete;
  RedisTarget &operator=(const RedisTarget &) = delete;
  ~RedisTarget();
};

// Reads url into target (fresh, as constructed). False for a malformed URL:
// another scheme (rediss:// too), no host, a port outside 1..65535, a db
// that is not a whole number below 2^31, a query, credentials without ':'
// or with an empty password, a bad or NUL percent-escape, a relative
// socket path.
bool parse_redis_url(const char *url, RedisTarget *target);

#endif
