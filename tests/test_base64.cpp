// SPDX-License-Identifier: MIT
// Base64 (RFC 4648, 4): the single-character mappings and the two coders.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/common.h"

namespace {

using test_support::take;

// Decodes src into a buffer sized as the header asks (strlen + 3), with
// canaries after it, and returns the bytes written.
std::string decode(const char *src) {
  size_t room = strlen(src) + 3;
  std::vector<unsigned char> dest(room + 8, 0xAA);
  int count = oauth_decode_base64(dest.data(), src);
  EXPECT_GE(count, 0);
  EXPECT_LE(static_cast<size_t>(count) + 1, room);
  EXPECT_EQ(dest[static_cast<size_t>(count)], 0) << "NUL after the bytes";
  for (size_t i = room; i < dest.size(); ++i) EXPECT_EQ(dest[i], 0xAA) << "overrun at " << i;
  return std::string(reinterpret_cast<char *>(dest.data()), static_cast<size_t>(count));
}

struct Vector {
  const char *plain;
  const char *encoded;
};

// RFC 4648, 10 (test vectors), plus bytes that use '+' and '/'.
static const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/"},
    {"\xFF\xFF\xFF\xFF", "/////w=="},
};

TEST(Base64, EncodeVectors) {
  for (const Vector &v : kVectors) {
    SCOPED_TRACE(v.plain);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(v.plain);
    // size 0 reads the text length; the explicit length gives the same.
    EXPECT_EQ(take(oauth_encode_base64(0, data)), v.encoded);
    EXPECT_EQ(take(oauth_encode_base64(static_cast<int>(strlen(v.plain)), data)), v.encoded);
  }
}

TEST(Base64, DecodeVectors) {
  for (const Vector &v : kVectors) {
    if (v.encoded[0] == '\0') continue;
    SCOPED_TRACE(v.encoded);
    EXPECT_EQ(decode(v.encoded), v.plain);
  }
}

TEST(Base64, EncodeEdgeCases) {
  EXPECT_EQ(oauth_encode_base64(0, nullptr), nullptr);
  EXPECT_EQ(oauth_encode_base64(5, nullptr), nullptr);
  // A negative size encodes nothing and still returns a new text.
  const unsigned char bytes[] = {1, 2, 3};
  char *empty = oauth_encode_base64(-1, bytes);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);
  EXPECT_EQ(take(oauth_encode_base64(INT_MIN, bytes)), "");
  // Bytes with NUL need their size.
  const unsigned char zeros[] = {0, 0, 0, 0};
  EXPECT_EQ(take(oauth_encode_base64(4, zeros)), "AAAAAA==");
}

TEST(Base64, EncodedLengthIsFourPerStartedGroup) {
  std::vector<unsigned char> data(301, 'x');
  for (int size = 1; size <= 301; ++size) {
    SCOPED_TRACE(size);
    std::string text = take(oauth_encode_base64(size, data.data()));
    EXPECT_EQ(text.size(), static_cast<size_t>((size + 2) / 3 * 4));
    EXPECT_EQ(text.back() == '=', size % 3 != 0);
    EXPECT_EQ(text.size() >= 2 && text[text.size() - 2] == '=', size % 3 == 1);
  }
}

TEST(Base64, RoundTripEveryLength) {
  std::vector<unsigned char> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
  for (int size = 1; size <= 256; ++size) {
    SCOPED_TRACE(size);
    char *text = oauth_encode_base64(size, data.data());
    EXPECT_EQ(decode(text),
              std::string(reinterpret_cast<char *>(data.data()), static_cast<size_t>(size)));
    free(text);
  }
}

TEST(Base64, CharacterMappings) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned v = 0; v < 64; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(oauth_b64_encode(static_cast<unsigned char>(v)), kAlphabet[v]);
    EXPECT_EQ(oauth_b64_decode(kAlphabet[v]), v);
    EXPECT_EQ(oauth_b64_is_base64(kAlphabet[v]), 1);
  }
  for (unsigned v = 64; v < 256; ++v)
    EXPECT_EQ(oauth_b64_encode(static_cast<unsigned char>(v)), '/');
  EXPECT_EQ(oauth_b64_is_base64('='), 1);
  EXPECT_EQ(oauth_b64_decode('='), 63);
  int members = 0;
  for (int c = 0; c < 256; ++c) {
    char ch = static_cast<char>(c);
    members += oauth_b64_is_base64(ch);
    if (!oauth_b64_is_base64(ch) || ch == '=') {
      SCOPED_TRACE(c);
      EXPECT_EQ(oauth_b64_decode(ch), 63);
    }
  }
  EXPECT_EQ(members, 65);
  for (char ch : {'-', '_', ' ', '\0', '.', '\n'}) EXPECT_EQ(oauth_b64_is_base64(ch), 0);
}

