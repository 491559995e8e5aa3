// SPDX-License-Identifier: MIT
// HMAC-SHA1 (oauth_sign_hmac_sha1, oauth_sign_hmac_sha1_raw) and PLAINTEXT
// (oauth_sign_plaintext). Suites: Hmac (the exported functions), HmacFastPath
// (the digest-context HMAC behind them, held to libcrypto's HMAC()),
// Plaintext.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "kelvorin.h"
#include "support/common.h"
#include "support/reference.h"

namespace {

using test_support::take;

std::string unhex(const char *hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return out;
}

std::string lib_hmac_raw(const std::string &key, const std::string &message) {
  return take(oauth_sign_hmac_sha1_raw(message.data(), message.size(), key.data(), key.size()));
}

struct HmacCase {
  std::string key;
  std::string data;
  const char *digest_hex;
  const char *base64;
};

// RFC 2202, section 3 (test cases 1 to 7): the digests as the RFC prints
// them, and their Base64 form as Python's hmac module computes it.
static const HmacCase kRfc2202[] = {
    {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
     "thcxhlUFcmTii8C2+zeMjvFGvgA="},
    {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "7/zfauXrL6LSdBbV8YTfnCWafHk="},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
     "El1zQrmsEc2Ro5r0iqF7T2PxddM="},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
     "\x13\x14\x15\x16\x17\x18\x19",
     std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
     "TJAH9AJiUMa8hBT5v1DIbC1yNdo="},
    {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04",
     "TBoDQktV4H/n8nvh1Yu5MkqaWgQ="},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112", "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
    {std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", "6OmdD0UjfXhta7qnllx4CLv/GpE="},
};

void expect_signature_shape(const std::string &signature) {
  ASSERT_EQ(signature.size(), 28u) << signature;
  EXPECT_EQ(signature.find('='), 27u);
  for (size_t i = 0; i < 27; ++i)
    EXPECT_TRUE(oauth_b64_is_base64(signature[i]) && signature[i] != '=') << signature;
}

TEST(Hmac, Rfc2202Vectors) {
  for (const HmacCase &c : kRfc2202) {
    SCOPED_TRACE(c.base64);
    const std::string digest = unhex(c.digest_hex);
    ASSERT_EQ(
        reference::base64(reinterpret_cast<const unsigned char *>(digest.data()), digest.size()),
        c.base64);
    EXPECT_EQ(
        take(oauth_sign_hmac_sha1_raw(c.data.data(), c.data.size(), c.key.data(), c.key.size())),
        c.base64);
    // None of the vectors holds a NUL byte, so the text form agrees.
    EXPECT_EQ(take(oauth_sign_hmac_sha1(c.data.c_str(), c.key.c_str())), c.base64);
  }
}

TEST(Hmac, EveryResultIs28Base64CharactersWithOnePad) {
  // HMAC-SHA1 of no bytes under the empty key (Python's hmac module).
  EXPECT_EQ(take(oauth_sign_hmac_sha1("", "")), "+9sdGxiqbAgyS31ktx+3Y3BpDh0=");
  for (const char *message : {"", "a", "GET&http%3A%2F%2Fx%2F&a%3D1"})
    for (const char *key : {"", "&", "consumer&token"})
      expect_signature_shape(take(oauth_sign_hmac_sha1(message, key)));
}

TEST(Hmac, LongKeyIsReplacedByItsDigest) {
  // RFC 2104, section 2: keys longer than the 64-byte block are hashed.
  const std::string key(100, 'k');
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(key.data()), key.size(), digest);
  EXPECT_EQ(take(oauth_sign_hmac_sha1_raw("m", 1, key.data(), key.size())),
            take(oauth_sign_hmac_sha1_raw("m", 1, reinterpret_cast<const char *>(digest),
                                          sizeof digest)));
}

TEST(Hmac, RawSignsInnerNulBytesTextStopsAtThem) {
  static const char message[] = "ab\0cd";
  const std::string raw = take(oauth_sign_hmac_sha1_raw(message, 5, "k", 1));
  EXPECT_NE(raw, take(oauth_sign_hmac_sha1(message, "k")));
  EXPECT_EQ(take(oauth_sign_hmac_sha1_raw(message, 2, "k", 1)),
            take(oauth_sign_hmac_sha1(message, "k")));
  static const char key[] = "k\0x";
  EXPECT_NE(take(oauth_sign_hmac_sha1_raw("m", 1, key, 3)),
            take(oauth_sign_hmac_sha1_raw("m", 1, key, 1)));
  // Against libcrypto: both the message and the key hold a NUL.
  const std::string message2("ab\0cd", 5), key2("k\0ey", 4);
  EXPECT_EQ(lib_hmac_raw(key2, message2), reference::hmac_sha1(key2, message2));
  EXPECT_EQ(take(oauth_sign_hmac_sha1(message2.c_str(), key2.c_str())),
            reference::hmac_sha1("k", "ab"));
}

