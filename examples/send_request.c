/* SPDX-License-Identifier: MIT */
/*
 * send_request: signs and sends a GET in one call with oauth_send() (the
 * signature in the Authorization header), following redirects and retrying
 * a busy service, each attempt signed afresh, and prints the reply's status
 * and body.
 *
 *   KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... \
 *   KELVORIN_TOKEN=... KELVORIN_TOKEN_SECRET=... \
 *     ./send_request 'http://127.0.0.1:8080/photos?size=original'
 *
 * The token and its secret are optional. Build against an installed
 * kelvorin with:
 *
 *   cc send_request.c $(pkg-config --cflags --libs kelvorin) -o send_request
 */
#include <kelvorin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  OAuthCredentials keys;
  OAuthRequestOptions options;
  OAuthResponse reply;
  int result;

  if (argc != 2) {
    fprintf(stderr, "usage: send_request URL\n");
    return 2;
  }
  memset(&keys, 0, sizeof keys);
  keys.method = METHOD_HMAC_SHA1;
  keys.consumer_key = getenv("KELVORIN_CONSUMER_KEY");
  keys.consumer_secret = getenv("KELVORIN_CONSUMER_SECRET");
  keys.token = getenv("KELVORIN_TOKEN");
  keys.token_secret = getenv("KELVORIN_TOKEN_SECRET");
  if (keys.consumer_key == NULL || keys.consumer_secret == NULL) {
    fprintf(stderr, "send_request: set KELVORIN_CONSUMER_KEY and KELVORIN_CONSUMER_SECRET\n");
    return 2;
  }

  /* Zero means the default (or the CURLOPT_* environment variable); size
   * tells the library how much of the struct this program knows. */
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.timeout_ms = 30000;
  options.follow_redirects = 5;
  options.retries = 2;

  result = oauth_send(&keys, "GET", argv[1], NULL, NULL, NULL, 0, &options, &reply);
  if (result != 0) {
    /* libcurl's code (7: could not connect, 28: timed out, ...), or -1
     * when the request was refused before anything was sent. */
    fprintf(stderr, "send_request: %s (%d)\n", reply.error, result);
    oauth_response_free(&reply);
    return 1;
  }
  printf("%ld\n", reply.status);
  fwrite(reply.body, 1, reply.body_len, stdout);
  oauth_response_free(&reply);
  return 0;
}
