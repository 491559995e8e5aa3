// SPDX-License-Identifier: MIT
// The cache of decoded private keys: signatures as the openssl tool makes
// them, least-recently-used eviction, oauth_forget_keys(), forked children
// and many threads. Keys are made at test time by the openssl tool.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"
#include "key_cache.h"
#include "support/signing_support.h"
#include "support/children.h"

namespace {

using namespace signing_test;

constexpr char kMessage[] = "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg";

// libcrypto's own reader, counting how often the cache falls back to it.
std::atomic<int> decodes{0};
EVP_PKEY *counting_decoder(const char *pem) {
  decodes.fetch_add(1);
  BIO *bio = BIO_new_mem_buf(pem, -1);
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(""));
  BIO_free(bio);
  return key;
}

// Distinct texts of one key: the reader ignores what follows the key block.
std::string variant(const std::string &pem, int n) {
  return pem + "comment " + std::to_string(n) + "\n";
}

class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oauth_forget_keys();
    decodes = 0;
    ASSERT_TRUE(dir_.ok());
  }
  void TearDown() override { oauth_forget_keys(); }

  // Looks text up through the counting decoder; true when a key came back.
  bool fetch(const std::string &text) {
    EVP_PKEY *key = cached_private_key(text.c_str(), counting_decoder);
    EVP_PKEY_free(key);
    return key != nullptr;
  }
  TempDir dir_;
};

TEST_F(KeyCacheTest, SignaturesMatchTheOpensslToolForPkcs1AndPkcs8) {
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "k", 1024, &key));
  const std::string pkcs1_path = dir_.file("k.rsa");
  ASSERT_EQ(run("openssl rsa -traditional -in " + q(key.private_path) + " -out " + q(pkcs1_path) +
                " 2>/dev/null"),
            0);
  const std::string pkcs1 = read_file(pkcs1_path);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(key.private_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  const std::string want = openssl_sign(dir_, key.private_path, kMessage);
  ASSERT_FALSE(want.empty());

  for (const std::string *pem : {static_cast<const std::string *>(&key.private_pem), &pkcs1}) {
    SCOPED_TRACE(pem == &pkcs1 ? "PKCS#1" : "PKCS#8");
    // Decoded, then kept, then decoded again after being forgotten.
    EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, pem->c_str())), want);
    EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, pem->c_str())), want);
    oauth_forget_keys();
    EXPECT_EQ(key_cache_size_for_testing(), 0);
    EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, pem->c_str())), want);
  }
  // Both forms are kept side by side, each under its own text.
  EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, key.private_pem.c_str())), want);
  EXPECT_EQ(key_cache_size_for_testing(), 2);
}

TEST_F(KeyCacheTest, KeepsEightAndEvictsTheLeastRecentlyUsed) {
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "k", 1024, &key));
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(variant(key.private_pem, i));

  for (int i = 0; i < kKeyCacheSlots; ++i) ASSERT_TRUE(fetch(texts[i]));
  EXPECT_EQ(decodes, 8);
  for (int i = 0; i < kKeyCacheSlots; ++i) ASSERT_TRUE(fetch(texts[i]));
  EXPECT_EQ(decodes, 8) << "all eight are kept";
  EXPECT_EQ(key_cache_size_for_testing(), 8);

  ASSERT_TRUE(fetch(texts[0]));  // now text 1 is the least recently used
  ASSERT_TRUE(fetch(texts[8]));
  EXPECT_EQ(decodes, 9);
  EXPECT_EQ(key_cache_size_for_testing(), 8);
  ASSERT_TRUE(fetch(texts[0]));
  EXPECT_EQ(decodes, 9) << "text 0 was used recently and stays";
  ASSERT_TRUE(fetch(texts[1]));
  EXPECT_EQ(decodes, 10) << "text 1 was evicted";
  ASSERT_TRUE(fetch(texts[2]));
  EXPECT_EQ(decodes, 11) << "text 2 made room for text 1";

  // What holds no key is decoded every time and takes no slot.
  for (const std::string bad :
       {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
        key.public_pem.c_str()}) {
    const int before = decodes;
    EXPECT_FALSE(fetch(bad));
    EXPECT_FALSE(fetch(bad));
    EXPECT_EQ(decodes, before + 2);
  }
  EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, "")), "kelvorin/OpenSSL: can not read private key");
  EXPECT_EQ(key_cache_size_for_testing(), 8);

  oauth_forget_keys();
  EXPECT_EQ(key_cache_size_for_testing(), 0);
  const int before = decodes;
  ASSERT_TRUE(fetch(texts[0]));
  EXPECT_EQ(decodes, before + 1) << "a forgotten key is decoded again";
}

