/* SPDX-License-Identifier: MIT */
/*
 * send_many: signs and sends the same GET to URL twenty times at once, 8 in
 * flight, with oauth_send_many(), and prints the first reply body when
 * every request got a 2xx reply.
 *
 *   KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... \
 *   KELVORIN_TOKEN=... KELVORIN_TOKEN_SECRET=... \
 *     ./send_many 'https://api.example.com/orders?page=1'
 *
 * The token and its secret are optional. Each request is signed when it
 * starts, with a nonce of its own. Build against an installed kelvorin
 * with:
 *
 *   cc send_many.c $(pkg-config --cflags --libs kelvorin) -o send_many
 */
#include <kelvorin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { COUNT = 20, IN_FLIGHT = 8 };

int main(int argc, char **argv) {
  OAuthCredentials keys = {METHOD_HMAC_SHA1, NULL, NULL, NULL, NULL, NULL};
  OAuthRequestOptions options;
  OAuthRequest requests[COUNT];
  OAuthResponse responses[COUNT];
  int results[COUNT];
  size_t replies;
  int ok = 1;
  int i;

  if (argc != 2) {
    fprintf(stderr, "usage: send_many URL\n");
    return 2;
  }
  keys.consumer_key = getenv("KELVORIN_CONSUMER_KEY");
  keys.consumer_secret = getenv("KELVORIN_CONSUMER_SECRET");
  keys.token = getenv("KELVORIN_TOKEN");
  keys.token_secret = getenv("KELVORIN_TOKEN_SECRET");
  if (keys.consumer_key == NULL || keys.consumer_secret == NULL) {
    fprintf(stderr, "send_many: set KELVORIN_CONSUMER_KEY and KELVORIN_CONSUMER_SECRET\n");
    return 2;
  }
  memset(&options, 0, sizeof options); /* every default */
  options.size = sizeof options;         /* the fields this program knows */
  options.retries = 2;                   /* a 429 or 503 is tried again, signed afresh */

  for (i = 0; i < COUNT; ++i) {
    OAuthRequest r = {"GET", NULL, NULL, NULL, NULL, 0};
    r.url = argv[1];
    requests[i] = r;
  }
  replies = oauth_send_many(&keys, requests, COUNT, &options, IN_FLIGHT, responses, results);

  for (i = 0; i < COUNT; ++i) {
    if (results[i] != 0) {
      fprintf(stderr, "send_many: request %d failed (%d): %s\n", i, results[i],
              responses[i].error);
      ok = 0;
    } else if (responses[i].status < 200 || responses[i].status > 299) {
      fprintf(stderr, "send_many: request %d: status %ld\n", i, responses[i].status);
      ok = 0;
    }
  }
  if (ok && replies == COUNT) printf("%s", responses[0].body);
  /* Every response is the caller's, whatever its result. */
  for (i = 0; i < COUNT; ++i) oauth_response_free(&responses[i]);
  return ok && replies == COUNT ? 0 : 1;
}
