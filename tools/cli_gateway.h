// SPDX-License-Identifier: MIT
//
// The parts of `kelvorin gateway` and of `kelvorin verify --nonce-store`
// shared between their files:
//   cli_gateway_credentials.cpp  the credentials file: read, checked, looked up
//   cli_nonce_store.cpp          --nonce-store: the in-process store or Redis
//   cli_gateway.cpp              the server: libmicrohttpd, verdicts, signals
#ifndef KELVORIN_TOOLS_CLI_GATEWAY_H
#define KELVORIN_TOOLS_CLI_GATEWAY_H

#include <kelvorin.h>

#include <string>

namespace cli {

// ---------------------------------------------------------------------------
// The credentials file (cli_gateway_credentials.cpp)
// ---------------------------------------------------------------------------
//
//   # comment
//   consumer KEY SECRET             HMAC and PLAINTEXT: the shared secret
//   consumer KEY @/path/cert.pem    RSA methods: a certificate or public key
//   token CONSUMER_KEY TOKEN SECRET
//
// Fields are separated by spaces or tabs. The file must be a regular file
// of mode 0600 or stricter; the PEM files it names are public and are read
// when the credentials are.

// An immutable snapshot of the file; its secrets are wiped when it is freed.
struct GatewayCredentials;

// Reads and checks path. Null with *error set (a line number and what is
// wrong with it, never a secret) on failure.
GatewayCredentials *load_gateway_credentials(const char *path, std::string *error);
// The same on the file's text (name for the messages); the PEM files it
// names are read. fuzz/fuzz_gateway_credentials.cpp holds it to its lines.
GatewayCredentials *parse_gateway_credentials(const char *text, size_t length, const char *name,
                                              std::string *error);
void free_gateway_credentials(GatewayCredentials *credentials);
// How many consumers and tokens a snapshot holds, for the log.
size_t gateway_consumer_count(const GatewayCredentials *credentials);
size_t gateway_token_count(const GatewayCredentials *credentials);

// The callbacks' answers: a new text (xstrdup) the verifier wipes and frees,
// or null. A consumer with a shared secret is unknown to the RSA methods,
// and one with a certificate to the others.
char *gateway_consumer_secret(const GatewayCredentials *credentials, const char *consumer_key,
                              int method);
char *gateway_token_secret(const GatewayCredentials *credentials, const char *consumer_key,
                           const char *token);

// ---------------------------------------------------------------------------
// The replay store (cli_nonce_store.cpp)
// ---------------------------------------------------------------------------

// Opens the replay store that store (the --nonce-store argument) names:
// "redis://...", "unix://..." or "@FILE" (the URL in a file of mode 0600,
// for a URL with a password, which the process list would show). store
// null: the in-process store.
// The window is 2 x max_skew; max_entries sizes the in-process store (0:
// its default). Null with *error set (never the password).
OAuthNonceStore *open_nonce_store(const char *store, long long max_skew, size_t max_entries,
                                  std::string *error);
// "in-process" or "redis" (store as for open_nonce_store), for the log.
const char *nonce_store_kind(const char *store);

}  // namespace cli

#endif
