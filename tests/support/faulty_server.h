// SPDX-License-Identifier: MIT
// Starts tests/support/faulty_server.py in one of its modes and stops it
// again: the fixture of the hostile-input and faulty-server tests.
#ifndef KELVORIN_TESTS_FAULTY_SERVER_H
#define KELVORIN_TESTS_FAULTY_SERVER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "children.h"

struct FaultyServer {
  pid_t pid = -1;
  int out = -1;  // the server's standard output
  int port = 0;
  std::string pending;
};

// Reads one line of the server's output, waiting at most timeout_ms; false
// when none came.
inline bool faulty_server_line(FaultyServer *s, std::string *line, int timeout_ms) {
  for (;;) {
    size_t nl = s->pending.find('\n');
    if (nl != std::string::npos) {
      *line = s->pending.substr(0, nl);
      s->pending.erase(0, nl + 1);
      return true;
    }
    struct pollfd p = {s->out, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[256];
    ssize_t n = read(s->out, buf, sizeof buf);
    if (n <= 0) return false;
    s->pending.append(buf, static_cast<size_t>(n));
  }
}

inline void faulty_server_stop(FaultyServer *s) {
  if (s->pid > 0) {
    kill(s->pid, SIGTERM);
    int status;
    // SIGKILL after ten seconds: a server that outlives its test would hold
    // the test's output pipe open.
    (void)children::wait_child(s->pid, &status, 10000, "faulty server");
    s->pid = -1;
  }
  if (s->out >= 0) close(s->out);
  s->out = -1;
}

// Starts the server; false (and nothing left running) when it did not
// report its port. extra_env, when given, is one more "NAME=value".
inline bool faulty_server_start(FaultyServer *s, const char *mode,
                                const char *extra_env = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::string script = std::string(KELVORIN_SOURCE_DIR) + "/tests/support/faulty_server.py";
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    children::reset_signals_in_child();
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (extra_env != nullptr) putenv(const_cast<char *>(extra_env));
    execl("/usr/bin/python3", "python3", script.c_str(), mode, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  s->pid = pid;
  s->out = fds[0];
  std::string line;
  if (!faulty_server_line(s, &line, 20000)) {
    faulty_server_stop(s);
    return false;
  }
  s->port = atoi(line.c_str());
  if (s->port <= 0) {
    faulty_server_stop(s);
    return false;
  }
  return true;
}

inline std::string faulty_server_url(const FaultyServer &s, const char *path = "/") {
  return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

#endif
