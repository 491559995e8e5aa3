// SPDX-License-Identifier: MIT
// libkelvorin-redis against a real redis-server that each test starts on
// loopback in a temporary folder (tests/support/redis_server.h): the URL
// forms, the check sequences and what lands in Redis, many threads with no
// nonce accepted twice, two verifier processes sharing one server, a server
// stopped (OAUTH_UNAVAILABLE, never VERIFIED) and restarted (verification
// resumes, the verifiers still running), a paused server answered within
// the timeout, a forked child, and a password that shows nowhere.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin-redis.h"
#include "kelvorin-redis.hpp"
#include "kelvorin.h"
#include "support/redis_server.h"

namespace {

using redis_test::LineChild;
using redis_test::now_ms;
using redis_test::RedisServer;

struct StoreFree {
  void operator()(OAuthNonceStore *store) const { oauth_nonce_store_free(store); }
};
using StorePtr = std::unique_ptr<OAuthNonceStore, StoreFree>;

std::string take(char *text) {
  std::string copy = text != nullptr ? text : "";
  std::free(text);
  return copy;
}

// A GET URL signed for the verifier helper's consumer and token, with a
// fresh nonce and the current time.
std::string signed_url(const std::string &path = "/r?a=1") {
  return take(oauth_sign_url2(("http://api.example.com" + path).c_str(), nullptr,
                              METHOD_HMAC_SHA1, nullptr, "ck", "c&s", "tk", "t s"));
}

// Every value of a reply to a test connection's command, as text.
std::vector<std::string> values(redisContext *c, const char *format, ...) {
  va_list args;
  va_start(args, format);
  redisReply *r = static_cast<redisReply *>(redisvCommand(c, format, args));
  va_end(args);
  std::vector<std::string> out;
  if (r == nullptr) return {"<no reply>"};
  if (r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) out.emplace_back(r->element[i]->str);
  } else if (r->type == REDIS_REPLY_INTEGER) {
    out.push_back(std::to_string(r->integer));
  } else if (r->str != nullptr) {
    out.emplace_back(r->str);
  }
  freeReplyObject(r);
  return out;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string helper() { return KELVORIN_REDIS_VERIFIER; }

// The server's count of connections it accepted.
long connections_received(redisContext *c) {
  const std::string info = values(c, "INFO stats").at(0);
  const std::string field = "total_connections_received:";
  const size_t at = info.find(field);
  return at == std::string::npos ? -1 : std::atol(info.c_str() + at + field.size());
}

// ---------------------------------------------------------------------------
// URLs (nothing connects)
// ---------------------------------------------------------------------------

TEST(RedisUrl, MalformedUrlsGiveNullAndGoodOnesAStore) {
  const char *malformed[] = {
      "",
      "redis:/h",
      "http://127.0.0.1",
      "rediss://127.0.0.1",
      "redis://",
      "redis://:6379",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:",
      "redis://h:63x9",
      "redis://h/x",
      "redis://h/1/2",
      "redis://h?db=1",
      "redis://h h",
      "redis://[::1",
      "redis://[]",
      "redis://[zz]",
      "redis://secret@h",
      "redis://:@h",
      "redis://:p%zz@h",
      "redis://:p%0@h",
      "redis://:p%00x@h",
      "unix://",
      "unix://relative/path",
  };
  for (const char *url : malformed) {
    SCOPED_TRACE(url);
    EXPECT_EQ(oauth_nonce_store_redis_new(url, 600, 0), nullptr);
  }
  const char *good[] = {
      "redis://127.0.0.1",         "redis://localhost:6380/2", "redis://:secret@h",
      "redis://user:pa%40ss@h:1/0", "redis://[::1]:6379",       "redis://h/",
      "unix:///tmp/redis.sock",
  };
  for (const char *url : good) {
    SCOPED_TRACE(url);
    StorePtr store(oauth_nonce_store_redis_new(url, 600, 0));
    EXPECT_NE(store, nullptr);
  }
  EXPECT_EQ(oauth_nonce_store_redis_new(nullptr, 600, 0), nullptr);
  EXPECT_EQ(oauth_nonce_store_redis_new("redis://h", 0, 0), nullptr);
  EXPECT_EQ(oauth_nonce_store_redis_new("redis://h", (1ll << 40) + 1, 0), nullptr);
  EXPECT_EQ(oauth_nonce_store_redis_new("redis://h", 600, -1), nullptr);
}

TEST(RedisUrl, NothingListeningAnswersMinusOne) {
  const int port = ports::free_loopback_port();
  StorePtr store(oauth_nonce_store_redis_new(
      ("redis://127.0.0.1:" + std::to_string(port)).c_str(), 600, 0));
  ASSERT_TRUE(store);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", "tk", "n", 1), -1);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", "tk", "n", 1), -1);
}

