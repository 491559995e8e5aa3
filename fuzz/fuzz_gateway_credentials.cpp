// SPDX-License-Identifier: MIT
// The credentials file of `kelvorin gateway` (tools/cli_gateway_credentials.cpp)
// on any text: it never crashes or leaks; what it accepts holds exactly the
// consumers and tokens of its lines (looked up as the verifier's callbacks
// do, a shared secret never serving an RSA method); what it refuses it
// refuses with a message that holds no secret of the file.
//
// Input: the file's text. Texts naming a certificate file ("@/") are
// skipped: the parser would read that file.
#include <map>
#include <utility>

#include "cli_gateway.h"
#include "fuzz_common.h"

namespace {

std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> out;
  std::string field;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!field.empty()) out.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) out.push_back(field);
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find("@/") != std::string::npos) return 0;
  std::string error;
  cli::GatewayCredentials *c = cli::parse_gateway_credentials(text.data(), text.size(), "f", &error);

  // The reference reading: the secrets by consumer, by (consumer, token),
  // and every field that names something (it may show in a message).
  std::map<std::string, std::string> consumers;
  std::map<std::pair<std::string, std::string>, std::string> tokens;
  std::vector<std::string> secrets, names;
  for (const std::string &line : lines_of(text)) {
    std::vector<std::string> f = fields_of(line);
    if (f.empty() || f[0][0] == '#') continue;
    for (const std::string &field : f) names.push_back(field);
    if (f[0] == "consumer" && f.size() == 3) {
      consumers.emplace(f[1], f[2]);
      secrets.push_back(f[2]);
    } else if (f[0] == "token" && f.size() == 4) {
      tokens.emplace(std::make_pair(f[1], f[2]), f[3]);
      secrets.push_back(f[3]);
    }
  }

  if (c == nullptr) {
    FUZZ_CHECK(!error.empty());
    // The message may quote keys and tokens ('app1'): with those taken out,
    // no secret of at least 6 bytes (shorter ones occur in any text) that
    // is not also a key or token is left in it.
    std::string rest = error;
    // The parser's own words first (they quote 'consumer' and 'token'),
    // then the quoted names.
    static const char *const kWords[] = {
        "give 'consumer KEY SECRET' or 'consumer KEY @/path/cert.pem'",
        "give 'token CONSUMER_KEY TOKEN SECRET'",
        "a line starts with 'consumer', 'token' or '#'",
        "which has no 'consumer' line",
        "a token of consumer",
        "give the certificate of",
        "as @/absolute/path",
        "given twice",
        "a control character",
    };
    for (const char *w : kWords)
      for (size_t at; (at = rest.find(w)) != std::string::npos;) rest.erase(at, strlen(w));
    for (const std::string &n : names)
      for (size_t at; (at = rest.find("'" + n + "'")) != std::string::npos;)
        rest.erase(at, n.size() + 2);
    for (const std::string &secret : secrets) {
      if (secret.size() < 6) continue;
      int uses = 0;
      for (const std::string &n : names) uses += n.find(secret) != std::string::npos ? 1 : 0;
      if (uses == 1) FUZZ_CHECK(rest.find(secret) == std::string::npos);
    }
    return 0;
  }
  FUZZ_CHECK(cli::gateway_consumer_count(c) == consumers.size());
  FUZZ_CHECK(cli::gateway_token_count(c) == tokens.size());
  for (const auto &kv : consumers) {
    char *hmac = cli::gateway_consumer_secret(c, kv.first.c_str(), METHOD_HMAC_SHA1);
    char *rsa = cli::gateway_consumer_secret(c, kv.first.c_str(), METHOD_RSA_SHA1);
    FUZZ_CHECK(hmac != nullptr && kv.second == hmac);
    FUZZ_CHECK(rsa == nullptr);
    free(hmac);
  }
  for (const auto &kv : tokens) {
    char *secret = cli::gateway_token_secret(c, kv.first.first.c_str(), kv.first.second.c_str());
    FUZZ_CHECK(secret != nullptr && kv.second == secret);
    free(secret);
    FUZZ_CHECK(consumers.count(kv.first.first) == 1);
  }
  char *none = cli::gateway_consumer_secret(c, "\x01no such consumer", METHOD_HMAC_SHA1);
  FUZZ_CHECK(none == nullptr);
  cli::free_gateway_credentials(c);
  return 0;
}