struct DecodeCase {
  const char *src;
  const char *bytes;
  int count;
};

// A group yields only the bytes its data characters (those before its first
// '=') carry: 4 give 3, 3 give 2, 2 give 1, fewer give none. No zero bytes
// are invented for a short or unpadded group.
static const DecodeCase kDecodeCases[] = {
    {"QQ==", "A", 1},
    {"QUI=", "AB", 2},
    {"QUJD", "ABC", 3},
    {"QQ", "A", 1},
    {"QUI", "AB", 2},
    {"Q", "", 0},
    {"=", "", 0},
    {"====", "", 0},
    {"Q===", "", 0},
    {"QQ=Q", "A", 1},         // data stops at the first '='
    {"QUJDQQ", "ABCA", 4},    // unpadded final group after a full one
    {"QQ==\nQQ==", "AA", 2},  // padded groups may follow one another
    {"QQ==QUI=", "AAB", 3},
    {"Q U\r\nJ D", "ABC", 3},  // characters outside the alphabet are skipped
    {"QU-_JD", "ABC", 3},      // the URL-safe alphabet is not decoded
    {"\xC3QUJD\xFF", "ABC", 3},
    {" \n\t", "", 0},
    {"AAAA", "\0\0\0", 3},
};

TEST(Base64, DecodeGroups) {
  for (const DecodeCase &c : kDecodeCases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(decode(c.src), std::string(c.bytes, static_cast<size_t>(c.count)));
  }
}

TEST(Base64, DecodeNullOrEmptyLeavesDestUntouched) {
  unsigned char dest[4] = {9, 9, 9, 9};
  EXPECT_EQ(oauth_decode_base64(dest, nullptr), 0);
  EXPECT_EQ(oauth_decode_base64(dest, ""), 0);
  EXPECT_EQ(dest[0], 9);
  // Without alphabet characters a NUL still marks the empty result.
  EXPECT_EQ(oauth_decode_base64(dest, " \n"), 0);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(dest[1], 9);
}

TEST(Base64, DecodeNeedsNoMoreThanDocumentedRoom) {
  // 3 * ceil(n / 4) + 1 bytes suffice, n counting alphabet characters only.
  for (const char *src : {"Q", "QQ", "QUI", "QUJD", "QUJDQ", "QUJDQQ", "QUJDQUI", "QUJDQUJD"}) {
    SCOPED_TRACE(src);
    size_t n = strlen(src);
    size_t room = 3 * ((n + 3) / 4) + 1;
    std::vector<unsigned char> dest(room + 4, 0xAA);
    int count = oauth_decode_base64(dest.data(), src);
    EXPECT_LT(static_cast<size_t>(count), room);
    for (size_t i = room; i < dest.size(); ++i) EXPECT_EQ(dest[i], 0xAA);
  }
}

// A text that decodes to more bytes than an int counts used to be decoded
// in full, and the count came back negative. It is refused before a byte
// is written; a text as long that decodes to fewer bytes (its characters
// mostly outside the alphabet) is still decoded. Some 2.8 GB of input: not
// under valgrind.
TEST(Base64, DecodedSizeBeyondAnIntIsRefused) {
  if (KELVORIN_ON_VALGRIND) GTEST_SKIP() << "2.8 GB under valgrind";
  // 4 * 715827883 characters decode to 2147483649 bytes, INT_MAX + 2.
  std::string big(size_t{4} * 715827883, 'A');
  unsigned char dest[8];
  std::memset(dest, 0x5a, sizeof dest);
  EXPECT_EQ(oauth_decode_base64(dest, big.c_str()), -1);
  for (unsigned char byte : dest) EXPECT_EQ(byte, 0x5a);
  // The same length, of which only "QUJD" is Base64: three bytes.
  std::memset(&big[0], ' ', big.size());
  std::memcpy(&big[big.size() / 2], "QUJD", 4);
  EXPECT_EQ(oauth_decode_base64(dest, big.c_str()), 3);
  EXPECT_EQ(std::memcmp(dest, "ABC", 4), 0);
}

TEST(Base64, LongTextMeasuredWithoutIntLimits) {
  // Size 0 measures the text in size_t; a megabyte exercises the sizing
  // well past any small fixed buffer.
  std::string big(1 << 20, 'z');
  std::string text =
      take(oauth_encode_base64(0, reinterpret_cast<const unsigned char *>(big.c_str())));
  EXPECT_EQ(text.size(), ((big.size() + 2) / 3) * 4);
  EXPECT_EQ(decode(text.c_str()), big);
}

}  // namespace
