// SPDX-License-Identifier: MIT
// Test support: starts tests/support/http_server.py on 127.0.0.1 at an
// ephemeral port, reads back the requests it recorded, and keeps the
// environment and temporary directories tidy. Header-only, for the
// transport tests.
#ifndef KELVORIN_TESTS_LOOPBACK_SERVER_H
#define KELVORIN_TESTS_LOOPBACK_SERVER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "children.h"

extern char **environ;

namespace loopback {

inline const char *python() { return "/usr/bin/python3"; }

inline std::string server_script() {
  return std::string(KELVORIN_SOURCE_DIR) + "/tests/support/http_server.py";
}

// A private directory under TMPDIR (or /tmp), removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvorin-http-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path = buffer.data();
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// Sets (value not null) or unsets a variable for one scope, then restores it.
struct ScopedEnv {
  std::string name;
  bool had;
  std::string old;
  ScopedEnv(const char *variable, const char *value) : name(variable) {
    const char *current = getenv(variable);
    had = current != nullptr;
    if (had) old = current;
    if (value) setenv(variable, value, 1);
    else unsetenv(variable);
  }
  ~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One request as the server received it.
struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of every header of that name (case-insensitive), in order.
  std::vector<std::string> all(const std::string &name) const {
    std::vector<std::string> values;
    for (const auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) values.push_back(h.second);
    return values;
  }
  // The single value of a header, "" when absent.
  std::string header(const std::string &name) const {
    auto values = all(name);
    return values.empty() ? std::string() : values.front();
  }
  bool has(const std::string &name) const { return !all(name).empty(); }
};

inline Request parse_request(const std::string &raw) {
  Request request;
  size_t head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  request.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t s1 = first.find(' '), s2 = first.rfind(' ');
  request.method = first.substr(0, s1);
  request.target = first.substr(s1 + 1, s2 - s1 - 1);
  request.version = first.substr(s2 + 1);
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return request;
}

// A running server process.
struct Server {
  pid_t pid = -1;
  int port = 0;
  TempDir records;

  // Starts the server with extra arguments; false (and nothing running)
  // when it did not report a port.
  bool start(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {python(), server_script(), "--record-dir", records.path};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    children::SpawnSignals signals;
    int rc = posix_spawn(&pid, python(), &actions, signals.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = -1;
      return false;
    }
    // Its first line names the port; 30 s at most.
    const std::string line = children::read_first_line(fds[0], 30000);
    close(fds[0]);
    bool got = sscanf(line.c_str(), "PORT %d", &port) == 1;
    if (!got) {
      ADD_FAILURE() << "the loopback server did not report its port (at most 30 s)";
      stop();
    }
    return got;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  ~Server() { stop(); }

  std::string url(const std::string &path_and_query = "/", const char *scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path_and_query;
  }

  std::vector<Request> requests() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(records.path)) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
        names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<Request> all;
    for (const auto &n : names) all.push_back(parse_request(read_file(n)));
    return all;
  }

  // For each request recorded, in order, the number of the connection that
  // carried it (1 for the server's first).
  std::vector<int> connections() const {
    std::vector<int> numbers;
    for (size_t seq = 1;; ++seq) {
      char name[32];
      snprintf(name, sizeof name, "/%06zu.conn", seq);
      std::ifstream in(records.path + name);
      int number = 0;
      if (!(in >> number)) break;
      numbers.push_back(number);
    }
    return numbers;
  }

  // The only request recorded; fails the test when there is not exactly one.
  Request only_request() const {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Request() : all.back();
  }
};

// Owns a reply text from the library.
struct Reply {
  char *text;
  explicit Reply(char *t) : text(t) {}
  ~Reply() { free(text); }
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  bool null() const { return text == nullptr; }
  std::string str() const { return text ? std::string(text) : std::string("<null>"); }
};

}  // namespace loopback

#endif
