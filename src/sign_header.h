/* SPDX-License-Identifier: MIT */
/* The Authorization header of a request whose body is streamed: the one
 * entry into the signing pipeline besides the exported ones that
 * oauth_send() needs. */
#ifndef KELVORIN_SIGN_HEADER_H
#define KELVORIN_SIGN_HEADER_H

/* oauth_sign_header() for a body that is not in memory (a file sent as it
 * is read): body_hash is its "oauth_body_hash=..." element, as
 * oauth_body_hash_file2() makes it, or null for none; the body counts as
 * not a form. http_method null means "POST". Returns a new text (wipe it:
 * PLAINTEXT puts the secrets in it); null as oauth_sign_header() gives. */
char *sign_header_streamed(const char *http_method, const char *url, const char *body_hash,
                           int method, const char *realm, const char *consumer_key,
                           const char *consumer_secret, const char *token,
                           const char *token_secret);

#endif