// ---------------------------------------------------------------------------
// One server
// ---------------------------------------------------------------------------

class RedisStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << "redis-server did not start"; }
  StorePtr store(long long window = 600, long timeout_ms = 0, int db = -1) {
    return StorePtr(oauth_nonce_store_redis_new(server.url("", db).c_str(), window, timeout_ms));
  }
  RedisServer server;
};

TEST_F(RedisStore, SequenceOfChecksAndTheKeysInRedis) {
  StorePtr s = store();
  ASSERT_TRUE(s);
  struct Step {
    const char *consumer_key, *token, *nonce;
    long long timestamp;
    int expected;
  };
  const Step steps[] = {
      {"ck", "tk", "n1", 1700000000, 1},  {"ck", "tk", "n1", 1700000000, 0},
      {"ck", "tk2", "n1", 1700000000, 1}, {"ck", nullptr, "n1", 1700000000, 1},
      {"ck", "", "n1", 1700000000, 1},    {"ck2", "tk", "n1", 1700000000, 1},
      {"ck", "tk", "n1", 1700000001, 1},  {"ck", "tk", "n2", 1700000000, 1},
      {"ck", nullptr, "n1", 1700000000, 0}, {"ck", "", "n1", 1700000000, 0},
  };
  int accepted = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(step.consumer_key) + "/" + (step.token ? step.token : "-") + "/" +
                 step.nonce);
    EXPECT_EQ(oauth_nonce_store_check(s.get(), step.consumer_key, step.token, step.nonce,
                                      step.timestamp),
              step.expected);
    accepted += step.expected == 1;
  }
  // One key per accepted nonce: a digest, never the texts, each expiring
  // within the window.
  redisContext *c = server.connect();
  ASSERT_NE(c, nullptr);
  const std::vector<std::string> keys = values(c, "KEYS *");
  EXPECT_EQ(keys.size(), static_cast<size_t>(accepted));
  for (const std::string &key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key.rfind("kelvorin:nonce:", 0), 0u);
    EXPECT_EQ(key.size(), 15u + 32u);
    EXPECT_EQ(key.find("ck"), std::string::npos);
    const long long ttl = std::stoll(values(c, "TTL %s", key.c_str()).at(0));
    EXPECT_GT(ttl, 590);
    EXPECT_LE(ttl, 600);
  }
  redisFree(c);
}

TEST_F(RedisStore, ForgottenAfterTheWindow) {
  StorePtr s = store(1);
  ASSERT_TRUE(s);
  ASSERT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "n", 1), 1);
  EXPECT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "n", 1), 0);
  const long long deadline = now_ms() + 5000;
  int answer = 0;
  while (answer == 0 && now_ms() < deadline) {
    usleep(100000);
    answer = oauth_nonce_store_check(s.get(), "ck", "tk", "n", 1);
  }
  EXPECT_EQ(answer, 1) << "the key did not expire within 5 seconds";
}

TEST_F(RedisStore, DatabaseAndUnixSocket) {
  StorePtr in_db3 = store(600, 0, 3);
  ASSERT_TRUE(in_db3);
  ASSERT_EQ(oauth_nonce_store_check(in_db3.get(), "ck", "tk", "n", 1), 1);
  redisContext *c = server.connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(values(c, "DBSIZE").at(0), "0");
  values(c, "SELECT 3");
  EXPECT_EQ(values(c, "DBSIZE").at(0), "1");
  redisFree(c);

  StorePtr on_socket(
      oauth_nonce_store_redis_new(("unix://" + server.socket_path()).c_str(), 600, 0));
  ASSERT_TRUE(on_socket);
  EXPECT_EQ(oauth_nonce_store_check(on_socket.get(), "ck", "tk", "m", 1), 1);
  EXPECT_EQ(oauth_nonce_store_check(on_socket.get(), "ck", "tk", "m", 1), 0);
  StorePtr unknown_db = store(600, 0, 100000);
  ASSERT_TRUE(unknown_db);
  EXPECT_EQ(oauth_nonce_store_check(unknown_db.get(), "ck", "tk", "m", 1), -1);
}

