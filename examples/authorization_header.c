/* SPDX-License-Identifier: MIT */
/*
 * authorization_header: signs a GET request with HMAC-SHA1 in the
 * Authorization header, sends it and prints the reply body. Shows the
 * parameter-array functions: split, sign in place, serialize twice.
 *
 *   KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... \
 *   KELVORIN_TOKEN=... KELVORIN_TOKEN_SECRET=... \
 *     ./authorization_header 'http://127.0.0.1:8080/photos?size=original'
 *
 *   cc authorization_header.c $(pkg-config --cflags --libs kelvorin) -o authorization_header
 */
#include <kelvorin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  const char *consumer_key = getenv("KELVORIN_CONSUMER_KEY");
  const char *consumer_secret = getenv("KELVORIN_CONSUMER_SECRET");
  const char *token = getenv("KELVORIN_TOKEN");
  const char *token_secret = getenv("KELVORIN_TOKEN_SECRET");
  static const char prefix[] = "Authorization: OAuth ";
  char **params = NULL;
  int count;
  char *oauth_params, *target, *header, *reply;

  if (argc != 2) {
    fprintf(stderr, "usage: authorization_header URL\n");
    return 2;
  }
  if (consumer_key == NULL || consumer_secret == NULL) {
    fprintf(stderr,
            "authorization_header: set KELVORIN_CONSUMER_KEY and KELVORIN_CONSUMER_SECRET\n");
    return 2;
  }

  /* Element 0 is the base URL, then the query parameters, decoded. */
  count = oauth_split_url_parameters(argv[1], &params);
  /* Adds the OAuth parameters and the signature to the array (a null
   * post_out: signed as GET). */
  oauth_sign_array2_process(&count, &params, NULL, METHOD_HMAC_SHA1, NULL, consumer_key,
                            consumer_secret, token, token_secret);

  /* The OAuth parameters, quoted and joined by ", ", make the header; the
   * others stay in the URL. */
  oauth_params = oauth_serialize_url_sep(count, 1, params, ", ", SER_ONLY_OAUTH | SER_QUOTE_VALUES);
  target = oauth_serialize_url_sep(count, 0, params, "&", SER_SKIP_OAUTH);
  oauth_free_array(&count, &params);

  header = malloc(sizeof prefix + strlen(oauth_params));
  if (header == NULL) return 1;
  strcpy(header, prefix);
  strcat(header, oauth_params);
  free(oauth_params);

  reply = oauth_http_get2(target, NULL, header);
  free(header);
  free(target);
  if (reply == NULL) {
    fprintf(stderr, "authorization_header: request failed\n");
    return 1;
  }
  fputs(reply, stdout);
  free(reply);
  return 0;
}
