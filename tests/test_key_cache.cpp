// SPDX-License-Identifier: MIT
// The cache of decoded private keys: signatures as the openssl tool makes
// them, least-recently-used eviction, oauth_forget_keys(), forked children
// and many threads. Keys are made at test time by the openssl tool.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