TEST(Hmac, MessageFirstKeySecond) {
  EXPECT_EQ(take(oauth_sign_hmac_sha1("what do ya want for nothing?", "Jefe")),
            "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  EXPECT_NE(take(oauth_sign_hmac_sha1("Jefe", "what do ya want for nothing?")),
            "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

TEST(Hmac, NullArguments) {
  EXPECT_EQ(oauth_sign_hmac_sha1(nullptr, "k"), nullptr);
  EXPECT_EQ(oauth_sign_hmac_sha1("m", nullptr), nullptr);
  EXPECT_EQ(oauth_sign_hmac_sha1_raw(nullptr, 1, "k", 1), nullptr);
  EXPECT_EQ(oauth_sign_hmac_sha1_raw("m", 1, nullptr, 1), nullptr);
  // A null block with no bytes is simply the empty block.
  EXPECT_EQ(take(oauth_sign_hmac_sha1_raw(nullptr, 0, nullptr, 0)),
            take(oauth_sign_hmac_sha1("", "")));
}

// HMAC() takes the key length as an int: a length that does not fit must
// be refused, not cut to its low bits (here 1, the byte "k"). The key is
// never read, so a one-byte buffer stands for it.
TEST(Hmac, KeyLengthBeyondIntIsRefused) {
  const size_t huge = (size_t{1} << 32) + 1;
  EXPECT_EQ(oauth_sign_hmac_sha1_raw("m", 1, "k", huge), nullptr);
}

// ---------------------------------------------------------------------------
// Fast path: HMAC from two runs of one digest context
// ---------------------------------------------------------------------------

// Key lengths around the 64-byte SHA-1 block (a longer key is hashed first,
// RFC 2104, 2) and message lengths around the padding boundaries of one and
// two blocks (55/56, 63/64/65, 119/120).
TEST(HmacFastPath, RandomKeysAndMessagesMatchLibcrypto) {
  std::mt19937 rng(20240229);
  std::uniform_int_distribution<int> byte(0, 255);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(byte(rng));
    return s;
  };
  const size_t key_lengths[] = {0, 1, 16, 20, 33, 63, 64, 65, 100, 128, 1000};
  const size_t message_lengths[] = {0, 1, 20, 55, 56, 63, 64, 65, 119, 120, 300, 1000, 10000};
  for (size_t kl : key_lengths) {
    for (size_t ml : message_lengths) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("key " + std::to_string(kl) + " message " + std::to_string(ml));
        std::string key = random_bytes(kl), message = random_bytes(ml);
        EXPECT_EQ(lib_hmac_raw(key, message), reference::hmac_sha1(key, message));
      }
    }
  }
}

TEST(HmacFastPath, TextFormMatchesLibcryptoOnPrintableTexts) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  for (size_t kl : {0, 5, 33, 64, 65, 200}) {
    for (size_t ml : {0, 10, 64, 250, 2000}) {
      SCOPED_TRACE("key " + std::to_string(kl) + " message " + std::to_string(ml));
      std::string key(kl, ' '), message(ml, ' ');
      for (char &c : key) c = static_cast<char>(printable(rng));
      for (char &c : message) c = static_cast<char>(printable(rng));
      EXPECT_EQ(take(oauth_sign_hmac_sha1(message.c_str(), key.c_str())),
                reference::hmac_sha1(key, message));
    }
  }
}

// ---------------------------------------------------------------------------
// PLAINTEXT
// ---------------------------------------------------------------------------

TEST(Plaintext, ReturnsACopyOfTheKey) {
  static const char key[] = "c%26s&t%20s";
  for (const char *message : {static_cast<const char *>(nullptr), "", "ignored"}) {
    char *signature = oauth_sign_plaintext(message, key);
    ASSERT_NE(signature, nullptr);
    EXPECT_NE(signature, key);
    EXPECT_STREQ(signature, key);
    free(signature);
  }
  EXPECT_EQ(oauth_sign_plaintext("m", nullptr), nullptr);
}

}  // namespace