TEST_F(KeyCacheTest, AKeyHandedOutOutlivesItsEviction) {
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "k", 1024, &key));
  EVP_PKEY *held = cached_private_key(key.private_pem.c_str(), counting_decoder);
  ASSERT_NE(held, nullptr);
  for (int i = 0; i < kKeyCacheSlots; ++i) ASSERT_TRUE(fetch(variant(key.private_pem, i)));
  oauth_forget_keys();
  EXPECT_EQ(EVP_PKEY_get_bits(held), 1024);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char signature[512];
  size_t length = sizeof signature;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, held), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, signature, &length,
                           reinterpret_cast<const unsigned char *>(kMessage), sizeof kMessage - 1),
            1);
  EXPECT_EQ(length, 128u);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(held);
}

long plain_fork() { return fork(); }
long raw_fork() { return syscall(SYS_fork); }

// A child, however it was forked, decodes the key for itself.
TEST_F(KeyCacheTest, AForkedChildNeverUsesItsParentsKeys) {
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "k", 1024, &key));
  const std::string want = openssl_sign(dir_, key.private_path, kMessage);
  ASSERT_TRUE(fetch(key.private_pem));
  for (long (*fork_fn)() : {plain_fork, raw_fork}) {
    const long pid = fork_fn();
    if (pid == 0) {
      const int before = decodes;
      const bool found = fetch(key.private_pem);
      const bool decoded = decodes == before + 1;
      // And the public path signs correctly with the child's own key.
      const bool signs = take(oauth_sign_rsa_sha1(kMessage, key.private_pem.c_str())) == want;
      _exit(found && decoded && signs ? 0 : 1);
    }
    int status = -1;
    EXPECT_TRUE(children::wait_child(static_cast<pid_t>(pid), &status, 60000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (fork_fn == raw_fork ? "raw fork" : "fork");
  }
  const int before = decodes;
  ASSERT_TRUE(fetch(key.private_pem));
  EXPECT_EQ(decodes, before) << "the parent keeps its key";
}

// Sixteen threads sign with twenty texts of four keys at once: more texts
// than slots, so keys are evicted while other threads sign with them.
TEST_F(KeyCacheTest, SixteenThreadsTwentyKeys) {
  constexpr int kKeys = 4, kVariants = 5, kThreads = 16;
  std::vector<std::string> texts, wants;
  for (int k = 0; k < kKeys; ++k) {
    RsaKey key;
    ASSERT_TRUE(make_rsa_key(dir_, "k" + std::to_string(k), 1024, &key));
    wants.push_back(openssl_sign(dir_, key.private_path, kMessage));
    for (int v = 0; v < kVariants; ++v) texts.push_back(variant(key.private_pem, v));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys * kVariants; ++i) {
        const int n = (i + 3 * t) % (kKeys * kVariants);
        if (take(oauth_sign_rsa_sha1(kMessage, texts[n].c_str())) != wants[n / kVariants])
          wrong.fetch_add(1);
        if (t == 0 && i == 10) oauth_forget_keys();
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(key_cache_size_for_testing(), kKeyCacheSlots);
}

// Waits for pid until deadline_s seconds have passed; then kills it.
// Returns the wait status, or -1 when it had to be killed.
int wait_bounded(pid_t pid, int deadline_s) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return -2;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= deadline_s) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0) {
      }
      return -1;
    }
    usleep(2000);
  }
}

// Keys freed in a forked child, counted by libcrypto's ex_data hook for
// every EVP_PKEY it frees.
std::atomic<int> freed_in_child{0};
pid_t parent_pid = 0;
void count_free(void *, void *, CRYPTO_EX_DATA *, int, long, void *) {
  if (parent_pid != 0 && getpid() != parent_pid) freed_in_child.fetch_add(1);
}

