// The libcurl transport against faulty peers on loopback: a refused
// connection, a reply cut short, garbage instead of HTTP, a redirect loop, an
// HTTP error with and without CURLOPT_FAILONERROR, a 100 MiB reply, a server
// that never answers and a connect that never completes. Every request must
// come back, with null or the exact body, and leave nothing behind (the
// suite also runs under valgrind and LeakSanitizer).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/faulty_server.h"

namespace {

// Sets (value not null) or unsets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  bool had;
  std::string old;
  ScopedEnv(const char *n, const char *value) : name(n) {
    const char *o = getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

void count_progress(void *data, int, size_t, size_t) { ++*static_cast<int *>(data); }

std::string upload_file() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/kelvorin-faulty-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      bool written = write(fd, "a=1&b=2", 7) == 7;
      close(fd);
      if (written) {
        path = tmpl;
        atexit([] { unlink(path.c_str()); });
      } else {
        unlink(tmpl);
      }
    }
  }
  return path;
}

// Every libcurl entry point, so that each one's failure path is walked.
struct Transport {
  const char *name;
  char *(*send)(const std::string &url);
};

const Transport kTransports[] = {
    {"oauth_curl_get",
     [](const std::string &url) { return oauth_curl_get(url.c_str(), "a=1", nullptr); }},
    {"oauth_http_post2",
     [](const std::string &url) { return oauth_http_post2(url.c_str(), "a=1&b=2", "X-Test: 1"); }},
    {"oauth_curl_send_data_with_callback",
     [](const std::string &url) {
       int reports = 0;
       return oauth_curl_send_data_with_callback(url.c_str(), "abcdef", 6, nullptr, count_progress,
                                                 &reports, "PUT");
     }},
    {"oauth_curl_post_data",
     [](const std::string &url) {
       return oauth_curl_post_data(url.c_str(), "abcdef", 6, "Content-Type: text/plain");
     }},
    {"oauth_curl_post_file",
     [](const std::string &url) {
       return oauth_curl_post_file(url.c_str(), upload_file().c_str(), 0, nullptr);
     }},
};

struct FaultCase {
  const char *mode;
  const char *env_name;  // one option set for the case, or null
  const char *env_value;
  const char *expected;  // the body, or null for a failed request
};

const FaultCase kFaults[] = {
    {"refused", nullptr, nullptr, nullptr},
    {"close-early", nullptr, nullptr, nullptr},
    {"garbage", nullptr, nullptr, nullptr},
    {"error", nullptr, nullptr, "no such page"},
    {"error", "CURLOPT_FAILONERROR", "0", "no such page"},
    {"error", "CURLOPT_FAILONERROR", "1", nullptr},
    {"redirect-loop", nullptr, nullptr, "again"},
    {"redirect-loop", "CURLOPT_FOLLOWLOCATION", "0", "again"},
    // libcurl 7.x follows without limit unless told otherwise: this case
    // hangs forever unless the transport bounds the redirects.
    {"redirect-loop", "CURLOPT_FOLLOWLOCATION", "1", nullptr},
    {"ok", "CURLOPT_FOLLOWLOCATION", "1", "ok"},
};

TEST(FaultyServers, EveryTransportFailsQuietlyOrReturnsTheBody) {
  for (const FaultCase &c : kFaults) {
    FaultyServer server;
    ASSERT_TRUE(faulty_server_start(&server, c.mode)) << c.mode;
    ScopedEnv follow("CURLOPT_FOLLOWLOCATION", nullptr);
    ScopedEnv fail("CURLOPT_FAILONERROR", nullptr);
    ScopedEnv option(c.env_name ? c.env_name : "KELVORIN_UNUSED", c.env_value);
    // A bound, so that a transport that hangs fails the case instead of the
    // whole run.
    ScopedEnv limit("CURLOPT_TIMEOUT", "60");
    for (const Transport &t : kTransports) {
      SCOPED_TRACE(std::string(c.mode) + " " + (c.env_name ? c.env_name : "") + "=" +
                   (c.env_value ? c.env_value : "") + " via " + t.name);
      char *body = t.send(faulty_server_url(server, "/p"));
      if (c.expected == nullptr) {
        EXPECT_EQ(body, nullptr) << body;
      } else {
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body, c.expected);
      }
      free(body);
    }
    // A redirect loop ends by the client's bound on redirects (libcurl 8
    // stops at 30), not by the time limit above.
    std::string event;
    EXPECT_FALSE(faulty_server_line(&server, &event, 0)) << "the server saw " << event;
    faulty_server_stop(&server);
  }
}

