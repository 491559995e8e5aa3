// SPDX-License-Identifier: MIT
// libkelvorin-redis: oauth_nonce_store_redis_new, a nonce store that lives
// on a Redis server, checked and freed through libkelvorin's
// oauth_nonce_store_check/_free (src/nonce_store_type.h: the store starts
// with its table of functions).
//
// One check is one "SET kelvorin:nonce:<digest> 1 NX EX <window>" on the
// calling thread's own connection: Redis answers +OK when it set the key
// (the nonce is new) and a null when it existed (seen). Everything else,
// an error reply, a broken connection, no answer before the deadline, is
// -1, and the connection is dropped so that the thread's next check opens
// a new one: a Redis that was restarted is used again without the server
// restarting.
//
// Connections: each thread keeps a list of its connections, one per store
// it checked (ThreadConnections, a thread_local whose destructor closes
// them when the thread ends). A store also knows its connections (Shared,
// kept alive by each of them), so that oauth_nonce_store_free closes those
// of every thread; the thread drops the closed entry on its next visit.
//
// Sections, in file order:
//   URLs           parse_url: redis://[[user]:password@]host[:port][/db], unix:///path
//   Keys           key_of: the SHA-256 of the length-prefixed parts, in hex
//   Connections    Shared, Connection, ThreadConnections, open_connection
//   Checks         redis_check (the main path), redis_destroy
//   Exported       oauth_nonce_store_redis_new
#include <hiredis/hiredis.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kelvorin-redis.h"
#include "nonce_store_type.h"

namespace {

// ---------------------------------------------------------------------------
// URLs
// ---------------------------------------------------------------------------

// A text the store owns, wiped before it is freed (a user name or a
// password).
struct Wiped {
  char *text = nullptr;
  size_t length = 0;
  Wiped() = default;
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
  ~Wiped() { reset(); }
  void reset() {
    if (text != nullptr) {
      OPENSSL_cleanse(text, length);
      std::free(text);
    }
    text = nullptr;
    length = 0;
  }
};

struct Target {
  std::string_view host_view;  // into the URL while parsing
  char *host = nullptr;        // a host name or address, or null for a socket
  char *socket_path = nullptr;
  int port = 6379;
  long db = 0;
  Wiped user, password;
  ~Target() {
    std::free(host);
    std::free(socket_path);
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes text into out (a new text); false for a bad escape or a
// decoded NUL byte.
bool decode_into(std::string_view text, Wiped *out) {
  out->text = static_cast<char *>(std::malloc(text.size() + 1));
  if (out->text == nullptr) return false;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return false;
    out->text[n++] = c;
  }
  out->text[n] = '\0';
  out->length = n;
  return true;
}

bool whole_number(std::string_view text, long max, long *value) {
  if (text.empty() || text.size() > 10) return false;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *value = n;
  return true;
}

char *copy_of(std::string_view text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// A host: a name or IPv4 address of letters, digits, '-', '.' and '_', or
// an IPv6 address in brackets.
bool parse_host(std::string_view text, std::string_view *host, std::string_view *rest) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    *host = text.substr(1, close - 1);
    for (char c : *host)
      if (hex_value(c) < 0 && c != ':' && c != '.') return false;
    *rest = text.substr(close + 1);
    return true;
  }
  size_t end = 0;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                               text[end] == '-' || text[end] == '.' || text[end] == '_'))
    ++end;
  if (end == 0) return false;
  *host = text.substr(0, end);
  *rest = text.substr(end);
  return true;
}

bool parse_url(const char *url, Target *target) {
  std::string_view text(url);
  constexpr std::string_view kRedis = "redis://", kUnix = "unix://";
  if (text.substr(0, kUnix.size()) == kUnix) {
    const std::string_view path = text.substr(kUnix.size());
    if (path.size() < 2 || path[0] != '/') return false;
    target->socket_path = copy_of(path);
    return target->socket_path != nullptr;
  }
  if (text.substr(0, kRedis.size()) != kRedis) return false;
  text.remove_prefix(kRedis.size());

  // [[user]:password@]: the last '@' ends the credentials (a password may
  // hold one only percent-encoded, but be lenient with a raw one).
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = text.substr(0, at);
    const size_t colon = credentials.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view user = credentials.substr(0, colon);
    const std::string_view password = credentials.substr(colon + 1);
    if (password.empty()) return false;
    if (!user.empty() && !decode_into(user, &target->user)) return false;
    if (!decode_into(password, &target->password)) return false;
    text.remove_prefix(at + 1);
  }

  std::string_view host, rest;
  if (!parse_host(text, &host, &rest)) return false;
  if (!rest.empty() && rest[0] == ':') {
    const size_t end = std::min(rest.find('/'), rest.size());
    long port = 0;
    if (!whole_number(rest.substr(1, end - 1), 65535, &port) || port == 0) return false;
    target->port = static_cast<int>(port);
    rest.remove_prefix(end);
  }
  if (!rest.empty()) {
    if (rest[0] != '/') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && !whole_number(rest, 2147483647, &target->db)) return false;
  }
  target->host = copy_of(host);
  return target->host != nullptr;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

