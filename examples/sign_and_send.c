/* SPDX-License-Identifier: MIT */
/*
 * sign_and_send: signs a GET request with HMAC-SHA1, sends it and prints
 * the reply body.
 *
 *   KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... \
 *   KELVORIN_TOKEN=... KELVORIN_TOKEN_SECRET=... \
 *     ./sign_and_send 'http://127.0.0.1:8080/photos?size=original'
 *
 * The token and its secret are optional. Build against an installed
 * kelvorin with:
 *
 *   cc sign_and_send.c $(pkg-config --cflags --libs kelvorin) -o sign_and_send
 */
#include <kelvorin.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  const char *consumer_key = getenv("KELVORIN_CONSUMER_KEY");
  const char *consumer_secret = getenv("KELVORIN_CONSUMER_SECRET");
  const char *token = getenv("KELVORIN_TOKEN");
  const char *token_secret = getenv("KELVORIN_TOKEN_SECRET");
  char *signed_url;
  char *reply;

  if (argc != 2) {
    fprintf(stderr, "usage: sign_and_send URL\n");
    return 2;
  }
  if (consumer_key == NULL || consumer_secret == NULL) {
    fprintf(stderr, "sign_and_send: set KELVORIN_CONSUMER_KEY and KELVORIN_CONSUMER_SECRET\n");
    return 2;
  }

  /* The signed URL: the query sorted, the OAuth parameters and the
   * signature added. It is ours to free. */
  signed_url = oauth_sign_url2(argv[1], NULL, METHOD_HMAC_SHA1, NULL, consumer_key, consumer_secret,
                               token, token_secret);

  /* The reply body, or NULL when the request failed. */
  reply = oauth_http_get(signed_url, NULL);
  free(signed_url);
  if (reply == NULL) {
    fprintf(stderr, "sign_and_send: request failed\n");
    return 1;
  }
  fputs(reply, stdout);
  free(reply);
  return 0;
}
