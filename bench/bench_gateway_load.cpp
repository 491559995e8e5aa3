// SPDX-License-Identifier: MIT
// The load generator of scripts/bench-gateway: signed GETs per second
// against one nginx port. Every request is signed anew with
// oauth_sign_header() (a fresh nonce and timestamp), since a replay store in
// front would refuse the same request twice; each thread keeps one
// keep-alive connection and waits for each answer before the next request
// (closed loop), so the rate is what the server side sustains for this many
// clients.
//
//   kelvorin_bench_gateway_load --port P [--path /items?id=7] [--threads 8]
//                               [--seconds 2] [--expect 200] [--subrequest 1]
//
// --subrequest 1 asks a verifier directly, as nginx's auth_request would:
// GET /_auth with X-Original-Method and X-Original-URI (expect 204).
//
// The credentials come from KELVORIN_CONSUMER_KEY, KELVORIN_CONSUMER_SECRET,
// KELVORIN_TOKEN and KELVORIN_TOKEN_SECRET (scripts/bench-gateway takes the
// local provider's). Prints "rate=R requests=N errors=E" (R per second);
// exits 1 when any answer had another status than --expect, or a
// connection failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"

namespace {

struct Settings {
  const char *key = nullptr;
  const char *secret = nullptr;
  const char *token = nullptr;
  const char *token_secret = nullptr;
  int port = 0;
  std::string path = "/items?id=7&q=benchmark";
  int threads = 8;
  double seconds = 2;
  int expect = 200;
  bool subrequest = false;
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool send_all(int fd, const std::string &text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer (headers and a Content-Length body) from fd, keeping
// bytes of the next in *pending; its status, or -1 on a broken connection.
int read_answer(int fd, std::string *pending, bool *closes) {
  size_t end;
  char buf[16384];
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    pending->append(buf, static_cast<size_t>(n));
  }
  int status = std::atoi(pending->c_str() + pending->find(' ') + 1);
  size_t length = 0;
  std::string head = pending->substr(0, end);
  for (char &c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  *closes = head.find("\r\nconnection: close") != std::string::npos;
  while (pending->size() < end + 4 + length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    pending->append(buf, static_cast<size_t>(n));
  }
  pending->erase(0, end + 4 + length);
  return status;
}

struct Counts {
  std::atomic<long> done{0};
  std::atomic<long> errors{0};
  std::atomic<int> first_bad{0};
};

void client(const Settings &s, std::chrono::steady_clock::time_point deadline, Counts *counts) {
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  const std::string url = "http://" + host + s.path;
  int fd = -1;
  std::string pending;
  long done = 0, errors = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fd < 0) {
      fd = connect_to(s.port);
      pending.clear();
      if (fd < 0) {
        ++errors;
        break;
      }
    }
    char *authorization = oauth_sign_header("GET", url.c_str(), nullptr, nullptr, 0,
                                            METHOD_HMAC_SHA1, nullptr, s.key, s.secret,
                                            s.token, s.token_secret);
    std::string request =
        s.subrequest ? "GET /_auth HTTP/1.1\r\nX-Original-Method: GET\r\nX-Original-URI: " +
                           s.path + "\r\nHost: " + host
                     : "GET " + s.path + " HTTP/1.1\r\nHost: " + host;
    request += "\r\nAuthorization: " + std::string(authorization) + "\r\n\r\n";
    std::free(authorization);
    bool closes = false;
    int status = send_all(fd, request) ? read_answer(fd, &pending, &closes) : -1;
    if (status == s.expect) {
      ++done;
    } else {
      ++errors;
      int zero = 0;
      counts->first_bad.compare_exchange_strong(zero, status);
    }
    if (status < 0 || closes) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  counts->done += done;
  counts->errors += errors;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const char *value = argv[i + 1];
    if (name == "--port") s.port = std::atoi(value);
    else if (name == "--path") s.path = value;
    else if (name == "--threads") s.threads = std::atoi(value);
    else if (name == "--seconds") s.seconds = std::atof(value);
    else if (name == "--expect") s.expect = std::atoi(value);
    else if (name == "--subrequest") s.subrequest = std::atoi(value) != 0;
    else {
      std::fprintf(stderr, "kelvorin_bench_gateway_load: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  s.key = std::getenv("KELVORIN_CONSUMER_KEY");
  s.secret = std::getenv("KELVORIN_CONSUMER_SECRET");
  s.token = std::getenv("KELVORIN_TOKEN");
  s.token_secret = std::getenv("KELVORIN_TOKEN_SECRET");
  if (s.key == nullptr || s.secret == nullptr || s.token == nullptr || s.token_secret == nullptr) {
    std::fprintf(stderr, "kelvorin_bench_gateway_load: set KELVORIN_CONSUMER_KEY, "
                         "KELVORIN_CONSUMER_SECRET, KELVORIN_TOKEN and KELVORIN_TOKEN_SECRET\n");
    return 2;
  }
  if (s.port <= 0 || s.threads <= 0 || s.seconds <= 0) {
    std::fprintf(stderr, "usage: kelvorin_bench_gateway_load --port P [--threads N] "
                         "[--seconds S] [--path P] [--expect STATUS]\n");
    return 2;
  }
  Counts counts;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(s.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < s.threads; ++i) threads.emplace_back(client, std::cref(s), deadline, &counts);
  for (std::thread &t : threads) t.join();
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rate=%.0f requests=%ld errors=%ld\n", static_cast<double>(counts.done) / elapsed,
              counts.done.load(), counts.errors.load());
  if (counts.errors > 0)
    std::fprintf(stderr, "kelvorin_bench_gateway_load: %ld failed requests (first status %d)\n",
                 counts.errors.load(), counts.first_bad.load());
  return counts.errors > 0 ? 1 : 0;
}
