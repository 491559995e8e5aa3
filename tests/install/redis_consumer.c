/* SPDX-License-Identifier: MIT */
/* A downstream C99 program of libkelvorin-redis: a malformed URL gives no
 * store; a store on a port where nothing listens answers -1 (it fails
 * closed) and is freed through libkelvorin. */
#include <kelvorin-redis.h>
#include <stdio.h>

int main(void) {
  OAuthNonceStore *bad = oauth_nonce_store_redis_new("redis://", 600, 0);
  OAuthNonceStore *store = oauth_nonce_store_redis_new("redis://127.0.0.1:1", 600, 50);
  int answer;
  if (bad != NULL || store == NULL) {
    fputs("redis consumer: the URLs were not told apart\n", stderr);
    return 1;
  }
  answer = oauth_nonce_store_check(store, "ck", NULL, "n", 1);
  oauth_nonce_store_free(store);
  if (answer != -1) {
    fprintf(stderr, "redis consumer: a store with nothing behind it answered %d\n", answer);
    return 1;
  }
  puts("redis consumer: a store made, checked (-1: nothing listens) and freed");
  return 0;
}
