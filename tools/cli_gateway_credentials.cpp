// SPDX-License-Identifier: MIT
//
// The gateway's credentials file: read whole (refused when others may read
// it), split into lines and fields, each consumer's secret or PEM file and
// each token's secret kept in one immutable snapshot, looked up by the
// verifier's callbacks. The main path is load_gateway_credentials(); a
// reload builds a new snapshot and swaps it in (cli_gateway.cpp).
#include "cli_gateway.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "handles.h"
#include "xmalloc.h"

namespace cli {

namespace {

// A credentials file of thousands of consumers stays far below this; a PEM
// certificate below 64 KiB.
constexpr size_t kFileLimit = 64u << 20;
constexpr size_t kPemLimit = 64u << 10;

// A std::string whose bytes are wiped before it goes.
struct Secret {
  std::string text;
  // Built in place in its map and never moved: a moved short string would
  // leave its bytes behind.
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

struct Consumer {
  bool rsa = false;  // secret holds a PEM certificate or public key
  Secret secret;     // the shared secret, or the PEM text
};

// Reads a whole file by its descriptor; false with errno set.
bool read_fd(int fd, size_t limit, TextBuilder *out) {
  text_append(out, "", 0);
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out->length + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      ok = false;
      break;
    }
    text_append(out, buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

std::string errno_text(const char *what, const char *path, int err) {
  return std::string(what) + " '" + path + "': " + std::strerror(err);
}

// Reads fd to its end (at most limit bytes) into *text and closes it; on
// failure *text is released and *error says "<what> 'path': <why>".
bool read_whole_and_close(int fd, size_t limit, const char *what, const char *path,
                          TextBuilder *text, std::string *error) {
  const bool ok = read_fd(fd, limit, text);
  const int err = errno;
  close(fd);
  if (ok) return true;
  text_release(text);
  *error = errno_text(what, path, err);
  return false;
}

// The PEM file of an RSA consumer: public, but it must hold a certificate
// or a public key that libcrypto can read, so that a typo shows at load
// time and not as "unknown consumer" at the first request.
bool read_pem(const char *path, std::string *pem, std::string *error) {
  // Non-blocking, and a regular file only: a FIFO or a device named here
  // must not hang the reload (and with it the signal loop).
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno_text("cannot read", path, errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = std::string("'") + path + "' is not a regular file";
    return false;
  }
  TextBuilder text = {nullptr, 0, 0};
  if (!read_whole_and_close(fd, kPemLimit, "cannot read", path, &text, error)) return false;
  bool usable = false;
  for (int kind = 0; kind < 2 && !usable; ++kind) {
    BioPtr bio(BIO_new_mem_buf(text.text, static_cast<int>(text.length)));
    if (!bio) break;
    if (kind == 0) usable = X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) != nullptr;
    else usable = PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) != nullptr;
  }
  if (usable) pem->assign(text.text, text.length);
  text_release(&text);
  if (!usable) *error = std::string("no PEM certificate or public key in '") + path + "'";
  return usable;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool has_control(std::string_view v) {
  for (char ch : v)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
  return false;
}

// Consumer key and token in one map key: a NUL cannot occur in either.
std::string token_key(std::string_view consumer_key, std::string_view token) {
  std::string key(consumer_key);
  key.push_back('\0');
  key.append(token);
  return key;
}

}  // namespace

struct GatewayCredentials {
  std::unordered_map<std::string, Consumer> consumers;
  std::unordered_map<std::string, Secret> tokens;

