// HMAC-SHA1 (oauth_sign_hmac_sha1, oauth_sign_hmac_sha1_raw) and PLAINTEXT
// (oauth_sign_plaintext).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvorin.h"

namespace {

std::string take(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  free(text);
  return copy;
}

struct HmacCase {
  std::string key;
  std::string data;
  const char *base64;
};

// RFC 2202, section 3 (test cases 1 to 7); the Base64 form of each digest
// was computed with Python's hmac module.
static const HmacCase kRfc2202[] = {
    {std::string(20, '\x0b'), "Hi There", "thcxhlUFcmTii8C2+zeMjvFGvgA="},
    {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "El1zQrmsEc2Ro5r0iqF7T2PxddM="},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
     "\x13\x14\x15\x16\x17\x18\x19",
     std::string(50, '\xcd'), "TJAH9AJiUMa8hBT5v1DIbC1yNdo="},
    {std::string(20, '\x0c'), "Test With Truncation", "TBoDQktV4H/n8nvh1Yu5MkqaWgQ="},
    {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="},
    {std::string(80, '\xaa'),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6OmdD0UjfXhta7qnllx4CLv/GpE="},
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
