/* SPDX-License-Identifier: MIT */
/* A plain C99 program built against the installed library: it sees only
 * the installed header and links only the installed shared object. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kelvorin.h>

/* Checks a few library calls against known answers. Mismatches are counted here rather than ending
   the run, and a nonzero count makes the exit status 1. */
static int failures = 0;

/* Takes ownership of got and frees it, so a library result can be passed straight in; null counts
   as a failure. */
static void expect_text(const char *what, char *got, const char *want) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    ++failures;
  }
  free(got);
}

int main(void) {
  unsigned char decoded[16];
  char **params = NULL;
  int count;
  int decoded_count;

  expect_text("escape", oauth_url_escape("a b&c=d~"), "a%20b%26c%3Dd~");
  expect_text("base64", oauth_encode_base64(0, (const unsigned char *)"foobar"), "Zm9vYmFy");

  /* Zm9v gives "foo" and Yg== gives "b", hence 4 bytes. */
  decoded_count = oauth_decode_base64(decoded, "Zm9vYg==");
  if (decoded_count != 4 || memcmp(decoded, "foob", 4) != 0) {
    fprintf(stderr, "decode: got %d bytes\n", decoded_count);
    ++failures;
  }

  /* Three elements: the URL without its query, then the two parameters in their original order,
     with '+' read as a space. */
  count = oauth_split_url_parameters("http://host:80/p?b=2&a=x+y", &params);
  if (count != 3) {
    fprintf(stderr, "split: got %d elements\n", count);
    ++failures;
  } else {
    expect_text("serialize", oauth_serialize_url(count, 0, params), "http://host/p?b=2&a=x%20y");
  }
  oauth_free_array(&count, &params);

  if (failures == 0) puts("consumer: all checks passed");
  return failures == 0 ? 0 : 1;
}