constexpr char kKeyPrefix[] = "kelvorin:nonce:";
constexpr size_t kDigestBytes = 16;  // of SHA-256's 32: ample against collisions
constexpr size_t kKeyLength = sizeof kKeyPrefix - 1 + 2 * kDigestBytes;

const EVP_MD *sha256() {
  // Fetched once per process, never changed.
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The key of one nonce: each text with its length before it, the token's
// absence apart from an empty token, the timestamp as 8 bytes. False when
// libcrypto fails.
bool key_of(const char *consumer_key, const char *token, const char *nonce, long long timestamp,
            char key[kKeyLength + 1]) {
  const EVP_MD *md = sha256();
  if (md == nullptr) return false;
  const uint64_t lengths[3] = {std::strlen(consumer_key),
                               token != nullptr ? std::strlen(token) + 1 : 0, std::strlen(nonce)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), lengths, sizeof lengths) != 1 ||
      EVP_DigestUpdate(ctx.get(), &timestamp, sizeof timestamp) != 1 ||
      EVP_DigestUpdate(ctx.get(), consumer_key, lengths[0]) != 1 ||
      (token != nullptr && EVP_DigestUpdate(ctx.get(), token, lengths[1] - 1) != 1) ||
      EVP_DigestUpdate(ctx.get(), nonce, lengths[2]) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1 || digest_length < kDigestBytes)
    return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(key, kKeyPrefix, sizeof kKeyPrefix - 1);
  char *at = key + sizeof kKeyPrefix - 1;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    *at++ = kHex[digest[i] >> 4];
    *at++ = kHex[digest[i] & 15];
  }
  *at = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

struct Connection;

// What a store shares with the connections of every thread; it outlives
// the store while any thread still lists a connection to it.
struct Shared {
  std::mutex lock;
  std::atomic<bool> closed{false};
  std::vector<Connection *> connections;  // under lock
};

struct Connection {
  uint64_t serial;  // of the store; serials are never reused
  std::shared_ptr<Shared> shared;
  redisContext *context = nullptr;  // written under shared->lock
  pid_t pid = 0;                    // the process that opened context
};

void close_context(Connection *connection) {
  std::lock_guard<std::mutex> guard(connection->shared->lock);
  if (connection->context != nullptr) redisFree(connection->context);
  connection->context = nullptr;
}

// Closes and forgets a connection of this thread.
void forget(Connection *connection) {
  {
    std::lock_guard<std::mutex> guard(connection->shared->lock);
    if (connection->context != nullptr) redisFree(connection->context);
    connection->context = nullptr;
    auto &list = connection->shared->connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
  }
  delete connection;
}

struct ThreadConnections {
  std::vector<Connection *> list;
  ThreadConnections() = default;
  ThreadConnections(const ThreadConnections &) = delete;
  ThreadConnections &operator=(const ThreadConnections &) = delete;
  ~ThreadConnections() {
    for (Connection *connection : list) forget(connection);
  }
  // Drops the entries of stores that were freed.
  void sweep() {
    size_t kept = 0;
    for (Connection *connection : list) {
      if (connection->shared->closed.load(std::memory_order_acquire)) forget(connection);
      else list[kept++] = connection;
    }
    list.resize(kept);
  }
};

thread_local ThreadConnections thread_connections;

struct RedisStore {
  OAuthNonceStore base;  // first: libkelvorin dispatches on it
  uint64_t serial;
  Target target;
  long long window;
  long timeout_ms;
  std::shared_ptr<Shared> shared;
};

std::atomic<uint64_t> next_serial{1};

RedisStore *redis_store(OAuthNonceStore *store) { return reinterpret_cast<RedisStore *>(store); }

Connection *connection_for(RedisStore *store) {
  for (Connection *connection : thread_connections.list)
    if (connection->serial == store->serial) return connection;
  thread_connections.sweep();
  Connection *connection = new Connection{store->serial, store->shared};
  {
    std::lock_guard<std::mutex> guard(store->shared->lock);
    store->shared->connections.push_back(connection);
  }
  thread_connections.list.push_back(connection);
  return connection;
}

long long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The time left before deadline (ms) as a timeval; false when none is.
bool time_left(long long deadline, struct timeval *left) {
  const long long ms = deadline - monotonic_ms();
  if (ms <= 0) return false;
  left->tv_sec = static_cast<time_t>(ms / 1000);
  left->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return true;
}

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// One command with the time left as the socket's timeout; null when it
// failed or came too late.
Reply command(redisContext *context, long long deadline, int argc, const char **argv,
              const size_t *lengths) {
  struct timeval left;
  if (!time_left(deadline, &left) || redisSetTimeout(context, left) != REDIS_OK)
    return Reply(nullptr, freeReplyObject);
  return Reply(static_cast<redisReply *>(redisCommandArgv(context, argc, argv, lengths)),
               freeReplyObject);
}

