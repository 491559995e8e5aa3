// SPDX-License-Identifier: MIT
// Body hash: oauth_body_hash_file, oauth_body_hash_data and
// oauth_body_hash_encode, checked against `openssl dgst -sha1 -binary | base64`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvorin.h"
#include "support/signing_support.h"
#include "support/hostile.h"
#include "support/loopback_server.h"

namespace {

using namespace signing_test;

// SHA-1 of no bytes (FIPS 180-4), in Base64.
constexpr char kEmptyBodyHash[] = "oauth_body_hash=2jmj7l5rSw0yVb/vlWAYkK/YBwk=";

// Bytes with NULs and every byte value, so that neither stage stops at a
// NUL, and no period that a read step could hide behind.
std::string body_of(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 1024) & 0xff);
  return body;
}

class BodyHashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string openssl_body_hash(const std::string &path, const std::string &digest = "sha1") {
    const std::string out = dir_.file("digest.b64");
    EXPECT_EQ(run("openssl dgst -" + digest + " -binary " + q(path) + " | base64 -w0 > " + q(out)),
              0);
    std::string text = read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return "oauth_body_hash=" + text;
  }
  TempDir dir_;
};

TEST_F(BodyHashTest, FileMemoryAndOpensslAgreeAroundReadSteps) {
  // Small bodies, then bodies just below, at and just above one and two
  // 64 KiB read steps of oauth_body_hash_file(), and one of several
  // megabytes.
  for (size_t size : {0, 1, 1023, 1024, 1025, 4095, 4096, 4097, 65535, 65536, 65537, 131072, 200003,
                      3 * 1024 * 1024 + 17}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string body = body_of(size);
    const std::string path = dir_.file("body.bin");
    write_file(path, body);
    const std::string from_file = take(oauth_body_hash_file(path.c_str()));
    EXPECT_EQ(from_file, take(oauth_body_hash_data(body.size(), body.data())));
    EXPECT_EQ(from_file, openssl_body_hash(path));
    EXPECT_EQ(from_file.size(), 44u);
    EXPECT_EQ(from_file.back(), '=');
  }
}

// The body hash of each method's digest: SHA-1 for the SHA-1 methods,
// SHA-256 and SHA-512 for theirs; none for PLAINTEXT or another value.
TEST_F(BodyHashTest, EachMethodHashesWithItsOwnDigest) {
  struct Case {
    int method;
    const char *digest;
    size_t length;  // of the whole text
  };
  const Case cases[] = {
      {METHOD_HMAC_SHA1, "sha1", 44},      {METHOD_RSA_SHA1, "sha1", 44},
      {METHOD_HMAC_SHA256, "sha256", 60},  {METHOD_RSA_SHA256, "sha256", 60},
      {METHOD_HMAC_SHA512, "sha512", 104}, {METHOD_RSA_SHA512, "sha512", 104},
  };
  for (size_t size : {0, 1, 65535, 65536, 65537, 200001}) {
    const std::string body = body_of(size);
    const std::string path = dir_.file("body.bin");
    write_file(path, body);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.digest) + " size " + std::to_string(size));
      const std::string from_file = take(oauth_body_hash_file2(path.c_str(), c.method));
      EXPECT_EQ(from_file, openssl_body_hash(path, c.digest));
      EXPECT_EQ(from_file, take(oauth_body_hash_data2(body.size(), body.data(), c.method)));
      EXPECT_EQ(from_file.size(), c.length);
    }
    EXPECT_EQ(take(oauth_body_hash_data2(body.size(), body.data(), METHOD_HMAC_SHA1)),
              take(oauth_body_hash_data(body.size(), body.data())));
  }
  for (int method : {static_cast<int>(METHOD_PLAINTEXT), -1, 7}) {
    EXPECT_EQ(oauth_body_hash_data2(2, "ab", method), nullptr);
    EXPECT_EQ(oauth_body_hash_file2(dir_.file("body.bin").c_str(), method), nullptr);
  }
  EXPECT_EQ(oauth_body_hash_file2(dir_.file("does-not-exist").c_str(), METHOD_HMAC_SHA256),
            nullptr);
  EXPECT_EQ(oauth_body_hash_file2(dir_.file(".").c_str(), METHOD_HMAC_SHA256), nullptr);
  EXPECT_EQ(oauth_body_hash_data2(1, nullptr, METHOD_HMAC_SHA256), nullptr);
}

TEST_F(BodyHashTest, EmptyBody) {
  const std::string path = dir_.file("empty");
  write_file(path, "");
  EXPECT_EQ(take(oauth_body_hash_file(path.c_str())), kEmptyBodyHash);
  EXPECT_EQ(take(oauth_body_hash_data(0, "")), kEmptyBodyHash);
  EXPECT_EQ(take(oauth_body_hash_data(0, nullptr)), kEmptyBodyHash);
}

TEST_F(BodyHashTest, NulBytesAreHashed) {
  static const char body[] = "a\0b";
  EXPECT_NE(take(oauth_body_hash_data(3, body)), take(oauth_body_hash_data(1, body)));
}

TEST_F(BodyHashTest, MissingInputs) {
  EXPECT_EQ(oauth_body_hash_file(dir_.file("does-not-exist").c_str()), nullptr);
  EXPECT_EQ(oauth_body_hash_file(nullptr), nullptr);
  EXPECT_EQ(oauth_body_hash_data(1, nullptr), nullptr);
  EXPECT_EQ(oauth_body_hash_encode(20, nullptr), nullptr);
}

TEST(BodyHashEncode, TakesTheDigestOver) {
  // "Hi" is 0x48 0x69: Base64 "SGk=". The block is freed by the call
  // (ASan and valgrind would report it otherwise).
  auto *digest = static_cast<unsigned char *>(malloc(2));
  digest[0] = 'H';
  digest[1] = 'i';
  EXPECT_EQ(take(oauth_body_hash_encode(2, digest)), "oauth_body_hash=SGk=");
}

TEST(BodyHashEncode, LengthTheEncoderCannotTakeIsRefused) {
  // Never read, but released (the leak checkers would see it otherwise).
  auto *digest = static_cast<unsigned char *>(malloc(1));
  EXPECT_EQ(oauth_body_hash_encode(size_t{1} << 40, digest), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile input: files that cannot be read
// ---------------------------------------------------------------------------

namespace {

using hostile::unreadable_paths;
using loopback::TempDir;
using test_support::Text;

TEST(BodyHashHostile, BodyHashOfDirectoryOrUnreadableFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  Text secret(oauth_body_hash_data(6, "secret"));
  for (const std::string &path : unreadable_paths(dir.path)) {
    SCOPED_TRACE(path);
    Text h(oauth_body_hash_file(path.c_str()));
    // Refused, or (the locked file, when the tests run as root) the hash of
    // the whole file; never the hash of a body cut short by a read error.
    if (h != nullptr) {
      EXPECT_STREQ(h.get(), secret.get());
    }
  }
  // A directory opens for reading, but every read fails.
  EXPECT_EQ(Text(oauth_body_hash_file(dir.path.c_str())), nullptr);
  EXPECT_EQ(Text(oauth_body_hash_file("/proc/self/mem")), nullptr);
}

}  // namespace
