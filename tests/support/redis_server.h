// SPDX-License-Identifier: MIT
// Test support: a redis-server of the tests' own, on 127.0.0.1 at a free
// port and on a Unix socket in a temporary folder, with no persistence,
// optionally with a password (from a config file of mode 0600, never on the
// command line); stopped, paused and restarted on the same port by the
// tests, and always stopped at the end. Also a child process with pipes on
// its standard input and output, read with a deadline. Header-only.
#ifndef KELVORIN_TESTS_REDIS_SERVER_H
#define KELVORIN_TESTS_REDIS_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "children.h"
#include "ports.h"

extern char **environ;

namespace redis_test {

inline long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A private directory under TMPDIR (or /tmp), removed with its contents.
struct TempDir {
  std::string path;
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvorin-redis-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

// Starts argv with the given descriptors as standard input, output and
// error (-1: /dev/null), every signal at its default disposition and none
// blocked. Returns the pid, or -1.
inline pid_t spawn(const std::vector<std::string> &argv, int in, int out, int err,
                   const std::vector<std::string> &extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
  }
  children::SpawnSignals signals;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  for (const std::string &e : extra_env) env_text.push_back(e);
  std::vector<char *> env;
  for (std::string &e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, signals.get(), args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to timeout_ms for pid to end; false if it has not.
inline bool wait_for(pid_t pid, int timeout_ms, int *status = nullptr) {
  const long long deadline = now_ms() + timeout_ms;
  int s = 0;
  while (true) {
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (now_ms() > deadline) return false;
    usleep(5000);
  }
  if (status != nullptr) *status = s;
  return true;
}

// SIGTERM, then SIGKILL after 5 seconds; reaps pid. False if it needed
// SIGKILL.
inline bool end_process(pid_t pid) {
  if (pid <= 0) return true;
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  if (wait_for(pid, 5000)) return true;
  kill(pid, SIGKILL);
  wait_for(pid, 5000);
  return false;
}

// A child with a pipe on each of its standard input and output (its
// standard error goes to a file), spoken to one line at a time.
class LineChild {
 public:
  LineChild(const std::vector<std::string> &argv, const std::string &error_file,
            const std::vector<std::string> &extra_env = {}) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    const int err = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(argv, to[0], from[1], err, extra_env);
    close(to[0]);
    close(from[1]);
    if (err >= 0) close(err);
    in_ = to[1];
    out_ = from[0];
  }
  ~LineChild() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !wait_for(pid_, 5000)) end_process(pid_);
  }
  LineChild(const LineChild &) = delete;
  LineChild &operator=(const LineChild &) = delete;

  bool running() const { return pid_ > 0; }

  // Sends line and returns the answer line, or "<no answer>" when none came
  // within timeout_ms (the child is then killed).
  std::string ask(const std::string &line, int timeout_ms = 10000) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return "<no answer>";
    const long long deadline = now_ms() + timeout_ms;
    while (true) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      const long long left = deadline - now_ms();
      struct pollfd p = {out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    kill(pid_, SIGKILL);
    wait_for(pid_, 5000);
    pid_ = -1;
    return "<no answer>";
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class RedisServer {
 public:
  explicit RedisServer(std::string password = "") : password_(std::move(password)) {}
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer &) = delete;
  RedisServer &operator=(const RedisServer &) = delete;

  // Starts the server (on the port of its first start, when it ran
  // before) and waits until it answers PING, for 10 seconds at most.
  bool start() {
    if (dir_.path.empty()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A restart keeps its port: the stores under test know only that one.
      if (!started_once_) port_ = ports::free_loopback_port();
      write_config();
      pid_ = spawn({"/usr/bin/redis-server", config_path()}, -1, -1, -1);
      if (pid_ > 0 && wait_ready()) {
        started_once_ = true;
        return true;
      }
      end_process(pid_);
      pid_ = -1;
      usleep(100000);
    }
    return false;
  }
  void stop() {
    end_process(pid_);
    pid_ = -1;
  }
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  int port() const { return port_; }
  std::string socket_path() const { return dir_.path + "/redis.sock"; }
  // redis://[:password@]127.0.0.1:port[/db]
  std::string url(const std::string &password_in_url = "", int db = -1) const {
    std::string u = "redis://";
    if (!password_in_url.empty()) u += ":" + password_in_url + "@";
    u += "127.0.0.1:" + std::to_string(port_);
    if (db >= 0) u += "/" + std::to_string(db);
    return u;
  }

  // A connection of the test's own (authenticated), or null.
  redisContext *connect() const {
    struct timeval tv = {1, 0};
    redisContext *c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (c == nullptr || c->err != 0) {
      if (c != nullptr) redisFree(c);
      return nullptr;
    }
    redisSetTimeout(c, tv);
    if (!password_.empty()) {
      redisReply *r = static_cast<redisReply *>(redisCommand(c, "AUTH %s", password_.c_str()));
      const bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
      if (r != nullptr) freeReplyObject(r);
      if (!ok) {
        redisFree(c);
        return nullptr;
      }
    }
    return c;
  }

 private:
  std::string config_path() const { return dir_.path + "/redis.conf"; }
  void write_config() {
    std::ofstream conf(config_path());
    conf << "port " << port_ << "\nbind 127.0.0.1\nprotected-mode yes\n"
         << "save \"\"\nappendonly no\ndaemonize no\n"
         << "dir " << dir_.path << "\nlogfile " << dir_.path << "/redis.log\n"
         << "unixsocket " << socket_path() << "\nunixsocketperm 700\n";
    if (!password_.empty()) conf << "requirepass " << password_ << "\n";
    conf.close();
    chmod(config_path().c_str(), 0600);
  }
  bool wait_ready() {
    const long long deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (redisContext *c = connect()) {
        redisReply *r = static_cast<redisReply *>(redisCommand(c, "PING"));
        const bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
        if (r != nullptr) freeReplyObject(r);
        redisFree(c);
        if (ok) return true;
      }
      usleep(20000);
    }
    return false;
  }

  TempDir dir_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_once_ = false;
};

}  // namespace redis_test

#endif