// Eight threads offer the same nonces, each on its own connection: every
// nonce is accepted exactly once.
TEST_F(RedisStore, ThreadsNeverAcceptANonceTwice) {
  constexpr int kThreads = 8, kNonces = 400;
  StorePtr s = store(600, 2000);
  ASSERT_TRUE(s);
  redisContext *c = server.connect();
  ASSERT_NE(c, nullptr);
  const long received_before = connections_received(c);
  std::vector<std::atomic<int>> accepted(kNonces);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kNonces; ++k) {
        const int i = (k * 7 + t * 53) % kNonces;
        const std::string nonce = "n" + std::to_string(i);
        const int answer = oauth_nonce_store_check(s.get(), "ck", "tk", nonce.c_str(), 7);
        if (answer == 1) accepted[i].fetch_add(1);
        if (answer < 0) failed.fetch_add(1);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  int wrong = 0;
  for (int i = 0; i < kNonces; ++i) wrong += accepted[i].load() != 1;
  EXPECT_EQ(wrong, 0);
  // One connection per thread, each closed when its thread ended: only the
  // test's own is left.
  EXPECT_EQ(connections_received(c) - received_before, kThreads);
  const std::string clients = values(c, "CLIENT LIST").at(0);
  size_t lines = 0;
  for (char ch : clients) lines += ch == '\n';
  EXPECT_EQ(lines, 1u) << clients;
  redisFree(c);
}

// Two verifiers, two processes, one Redis: what the first verified, the
// second refuses. Redis stopped: both answer OAUTH_UNAVAILABLE; restarted
// on its port: both verify again, never having restarted.
TEST_F(RedisStore, TwoVerifierProcessesShareOneServer) {
  const std::string env = "KELVORIN_TEST_STORE_URL=" + server.url();
  redis_test::TempDir logs;
  LineChild first({helper()}, logs.path + "/first.err", {env});
  LineChild second({helper()}, logs.path + "/second.err", {env});
  ASSERT_TRUE(first.running() && second.running());
  const std::string verified = std::to_string(OAUTH_VERIFIED);
  const std::string replayed = std::to_string(OAUTH_REPLAYED_NONCE);
  const std::string unavailable = std::to_string(OAUTH_UNAVAILABLE);
  for (int i = 0; i < 3; ++i) {
    const std::string url = signed_url("/r?i=" + std::to_string(i));
    LineChild &a = i % 2 ? second : first;
    LineChild &b = i % 2 ? first : second;
    EXPECT_EQ(a.ask(url), verified) << url;
    EXPECT_EQ(b.ask(url), replayed) << url;
    EXPECT_EQ(a.ask(url), replayed) << url;
  }

  server.stop();
  for (int i = 0; i < 2; ++i) {
    const std::string url = signed_url("/down?i=" + std::to_string(i));
    EXPECT_EQ(first.ask(url), unavailable);
    EXPECT_EQ(second.ask(url), unavailable);
    EXPECT_EQ(first.ask(url), unavailable);
  }
  // A forged request is still a bad signature: the store is never asked.
  EXPECT_EQ(first.ask(signed_url("/x?a=1").replace(27, 1, "b")),
            std::to_string(OAUTH_BAD_SIGNATURE));

  ASSERT_TRUE(server.start()) << "redis-server did not restart";
  const std::string url = signed_url("/up");
  EXPECT_EQ(second.ask(url), verified);
  EXPECT_EQ(first.ask(url), replayed);
}

// A paused Redis (SIGSTOP) is answered as unavailable within the timeout,
// on a connection already open and on a new one; once it runs again the
// next check opens a fresh connection and is answered.
TEST_F(RedisStore, PausedServerAnswersUnavailableWithinTheTimeout) {
  StorePtr s = store(600, 150);
  ASSERT_TRUE(s);
  ASSERT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "before", 1), 1);
  server.pause();
  for (const char *nonce : {"paused1", "paused2"}) {
    SCOPED_TRACE(nonce);
    const long long start = now_ms();
    EXPECT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", nonce, 1), -1);
    // Bounded: the timeout and some scheduling slack.
    EXPECT_LT(now_ms() - start, 2000);
  }
  OAuthVerifier verifier = {s.get(), [](void *, const char *, int) { return strdup("c&s"); },
                            [](void *, const char *, const char *) { return strdup("t s"); },
                            oauth_nonce_store_check, 0, 0, 0};
  const std::string url = signed_url();
  EXPECT_EQ(oauth_verify_request(&verifier, "GET", url.c_str(), nullptr, nullptr, nullptr, 0),
            OAUTH_UNAVAILABLE);
  server.resume();
  EXPECT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "after", 1), 1);
  EXPECT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "after", 1), 0);
}

