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
// The URL is read by redis_url.cpp. Sections, in file order:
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
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "handles.h"
#include "kelvorin-redis.h"
#include "nonce_store_type.h"
#include "redis_url.h"

namespace {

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
  MdCtxPtr ctx(EVP_MD_CTX_new());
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
  RedisTarget target;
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

using Reply = std::unique_ptr<redisReply, Release<freeReplyObject>>;

// One command with the time left as the socket's timeout; null when it
// failed or came too late.
Reply command(redisContext *context, long long deadline, int argc, const char **argv,
              const size_t *lengths) {
  struct timeval left;
  if (!time_left(deadline, &left) || redisSetTimeout(context, left) != REDIS_OK)
    return Reply();
  return Reply(static_cast<redisReply *>(redisCommandArgv(context, argc, argv, lengths)));
}

bool is_ok(const Reply &reply) {
  return reply && reply->type == REDIS_REPLY_STATUS && std::strcmp(reply->str, "OK") == 0;
}

// Opens the thread's connection: connect, AUTH, SELECT, all before deadline.
bool open_connection(const RedisStore *store, Connection *connection, long long deadline) {
  struct timeval left;
  if (!time_left(deadline, &left)) return false;
  const RedisTarget &target = store->target;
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
      lengths[argc++] = std::strlen(target.user.text);
    }
    argv[argc] = target.password.text;
    lengths[argc++] = std::strlen(target.password.text);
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
  if (!parse_redis_url(url, &store->target)) return nullptr;
  store->base.type = &kRedisStoreType;
  store->serial = next_serial.fetch_add(1);
  store->window = window_seconds;
  // A day is as good as forever, and keeps the deadline far from overflow.
  store->timeout_ms = timeout_ms == 0 ? 100 : std::min(timeout_ms, 86400000l);
  store->shared = std::make_shared<Shared>();
  return &store.release()->base;
}