// A child lets go of its parent's keys without calling libcrypto: freeing
// a key takes libcrypto's locks (the key's own among them), which another
// thread of the parent may have held at the fork.
TEST_F(KeyCacheTest, AChildSetsItsParentsKeysAsideWithoutLibcrypto) {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EVP_PKEY, 0, nullptr, nullptr, nullptr, count_free);
  ASSERT_GE(index, 0);
  RsaKey key;
  ASSERT_TRUE(make_rsa_key(dir_, "aside", 1024, &key));
  for (int v = 0; v < 3; ++v) ASSERT_TRUE(fetch(variant(key.private_pem, v)));
  ASSERT_EQ(key_cache_size_for_testing(), 3);
  parent_pid = getpid();
  for (long (*fork_fn)() : {plain_fork, raw_fork}) {
    SCOPED_TRACE(fork_fn == raw_fork ? "raw fork" : "fork");
    const long pid = fork_fn();
    if (pid == 0) {
      // What a lookup, oauth_forget_keys() and the exit hook do first.
      oauth_forget_keys();
      const int left = key_cache_size_for_testing();
      _exit(freed_in_child != 0 ? 4 : left != 0 ? 5 : 0);
    }
    ASSERT_GT(pid, 0);
    const int status = wait_bounded(static_cast<pid_t>(pid), 20);
    ASSERT_NE(status, -1) << "the child did not end within 20 s";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 4) << "the child freed its parent's keys through libcrypto";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  parent_pid = 0;
  EXPECT_EQ(key_cache_size_for_testing(), 3) << "the parent keeps its keys";
}

// Threads sign with more RSA key texts than the cache keeps (so keys are
// decoded, kept, evicted and freed all the time) while other threads fork.
// Each child does what a child of a threaded program may do: exec, after
// letting the key cache go of its parent's keys (oauth_forget_keys(), what
// the library's exit hook does) or at once. None of that may wait for a
// lock another thread held at the fork. (exit() is no choice: libcrypto's
// own exit handler takes its locks and can hang such a child.)
TEST_F(KeyCacheTest, ForkingWhileOtherThreadsSignLeavesNoChildStuck) {
  constexpr int kKeys = 6, kVariants = 2, kSigners = 8, kForkers = 4, kForksEach = 12;
  std::vector<std::string> texts;
  for (int k = 0; k < kKeys; ++k) {
    RsaKey key;
    ASSERT_TRUE(make_rsa_key(dir_, "f" + std::to_string(k), 1024, &key));
    for (int v = 0; v < kVariants; ++v) texts.push_back(variant(key.private_pem, v));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> signatures{0}, stuck{0}, failed{0};
  std::vector<std::thread> signers, forkers;
  for (int t = 0; t < kSigners; ++t)
    signers.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) {
        std::free(oauth_sign_rsa_sha1(kMessage, texts[i % texts.size()].c_str()));
        signatures.fetch_add(1);
      }
    });
  for (int t = 0; t < kForkers; ++t)
    forkers.emplace_back([&, t] {
      for (int i = 0; i < kForksEach; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
          bool ok = true;
          if ((t + i) % 3 != 0) {
            oauth_forget_keys();
            ok = key_cache_size_for_testing() == 0;
          }
          // Ended by exec, as the rule asks (and so that a memory checker
          // does not take what the other threads held for the child's).
          for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
          execl(ok ? "/bin/true" : "/bin/false", ok ? "true" : "false",
                static_cast<char *>(nullptr));
          _exit(127);
        }
        if (pid < 0) {
          failed.fetch_add(1);
          continue;
        }
        const int status = wait_bounded(pid, 20);
        if (status == -1) stuck.fetch_add(1);
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.fetch_add(1);
      }
    });
  for (std::thread &thread : forkers) thread.join();
  stop = true;
  for (std::thread &thread : signers) thread.join();
  EXPECT_EQ(stuck, 0) << "children still running 20 s after the fork were killed: deadlocked";
  EXPECT_EQ(failed, 0) << "children that failed or did not start";
  EXPECT_GT(signatures, 0);
}

}  // namespace
