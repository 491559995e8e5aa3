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

#include <openssl/crypto.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

// The names --signature-method takes (in any case), one per method.
struct MethodName {
  const char *name;
  int method;
};
constexpr MethodName kMethodNames[] = {
    {"HMAC-SHA1", METHOD_HMAC_SHA1},     {"HMAC-SHA256", METHOD_HMAC_SHA256},
    {"HMAC-SHA512", METHOD_HMAC_SHA512}, {"RSA-SHA1", METHOD_RSA_SHA1},
    {"RSA-SHA256", METHOD_RSA_SHA256},   {"RSA-SHA512", METHOD_RSA_SHA512},
    {"PLAINTEXT", METHOD_PLAINTEXT},
};

const char *nonempty_env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

int parse_method(const char *word, int *method) {
  if (word == nullptr) {
    *method = METHOD_HMAC_SHA1;
    return kExitOk;
  }
  for (const MethodName &m : kMethodNames) {
    if (strcasecmp(word, m.name) == 0) {
      *method = m.method;
      return kExitOk;
    }
  }
  return fail(kExitUsage,
              "unknown signature method '%s': use HMAC-SHA1, HMAC-SHA256, HMAC-SHA512, "
              "RSA-SHA1, RSA-SHA256, RSA-SHA512 or PLAINTEXT",
              word);
}

namespace {

// A secret file is read whole; a PEM key of 16384 bits is below 13 KiB.
constexpr size_t kSecretFileLimit = 64 * 1024;

// Reads a secret file ("-": standard input) into *store. Like ssh with its
// keys, a file that other users may read is refused: the secret in it is
// not a secret any more, and the user should know.
int read_secret_file(const char *path, TextBuilder *store) {
  const bool is_stdin = std::strcmp(path, "-") == 0;
  int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return fail(kExitUsage, "cannot read secret file '%s': %s", path, std::strerror(errno));
  struct stat st;
  int status = kExitOk;
  if (fstat(fd, &st) != 0) {
    status = fail(kExitUsage, "cannot read secret file '%s': %s", path, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    status = fail(kExitUsage, "cannot read secret file '%s': %s", path, std::strerror(EISDIR));
  } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    status = fail(kExitUsage,
                  "secret file '%s' can be read by other users (mode %04o): run chmod 600 '%s'",
                  path, static_cast<unsigned>(st.st_mode & 07777), path);
  }
  text_append(store, "", 0);
  char buf[4096];
  while (status == kExitOk) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail(kExitUsage, "cannot read secret file '%s': %s", path, std::strerror(errno));
    } else if (n == 0) {
      break;
    } else if (store->length + static_cast<size_t>(n) > kSecretFileLimit) {
      status = fail(kExitUsage, "secret file '%s' is larger than %zu KiB", path,
                    kSecretFileLimit / 1024);
    } else {
      text_append(store, buf, static_cast<size_t>(n));
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (!is_stdin) close(fd);
  return status;
}

// A secret from its file (which wins) or from its environment variable; a
// variable set to the empty text is an empty secret, an unset one none.
int load_secret(const char *file, const char *variable, bool keep_line_break, TextBuilder *store,
                const char **secret) {
  if (file != nullptr) {
    int status = read_secret_file(file, store);
    if (status != kExitOk) return status;
    if (!keep_line_break) strip_line_break(store);
    *secret = store->text;
    return kExitOk;
  }
  *secret = std::getenv(variable);
  return kExitOk;
}

}  // namespace

const char *method_name(int method) {
  for (const MethodName &m : kMethodNames)
    if (m.method == method) return m.name;
  return "?";
}

bool is_rsa_method(int method) {
  return method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
}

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
  // A request token is asked for with the consumer's credentials alone,
  // whatever token the environment still holds from an earlier flow.
  if (o->command == kCommandTokenRequest) c->token = nullptr;

  bool rsa = is_rsa_method(c->method);
  status = load_secret(o->value[kOptionConsumerSecretFile], "KELVORIN_CONSUMER_SECRET", rsa,
                       &c->consumer_secret_file, &c->consumer_secret);
  if (status != kExitOk) return status;
  if (rsa) {
    if (c->consumer_secret == nullptr || c->consumer_secret[0] == '\0')
      return fail(kExitUsage,
                  "missing RSA private key: use --consumer-secret-file with a PEM file "
                  "or set KELVORIN_CONSUMER_SECRET");
    // The RSA methods sign with the private key alone; a token secret
    // appended to the PEM text would only damage it.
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
