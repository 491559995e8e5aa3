// SPDX-License-Identifier: MIT
// Children the tests start: what they get from the test (every signal at
// its default and none blocked, whatever the test process inherited, since
// a job in the background of a script starts with SIGINT and SIGQUIT
// ignored), and waits that end (a deadline, then SIGKILL and a failure that
// says so). Test code only.
//
//   SpawnSignals          posix_spawn attributes: SIG_DFL for all, empty mask
//   reset_signals_in_child()  the same in a forked child, before exec
//   wait_child()          waitpid with a deadline; SIGKILL past it
//   read_until_eof()      a pipe read to its end, with a deadline
//   read_first_line()     a pipe read to its first newline, with a deadline
//   run_command()         argv run to its end, bounded, without a shell
#ifndef KELVORIN_TESTS_CHILDREN_H
#define KELVORIN_TESTS_CHILDREN_H

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace children {

// The tests' own watchdogs (alarm()) rely on SIGALRM ending the process:
// set before any test runs, whatever the test process inherited.
inline const bool kAlarmEndsTheProcess = [] {
  signal(SIGALRM, SIG_DFL);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  return true;
}();

// Attributes for posix_spawn: every signal back to its default action, the
// signal mask empty.
struct SpawnSignals {
  posix_spawnattr_t attr;
  SpawnSignals() {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSignals() { posix_spawnattr_destroy(&attr); }
  SpawnSignals(const SpawnSignals &) = delete;
  SpawnSignals &operator=(const SpawnSignals &) = delete;
  const posix_spawnattr_t *get() const { return &attr; }
};

// In a child after fork(), before exec: the same as SpawnSignals. Only
// async-signal-safe calls.
inline void reset_signals_in_child() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

inline long long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for pid at most timeout_ms. Past the deadline the child (and its
// process group, when it leads one) gets SIGKILL, is reaped, and the result
// is a failure that names what was waited for; *status is then the killed
// child's.
inline ::testing::AssertionResult wait_child(pid_t pid, int *status, long timeout_ms,
                                             const std::string &what = "child") {
  if (pid <= 0) return ::testing::AssertionFailure() << what << " was not started";
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return ::testing::AssertionSuccess();
    if (got < 0 && errno != EINTR)
      return ::testing::AssertionFailure() << what << ": waitpid: " << std::strerror(errno);
    if (monotonic_ms() >= deadline) {
      if (getpgid(pid) == pid) kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      return ::testing::AssertionFailure()
             << what << " still running after " << timeout_ms << " ms: killed with SIGKILL";
    }
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Reads fd until end of file, at most timeout_ms in all; false when the
// deadline came first (what came so far is in *out).
inline bool read_until_eof(int fd, std::string *out, long timeout_ms) {
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    out->append(chunk, static_cast<size_t>(got));
  }
}

// Reads fd until a newline or its end, at most timeout_ms in all: what came
// (without a newline when the deadline or the end came first). For the
// servers the tests start that print their port once they listen.
inline std::string read_first_line(int fd, long timeout_ms) {
  std::string line;
  const long long deadline = monotonic_ms() + timeout_ms;
  while (line.find('\n') == std::string::npos) {
    const long long left = deadline - monotonic_ms();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[64];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(chunk, static_cast<size_t>(got));
  }
  return line;
}

// Runs argv (argv[0] a path, or a name looked up on PATH) with the caller's
// environment, standard output and error to /dev/null, at most timeout_ms.
// Success when it exited with status 0.
inline ::testing::AssertionResult run_command(const std::vector<std::string> &argv,
                                              long timeout_ms = 120000) {
  std::vector<char *> cargv;
  for (const std::string &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnSignals signals;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, signals.get(), cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ::testing::AssertionFailure() << "cannot start " << argv[0] << ": "
                                                    << std::strerror(rc);
  int status = 0;
  ::testing::AssertionResult ended = wait_child(pid, &status, timeout_ms, argv[0]);
  if (!ended) return ended;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << argv[0] << " failed (status " << status << ")";
  return ::testing::AssertionSuccess();
}

// Runs command through /bin/sh as system() would, but with the signals of
// SpawnSignals and at most timeout_ms. Returns its exit status, or -1 when
// it did not start, did not exit normally or had to be killed (a failure
// of the test that says so).
inline int run_shell(const std::string &command, long timeout_ms = 120000) {
  const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
  SpawnSignals signals;
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, signals.get(), const_cast<char **>(argv), environ) != 0)
    return -1;
  int status = 0;
  ::testing::AssertionResult ended = wait_child(pid, &status, timeout_ms, "sh -c " + command);
  if (!ended) {
    ADD_FAILURE() << ended.message();
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace children

#endif
