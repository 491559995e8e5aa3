// SPDX-License-Identifier: MIT
// A verifier as a server runs it, for the Redis tests: one process with a
// store on the Redis server named by the environment (KELVORIN_TEST_STORE_URL,
// so that a password stays out of the process list; KELVORIN_TEST_TIMEOUT_MS
// optional). It reads one signed GET URL a line on standard input and
// writes the verdict's number a line on standard output, until end of input.
// Consumer "ck" (secret "c&s"), token "tk" (secret "t s").
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvorin-redis.h"

namespace {

char *consumer_secret(void *, const char *consumer_key, int) {
  return std::strcmp(consumer_key, "ck") == 0 ? strdup("c&s") : nullptr;
}
char *token_secret(void *, const char *, const char *token) {
  return std::strcmp(token, "tk") == 0 ? strdup("t s") : nullptr;
}

}  // namespace

int main() {
  const char *url = std::getenv("KELVORIN_TEST_STORE_URL");
  const char *timeout = std::getenv("KELVORIN_TEST_TIMEOUT_MS");
  OAuthNonceStore *store =
      oauth_nonce_store_redis_new(url, 1200, timeout != nullptr ? std::atol(timeout) : 0);
  if (store == nullptr) {
    std::puts("no store");
    return 2;
  }
  OAuthVerifier verifier = {store, consumer_secret, token_secret, oauth_nonce_store_check,
                            0,     0,               0};
  static char line[16384];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    const int verdict =
        oauth_verify_request(&verifier, "GET", line, nullptr, nullptr, nullptr, 0);
    std::printf("%d\n", verdict);
    std::fflush(stdout);
  }
  oauth_nonce_store_free(store);
  return 0;
}
