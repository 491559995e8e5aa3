// SPDX-License-Identifier: MIT
// The local OAuth 1.0 provider (tests/support/oauth_provider.py, built on
// oauthlib) as a peer for end-to-end tests, and a small runner for child
// processes. Each test process starts its own provider on an ephemeral port
// in a private temporary directory; its standard input is a pipe from the
// test, so it also ends when the test process dies.
#ifndef KELVORIN_TESTS_E2E_PROVIDER_H
#define KELVORIN_TESTS_E2E_PROVIDER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "../support/common.h"

namespace e2e {

// The provider's one consumer and token (see oauth_provider.py).
constexpr const char *CONSUMER_KEY = "kelvorinDemoConsumer";
constexpr const char *CONSUMER_SECRET = "consumer.secret-for_kelvorin~1";
constexpr const char *TOKEN = "kelvorinDemoAccessToken";
constexpr const char *TOKEN_SECRET = "token.secret-for_kelvorin~2";

struct Provider {
  pid_t pid = -1;
  int stdin_fd = -1;
  int port = 0;
  std::string dir;       // private temporary directory
  std::string base;      // "http://127.0.0.1:PORT"
  std::string key_pem;   // the test RSA private key
  std::string key_path;  // ... and its file
};

// Makes the RSA key pair and starts the provider (on port, or on a free
// one for 0); false with *error set on failure.
bool start_provider(Provider *p, std::string *error, int port = 0);
void stop_provider(Provider *p);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed or not started
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with exactly the environment env (plus PATH and the
// sanitizer options of this process), feeding it input; killed after
// timeout_s seconds.
RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      const std::string &input = "", int timeout_s = 60);

// The value of "key" in the provider's one-line JSON answer, for string
// values without escapes; "<absent>" when there is none.
std::string json_field(const std::string &answer, const std::string &key);

std::string read_file(const std::string &path);

// Takes a text the library returned and frees it ("<null>" for null).
using test_support::take;

}  // namespace e2e

#endif
