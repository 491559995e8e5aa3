// SPDX-License-Identifier: MIT
//
// The kelvorin command's credentials: the signature method, the consumer
// key and token, and the secrets.
//
// Secrets never come from the command line, where other users can read
// them: only from the environment or from files. Secrets read from files
// are wiped before they are released.
#include "cli.h"

#include <kelvorin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace cli {
namespace {

const char *nonempty_env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

int parse_method(const char *word, int *method) {
  if (word == nullptr || strcasecmp(word, "HMAC-SHA1") == 0) {
    *method = METHOD_HMAC_SHA1;
  } else if (strcasecmp(word, "RSA-SHA1") == 0) {
    *method = METHOD_RSA_SHA1;
  } else if (strcasecmp(word, "PLAINTEXT") == 0) {
    *method = METHOD_PLAINTEXT;
  } else {
    return fail(kExitUsage, "unknown signature method '%s': use HMAC-SHA1, RSA-SHA1 or PLAINTEXT",
                word);
  }
  return kExitOk;
}

// A secret from its file (which wins) or from its environment variable; a
// variable set to the empty text is an empty secret, an unset one none.
int load_secret(const char *file, const char *variable, bool keep_line_break, TextBuilder *store,
                const char **secret) {
  if (file != nullptr) {
    if (!read_file(file, store))
      return fail(kExitUsage, "cannot read secret file '%s': %s", file, std::strerror(errno));
    if (!keep_line_break) strip_line_break(store);
    *secret = store->text;
    return kExitOk;
  }
  *secret = std::getenv(variable);
  return kExitOk;
}

}  // namespace

void release_credentials(Credentials *c) {
  text_release(&c->consumer_secret_file);
  text_release(&c->token_secret_file);
}

int load_credentials(const Options *o, Credentials *c) {
  int status = parse_method(o->value[kOptionSignatureMethod], &c->method);
  if (status != kExitOk) return status;
  c->consumer_key = o->value[kOptionConsumerKey] != nullptr ? o->value[kOptionConsumerKey]
                                                            : nonempty_env("KELVORIN_CONSUMER_KEY");
  if (c->consumer_key == nullptr || c->consumer_key[0] == '\0')
    return fail(kExitUsage,
                "missing consumer key: use --consumer-key or set KELVORIN_CONSUMER_KEY");
  c->token =
      o->value[kOptionToken] != nullptr ? o->value[kOptionToken] : nonempty_env("KELVORIN_TOKEN");
  if (c->token != nullptr && c->token[0] == '\0') c->token = nullptr;

  bool rsa = c->method == METHOD_RSA_SHA1;
  status = load_secret(o->value[kOptionConsumerSecretFile], "KELVORIN_CONSUMER_SECRET", rsa,
                       &c->consumer_secret_file, &c->consumer_secret);
  if (status != kExitOk) return status;
  if (rsa) {
    if (c->consumer_secret == nullptr || c->consumer_secret[0] == '\0')
      return fail(kExitUsage,
                  "missing RSA private key: use --consumer-secret-file with a PEM file "
                  "or set KELVORIN_CONSUMER_SECRET");
    // RSA-SHA1 signs with the private key alone; a token secret appended to
    // the PEM text would only damage it.
    c->token_secret = nullptr;
    return kExitOk;
  }
  if (c->consumer_secret == nullptr)
    return fail(kExitUsage,
                "missing consumer secret: set KELVORIN_CONSUMER_SECRET or use "
                "--consumer-secret-file");
  if (c->token == nullptr) return kExitOk;
  status = load_secret(o->value[kOptionTokenSecretFile], "KELVORIN_TOKEN_SECRET", false,
                       &c->token_secret_file, &c->token_secret);
  if (status != kExitOk) return status;
  if (c->token_secret == nullptr)
    return fail(kExitUsage,
                "missing token secret: set KELVORIN_TOKEN_SECRET or use "
                "--token-secret-file");
  return kExitOk;
}

}  // namespace cli