// Peak RSS, in KiB, of a child that fetches the reply of a server in "big"
// mode; the child's RSS before the request comes back through *before.
long peak_rss_of_fetch(const std::string &url, size_t expected_size, long *before) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    long start = u.ru_maxrss;
    char *body = oauth_curl_get(url.c_str(), nullptr, nullptr);
    long ok = body != nullptr && strlen(body) == expected_size && body[0] == 'x' &&
              body[expected_size - 1] == 'x';
    free(body);
    getrusage(RUSAGE_SELF, &u);
    long report[3] = {ok, start, u.ru_maxrss};
    ssize_t w = write(fds[1], report, sizeof report);
    _exit(w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  close(fds[1]);
  long report[3] = {0, 0, 0};
  ssize_t n = read(fds[0], report, sizeof report);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof report) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      report[0] != 1)
    return -1;
  *before = report[1];
  return report[2];
}

#if defined(__SANITIZE_ADDRESS__)
#define KELVORIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORIN_UNDER_ASAN 1
#endif
#endif

TEST(FaultyServers, HundredMebibyteReplyCostsItsSizeInMemory) {
#ifdef KELVORIN_UNDER_ASAN
  // AddressSanitizer's realloc always moves the block and keeps the old one
  // in quarantine, so the growth per chunk costs a copy of the whole reply
  // and the peak is no measure of the library; a smaller reply still walks
  // every path.
  const size_t size = size_t{8} << 20;
#else
  const size_t size = size_t{100} << 20;
#endif
  std::string env = "BIG_BYTES=" + std::to_string(size);
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "big", env.c_str()));
  long before = 0;
  long peak = peak_rss_of_fetch(faulty_server_url(server, "/big"), size, &before);
  faulty_server_stop(&server);
  ASSERT_GT(peak, 0) << "the child did not receive the whole reply";
#ifndef KELVORIN_UNDER_ASAN
  long grown_kib = peak - before;
  long reply_kib = static_cast<long>(size >> 10);
  RecordProperty("peak_growth_kib", std::to_string(grown_kib));
  // The reply itself, one block of exactly its size, plus libcurl's buffers:
  // a block that doubled, or two copies alive at once, would show here.
  EXPECT_LE(grown_kib, reply_kib + reply_kib / 8) << "peak RSS grew by " << grown_kib << " KiB";
  EXPECT_GE(grown_kib, reply_kib) << "the reply cannot fit in " << grown_kib << " KiB";
#endif
}

// A server that accepts and never answers: with CURLOPT_TIMEOUT the request
// fails quietly, and the server sees the client hang up before it would
// give up itself.
TEST(FaultyServers, SilentServerTimesOutWithCurloptTimeout) {
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "silent"));
  ScopedEnv timeout("CURLOPT_TIMEOUT", "2");
  ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", nullptr);
  for (const Transport &t : kTransports) {
    SCOPED_TRACE(t.name);
    char *body = t.send(faulty_server_url(server, "/silent"));
    EXPECT_EQ(body, nullptr);
    free(body);
    std::string event;
    ASSERT_TRUE(faulty_server_line(&server, &event, 150000));
    EXPECT_EQ(event, "client-closed");
  }
  faulty_server_stop(&server);
}

// A connect that never completes (the listener's backlog is full): with
// CURLOPT_CONNECTTIMEOUT alone the request fails quietly.
TEST(FaultyServers, HangingConnectTimesOutWithCurloptConnecttimeout) {
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "connect-hang"));
  ScopedEnv timeout("CURLOPT_TIMEOUT", nullptr);
  ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", "1");
  char *body = oauth_curl_get(faulty_server_url(server, "/").c_str(), nullptr, nullptr);
  EXPECT_EQ(body, nullptr);
  free(body);
  body = oauth_curl_post(faulty_server_url(server, "/").c_str(), "a=1", nullptr);
  EXPECT_EQ(body, nullptr);
  free(body);
  faulty_server_stop(&server);
}

// Values that are not whole numbers must not make the transport hang or
// fail: "abc" reads as 0, libcurl's "no limit".
TEST(FaultyServers, TimeoutVariablesWithOddValuesStillAllowAReply) {
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "ok"));
  const char *values[] = {"", "abc", "0", "30", " 30", "-1"};
  for (const char *v : values) {
    SCOPED_TRACE(std::string("value '") + v + "'");
    ScopedEnv timeout("CURLOPT_TIMEOUT", v);
    ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", v);
    char *body = oauth_curl_get(faulty_server_url(server, "/").c_str(), nullptr, nullptr);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "ok");
    free(body);
  }
  faulty_server_stop(&server);
}

}  // namespace