  // One line; false with *error set. The error names the line and the key,
  // never a secret.
  bool add_line(std::string_view line, std::string *error) {
    std::vector<std::string_view> f = fields_of(line);
    if (f.empty() || f[0].front() == '#') return true;
    for (std::string_view field : f)
      if (has_control(field)) {
        *error = "a control character";
        return false;
      }
    if (f[0] == "consumer") {
      if (f.size() != 3) {
        *error = "give 'consumer KEY SECRET' or 'consumer KEY @/path/cert.pem'";
        return false;
      }
      std::string key(f[1]);
      if (consumers.count(key) != 0) {
        *error = "consumer '" + key + "' given twice";
        return false;
      }
      if (f[2].front() == '@') {
        std::string path(f[2].substr(1));
        if (path.empty() || path.front() != '/') {
          *error = "give the certificate of '" + key + "' as @/absolute/path";
          return false;
        }
        Consumer &c = consumers[key];
        c.rsa = true;
        return read_pem(path.c_str(), &c.secret.text, error);
      }
      consumers[key].secret.text.assign(f[2].data(), f[2].size());
      return true;
    }
    if (f[0] == "token") {
      if (f.size() != 4) {
        *error = "give 'token CONSUMER_KEY TOKEN SECRET'";
        return false;
      }
      std::string key = token_key(f[1], f[2]);
      if (tokens.count(key) != 0) {
        *error = "token '" + std::string(f[2]) + "' of '" + std::string(f[1]) + "' given twice";
        return false;
      }
      tokens[key].text.assign(f[3].data(), f[3].size());
      return true;
    }
    *error = "a line starts with 'consumer', 'token' or '#'";
    return false;
  }
};

GatewayCredentials *load_gateway_credentials(const char *path, std::string *error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno_text("cannot read credentials file", path, errno);
    return nullptr;
  }
  struct stat st;
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    int err = stated ? EINVAL : errno;
    close(fd);
    *error = errno_text("cannot read credentials file", path, err);
    return nullptr;
  }
  // Like ssh with its keys: a file others may read or write holds no
  // secret any more, and the operator should hear it at once.
  if ((st.st_mode & 077) != 0) {
    close(fd);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = std::string("credentials file '") + path + "' is open to other users (mode " + mode +
             "): run chmod 600 '" + path + "'";
    return nullptr;
  }
  TextBuilder text = {nullptr, 0, 0};
  if (!read_whole_and_close(fd, kFileLimit, "cannot read credentials file", path, &text, error))
    return nullptr;
  GatewayCredentials *c = parse_gateway_credentials(text.text, text.length, path, error);
  text_release(&text);
  return c;
}

GatewayCredentials *parse_gateway_credentials(const char *text, size_t length, const char *name,
                                              std::string *error) {
  GatewayCredentials *c = new GatewayCredentials();
  std::string_view all(text != nullptr ? text : "", text != nullptr ? length : 0);
  size_t at = 0;
  int number = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    ++number;
    std::string why;
    if (!c->add_line(line, &why)) {
      *error = std::string(name) + ", line " + std::to_string(number) + ": " + why;
      delete c;
      return nullptr;
    }
  }
  for (const auto &t : c->tokens) {
    std::string consumer = t.first.substr(0, t.first.find('\0'));
    if (c->consumers.count(consumer) == 0) {
      *error = std::string(name) + ": a token of consumer '" + consumer +
               "', which has no 'consumer' line";
      delete c;
      return nullptr;
    }
  }
  return c;
}

void free_gateway_credentials(GatewayCredentials *credentials) { delete credentials; }

size_t gateway_consumer_count(const GatewayCredentials *c) { return c->consumers.size(); }
size_t gateway_token_count(const GatewayCredentials *c) { return c->tokens.size(); }

char *gateway_consumer_secret(const GatewayCredentials *c, const char *consumer_key, int method) {
  auto it = c->consumers.find(consumer_key);
  if (it == c->consumers.end() || it->second.rsa != is_rsa_method(method)) return nullptr;
  return xstrdup(it->second.secret.text.c_str());
}

char *gateway_token_secret(const GatewayCredentials *c, const char *consumer_key,
                           const char *token) {
  auto it = c->tokens.find(token_key(consumer_key, token));
  return it == c->tokens.end() ? nullptr : xstrdup(it->second.text.c_str());
}

}  // namespace cli
