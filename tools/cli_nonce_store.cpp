// SPDX-License-Identifier: MIT
//
// --nonce-store: which replay store the gateway and `kelvorin verify` use.
// Without the option the gateway keeps nonces in its own process; with a
// redis:// or unix:// URL they live in Redis (libkelvorin-redis), shared by
// every gateway and verifier that names the same server. A URL with a
// password is read from a file ("@FILE"), never from the command line that
// `ps` shows. The main path is open_nonce_store().
#include "cli_gateway.h"

#ifdef KELVORIN_TOOL_REDIS
#include <kelvorin-redis.h>
#endif

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli.h"

namespace cli {
namespace {

// Whether a redis:// URL carries a password: an '@' before the path.
bool has_password(std::string_view url) {
  constexpr std::string_view kRedis = "redis://";
  if (url.substr(0, kRedis.size()) != kRedis) return false;
  std::string_view rest = url.substr(kRedis.size());
  return rest.substr(0, rest.find('/')).find('@') != std::string_view::npos;
}

// The first line of a URL file of mode 0600 or stricter (it may hold the
// password). The text is wiped by the caller.
bool read_url_file(const char *path, TextBuilder *url, std::string *error) {
  // Non-blocking: opening a FIFO must not hang; only a regular file is read.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = std::string("cannot read nonce store file '") + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    close(fd);
    *error = std::string("nonce store file '") + path +
             "' must be a regular file of mode 0600 or stricter";
    return false;
  }
  char buf[1024];
  ssize_t n;
  do n = read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  int err = errno;
  close(fd);
  if (n < 0) {
    *error = std::string("cannot read nonce store file '") + path + "': " + std::strerror(err);
    return false;
  }
  size_t len = 0;
  while (len < static_cast<size_t>(n) && buf[len] != '\n' && buf[len] != '\r') ++len;
  text_append(url, buf, len);
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

}  // namespace

const char *nonce_store_kind(const char *store) { return store == nullptr ? "in-process" : "redis"; }

OAuthNonceStore *open_nonce_store(const char *store, long long max_skew, size_t max_entries,
                                  std::string *error) {
  const long long window = 2 * (max_skew > 0 ? max_skew : 600);
  if (store == nullptr) {
    OAuthNonceStore *opened = oauth_nonce_store_new(window, max_entries);
    if (opened == nullptr) *error = "cannot make a nonce store of that size";
    return opened;
  }
  TextBuilder url = {nullptr, 0, 0};
  if (store[0] == '@') {
    if (!read_url_file(store + 1, &url, error)) {
      text_release(&url);
      return nullptr;
    }
  } else {
    if (has_password(store)) {
      *error =
          "--nonce-store: a password on the command line is visible to other users; put the URL "
          "in a file of mode 0600 and give --nonce-store @FILE";
      return nullptr;
    }
    text_append_cstr(&url, store);
  }
  std::string_view u(url.text != nullptr ? url.text : "");
  OAuthNonceStore *opened = nullptr;
  if (u.substr(0, 8) != "redis://" && u.substr(0, 7) != "unix://")
    *error = "--nonce-store: give a redis://host[:port][/db] or unix:///path URL";
#ifdef KELVORIN_TOOL_REDIS
  else if ((opened = oauth_nonce_store_redis_new(url.text, window, 0)) == nullptr)
    // The URL itself is not repeated: it may hold the password.
    *error = "--nonce-store: malformed Redis URL";
#else
  else *error = "--nonce-store: this kelvorin was built without the Redis store";
#endif
  text_release(&url);
  return opened;
}

}  // namespace cli
