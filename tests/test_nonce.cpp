// SPDX-License-Identifier: MIT
// The per-thread nonce buffer: forked children, threads, the direct draws
// where no buffer can be had, and a random source that fails on a refill.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"
#include "nonce.h"
#include "support/children.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string take_nonce() {
  char *nonce = oauth_gen_nonce();
  std::string text = nonce;
  std::free(nonce);
  return text;
}

// Each child writes this many nonces, one per line, into a pipe.
constexpr int kPerChild = 3;

long plain_fork() { return fork(); }
// Bypasses the C library's fork handlers, as some runtimes do.
long raw_fork() { return syscall(SYS_fork); }

std::vector<std::string> nonces_of_child(long (*fork_fn)()) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const long pid = fork_fn();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < kPerChild; ++i) out += take_nonce() + "\n";
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  EXPECT_TRUE(children::read_until_eof(fds[0], &text, 60000)) << "the child's nonces did not come";
  close(fds[0]);
  int status = 0;
  EXPECT_TRUE(children::wait_child(static_cast<pid_t>(pid), &status, 60000));
  std::vector<std::string> nonces;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    nonces.push_back(text.substr(at, end - at));
  return nonces;
}

struct ForkCase {
  const char *name;
  long (*fork_fn)();
};
void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

class NonceFork : public ::testing::TestWithParam<ForkCase> {};

// Two children forked right after the parent drew a nonce find the
// parent's buffer as it was: neither may hand out what the parent hands out
// next, nor what the other child does.
TEST_P(NonceFork, ChildrenNeverRepeatTheParentOrEachOther) {
  constexpr int kRounds = 500;
  std::set<std::string> seen;
  size_t drawn = 0;
  for (int round = 0; round < kRounds; ++round) {
    seen.insert(take_nonce());
    const std::vector<std::string> first = nonces_of_child(GetParam().fork_fn);
    const std::vector<std::string> second = nonces_of_child(GetParam().fork_fn);
    ASSERT_EQ(first.size(), static_cast<size_t>(kPerChild));
    ASSERT_EQ(second.size(), static_cast<size_t>(kPerChild));
    for (int i = 0; i < kPerChild; ++i) seen.insert(take_nonce());
    seen.insert(first.begin(), first.end());
    seen.insert(second.begin(), second.end());
    drawn += 1 + 3 * kPerChild;
    ASSERT_EQ(seen.size(), drawn) << "round " << round << ": a nonce came twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Forks, NonceFork,
                         ::testing::Values(ForkCase{"fork", plain_fork},
                                           ForkCase{"raw_system_call", raw_fork}),
                         [](const ::testing::TestParamInfo<ForkCase> &param) {
                           return std::string(param.param.name);
                         });

// Every thread draws its own stream; all nonces of all threads differ, and
// each thread's buffer is gone when the thread is.
TEST(NonceThreads, DistinctStreamsAndBuffersReleasedAtExit) {
  constexpr int kThreads = 8;
  constexpr int kEach = 400;  // more than one refill per thread
  const long before = nonce_live_buffers_for_testing();
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(take_nonce());
    });
  for (std::thread &thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto &list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(nonce_live_buffers_for_testing(), before);
}

// Where the kernel refuses to mark a page, every nonce is drawn directly:
// still of the right length and alphabet, still all different.
TEST(NonceDirect, DirectDrawsKeepLengthAlphabetAndUniqueness) {
  std::thread([] {
    ASSERT_FALSE(nonce_use_buffer_for_testing(false));
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      const std::string text = take_nonce();
      ASSERT_EQ(text.size(), 24u) << text;
      ASSERT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
      seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(nonce_use_buffer_for_testing(true));
  }).join();
}

int failing_bytes(unsigned char *, int) { return 0; }
int failing_status() { return 0; }

void break_random_source() {
  static RAND_METHOD failing = {nullptr, failing_bytes, nullptr,
                                nullptr, failing_bytes, failing_status};
  RAND_set_rand_method(&failing);
}

// The buffer is full when the source breaks: the nonces it still holds are
// handed out, and the first refill ends the process.
TEST(NonceDeathTest, RefillFromAFailingSourceEndsTheProcess) {
  EXPECT_EXIT(
      {
        free(oauth_gen_nonce());
        break_random_source();
        for (int i = 0; i < 1000; ++i) free(oauth_gen_nonce());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Random source failed\\.$");
  EXPECT_EXIT(
      {
        nonce_use_buffer_for_testing(false);
        break_random_source();
        free(oauth_gen_nonce());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Random source failed\\.$");
}

}  // namespace