bool is_ok(const Reply &reply) {
  return reply && reply->type == REDIS_REPLY_STATUS && std::strcmp(reply->str, "OK") == 0;
}

// Opens the thread's connection: connect, AUTH, SELECT, all before deadline.
bool open_connection(const RedisStore *store, Connection *connection, long long deadline) {
  struct timeval left;
  if (!time_left(deadline, &left)) return false;
  const Target &target = store->target;
  redisContext *context = target.socket_path != nullptr
                              ? redisConnectUnixWithTimeout(target.socket_path, left)
                              : redisConnectWithTimeout(target.host, target.port, left);
  if (context == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(connection->shared->lock);
    connection->context = context;
    connection->pid = getpid();
  }
  if (context->err != 0) return false;
  if (target.password.text != nullptr) {
    // AUTH [user] password: the arguments go as they are, never through a
    // format string.
    const char *argv[3] = {"AUTH", nullptr, nullptr};
    size_t lengths[3] = {4, 0, 0};
    int argc = 1;
    if (target.user.text != nullptr) {
      argv[argc] = target.user.text;
      lengths[argc++] = target.user.length;
    }
    argv[argc] = target.password.text;
    lengths[argc++] = target.password.length;
    if (!is_ok(command(context, deadline, argc, argv, lengths))) return false;
  }
  if (target.db != 0) {
    char db[24];
    const int n = std::snprintf(db, sizeof db, "%ld", target.db);
    const char *argv[2] = {"SELECT", db};
    const size_t lengths[2] = {6, static_cast<size_t>(n)};
    if (!is_ok(command(context, deadline, 2, argv, lengths))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

// hiredis writes with write(2): on a connection the server closed, that
// would raise SIGPIPE and end the process. The signal is blocked on this
// thread for the command, and one it raised is taken before unblocking.
struct NoSigpipe {
  sigset_t pipe_set, old_set;
  bool was_pending;
  NoSigpipe() {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  }
  ~NoSigpipe() {
    if (!was_pending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  NoSigpipe(const NoSigpipe &) = delete;
  NoSigpipe &operator=(const NoSigpipe &) = delete;
};

int redis_check(OAuthNonceStore *base, const char *consumer_key, const char *token,
                const char *nonce, long long timestamp) {
  RedisStore *store = redis_store(base);
  char key[kKeyLength + 1];
  if (!key_of(consumer_key, token, nonce, timestamp, key)) return -1;
  const long long deadline = monotonic_ms() + store->timeout_ms;
  Connection *connection = connection_for(store);
  NoSigpipe no_sigpipe;
  // A child after fork() shares its parent's socket: closing its copy is
  // harmless, speaking on it would mix the two processes' replies.
  if (connection->context != nullptr && connection->pid != getpid()) close_context(connection);
  if (connection->context == nullptr && !open_connection(store, connection, deadline)) {
    close_context(connection);
    return -1;
  }
  char window[24];
  const int n = std::snprintf(window, sizeof window, "%lld", store->window);
  const char *argv[6] = {"SET", key, "1", "NX", "EX", window};
  const size_t lengths[6] = {3, kKeyLength, 1, 2, 2, static_cast<size_t>(n)};
  Reply reply = command(connection->context, deadline, 6, argv, lengths);
  if (reply && reply->type == REDIS_REPLY_NIL) return 0;
  if (is_ok(reply)) return 1;
  // An error reply, a broken connection or a late answer: a new connection
  // next time (a late answer must not be read as the next check's).
  close_context(connection);
  return -1;
}

void redis_destroy(OAuthNonceStore *base) {
  RedisStore *store = redis_store(base);
  {
    std::lock_guard<std::mutex> guard(store->shared->lock);
    store->shared->closed.store(true, std::memory_order_release);
    for (Connection *connection : store->shared->connections) {
      if (connection->context != nullptr) redisFree(connection->context);
      connection->context = nullptr;
    }
  }
  thread_connections.sweep();
  delete store;
}

constexpr OAuthNonceStoreType kRedisStoreType = {sizeof(OAuthNonceStoreType), redis_check,
                                                 redis_destroy};

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------

OAuthNonceStore *oauth_nonce_store_redis_new(const char *url, long long window_seconds,
                                             long timeout_ms) {
  if (url == nullptr || window_seconds < 1 || window_seconds > (1ll << 40) || timeout_ms < 0)
    return nullptr;
  std::unique_ptr<RedisStore> store(new RedisStore{});
  if (!parse_url(url, &store->target)) return nullptr;
  store->base.type = &kRedisStoreType;
  store->serial = next_serial.fetch_add(1);
  store->window = window_seconds;
  store->timeout_ms = timeout_ms != 0 ? timeout_ms : 100;
  store->shared = std::make_shared<Shared>();
  return &store.release()->base;
}
