// SPDX-License-Identifier: MIT
// The children the tests start get their signals at the defaults and none
// blocked, even when the test process runs with SIGINT and SIGQUIT ignored
// and blocked (a job in the background of a script starts so); and a child
// that outlives its deadline is killed, with a failure that says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/provider.h"
#include "support/children.h"
#include "support/faulty_server.h"
#include "support/loopback_server.h"

namespace {

// SIGINT and SIGQUIT ignored and blocked in this process for one scope.
struct HostileParent {
  struct sigaction old_int, old_quit;
  sigset_t old_mask;
  HostileParent() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &both, &old_mask);
  }
  ~HostileParent() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
};

// The SigIgn and SigBlk masks in a /proc/PID/status text.
unsigned long long mask_of(const std::string &status, const std::string &name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ":", 0) == 0)
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 16);
  return ~0ULL;
}

constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

void expect_default_int_and_quit(const std::string &status, const char *who) {
  SCOPED_TRACE(who);
  ASSERT_NE(status.find("SigIgn:"), std::string::npos) << status;
  for (const char *mask : {"SigIgn", "SigBlk"}) {
    EXPECT_EQ(mask_of(status, mask) & bit(SIGINT), 0u) << mask;
    EXPECT_EQ(mask_of(status, mask) & bit(SIGQUIT), 0u) << mask;
  }
}

TEST(Children, GetDefaultSignalsWhateverTheTestInherited) {
  HostileParent parent;
  // A program run to its end: it reports its own masks. Nothing ignored,
  // nothing blocked.
  e2e::RunResult cat = e2e::run_program({"/bin/cat", "/proc/self/status"}, {});
  ASSERT_EQ(cat.status, 0) << cat.err;
  expect_default_int_and_quit(cat.out, "run_program");
  // Of the standard signals (32 and 33 are the C library's own).
  EXPECT_EQ(mask_of(cat.out, "SigIgn") & 0x7fffffffULL, 0u);
  EXPECT_EQ(mask_of(cat.out, "SigBlk") & 0x7fffffffULL, 0u);

  // The servers (Python sets handlers of its own for some signals; none
  // of SIGINT and SIGQUIT is left ignored or blocked).
  loopback::Server server;
  ASSERT_TRUE(server.start());
  expect_default_int_and_quit(loopback::read_file("/proc/" + std::to_string(server.pid) + "/status"),
                              "loopback server");
  FaultyServer faulty;
  ASSERT_TRUE(faulty_server_start(&faulty, "ok"));
  expect_default_int_and_quit(loopback::read_file("/proc/" + std::to_string(faulty.pid) + "/status"),
                              "faulty server");
  faulty_server_stop(&faulty);
}

// A child past its deadline is killed, and the wait says so.
TEST(Children, WaitPastTheDeadlineKillsAndSaysSo) {
  HostileParent parent;
  children::SpawnSignals signals;
  const char *argv[] = {"sleep", "30", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, signals.get(), const_cast<char **>(argv), environ),
            0);
  int status = 0;
  ::testing::AssertionResult waited = children::wait_child(pid, &status, 200, "sleep");
  EXPECT_FALSE(waited);
  EXPECT_EQ(std::string(waited.message()), "sleep still running after 200 ms: killed with SIGKILL");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  e2e::RunResult slow = e2e::run_program({"/bin/sleep", "30"}, {}, "", 1);
  EXPECT_EQ(slow.status, -1);
  EXPECT_NE(slow.err.find("/bin/sleep still running after 1 s: killed with SIGKILL"),
            std::string::npos)
      << slow.err;
}

}  // namespace