// A child after fork() opens its own connection: the parent's replies and
// the child's never mix.
TEST_F(RedisStore, ForkedChildSpeaksOnItsOwnConnection) {
  StorePtr s = store();
  ASSERT_TRUE(s);
  ASSERT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "parent1", 1), 1);
  const pid_t child = fork();
  if (child == 0) {
    const int a = oauth_nonce_store_check(s.get(), "ck", "tk", "child1", 1);
    const int b = oauth_nonce_store_check(s.get(), "ck", "tk", "parent1", 1);
    _exit(a == 1 && b == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_TRUE(redis_test::wait_for(child, 10000, &status)) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "child1", 1), 0);
  EXPECT_EQ(oauth_nonce_store_check(s.get(), "ck", "tk", "parent2", 1), 1);
}

// ---------------------------------------------------------------------------
// A password
// ---------------------------------------------------------------------------

constexpr char kPassword[] = "Pa55-w0rd-never-shown";

TEST(RedisPassword, UsedAndNeverShown) {
  RedisServer server(kPassword);
  ASSERT_TRUE(server.start());
  StorePtr right(oauth_nonce_store_redis_new(server.url(kPassword).c_str(), 600, 0));
  StorePtr wrong(oauth_nonce_store_redis_new(server.url("not-it").c_str(), 600, 0));
  StorePtr none(oauth_nonce_store_redis_new(server.url().c_str(), 600, 0));
  ASSERT_TRUE(right && wrong && none);
  EXPECT_EQ(oauth_nonce_store_check(right.get(), "ck", "tk", "n", 1), 1);
  EXPECT_EQ(oauth_nonce_store_check(right.get(), "ck", "tk", "n", 1), 0);
  EXPECT_EQ(oauth_nonce_store_check(wrong.get(), "ck", "tk", "m", 1), -1);
  EXPECT_EQ(oauth_nonce_store_check(none.get(), "ck", "tk", "m", 1), -1);
  // A user name too (Redis 6 ACL: "default" is the requirepass user),
  // percent-encoded.
  std::string encoded = kPassword;
  encoded.replace(encoded.find('-'), 1, "%2D");
  StorePtr with_user(oauth_nonce_store_redis_new(
      ("redis://default:" + encoded + "@127.0.0.1:" + std::to_string(server.port())).c_str(),
      600, 0));
  ASSERT_TRUE(with_user);
  EXPECT_EQ(oauth_nonce_store_check(with_user.get(), "ck", "tk", "n", 1), 0);

  // A verifier that fails to authenticate, and one that works: nothing they
  // write, and nothing the server logged, holds the password.
  redis_test::TempDir logs;
  {
    LineChild failing({helper()}, logs.path + "/wrong.err",
                      {"KELVORIN_TEST_STORE_URL=" + server.url(std::string("x") + kPassword)});
    LineChild working({helper()}, logs.path + "/right.err",
                      {"KELVORIN_TEST_STORE_URL=" + server.url(kPassword)});
    const std::string url = signed_url();
    EXPECT_EQ(failing.ask(url), std::to_string(OAUTH_UNAVAILABLE));
    EXPECT_EQ(working.ask(url), std::to_string(OAUTH_VERIFIED));
  }
  for (const char *file : {"/wrong.err", "/right.err"})
    EXPECT_EQ(read_all(logs.path + file).find(kPassword), std::string::npos) << file;

  // The C++ store: a malformed URL holding a password throws an error
  // that does not hold it.
  try {
    kelvorin::redis_nonce_store bad(std::string("redis://:") + kPassword + "@h:99999", 600);
    ADD_FAILURE() << "no error for a malformed URL";
  } catch (const kelvorin::error &e) {
    EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("99999"), std::string::npos) << e.what();
  }
}

// The C++ store as a verifier's nonce_is_new.
TEST_F(RedisStore, CppRedisNonceStoreIsTheVerifiersCallback) {
  kelvorin::redis_nonce_store s(server.url(), 600);
  kelvorin::verifier v;
  v.consumer_secret = [](std::string_view, kelvorin::method) -> std::optional<std::string> {
    return std::string("c&s");
  };
  v.token_secret = [](std::string_view, std::string_view) -> std::optional<std::string> {
    return std::string("t s");
  };
  v.nonce_is_new = s;
  const std::string url = signed_url();
  EXPECT_EQ(kelvorin::verify_request(v, "GET", url), kelvorin::verdict::verified);
  EXPECT_EQ(kelvorin::verify_request(v, "GET", url), kelvorin::verdict::replayed_nonce);
  server.stop();
  EXPECT_EQ(kelvorin::verify_request(v, "GET", signed_url()), kelvorin::verdict::unavailable);
  EXPECT_THROW(kelvorin::redis_nonce_store("redis://h", 0), kelvorin::error);
}

}  // namespace
