// The fast paths of the signing pipeline must give exactly what the plain
// libcrypto calls give: HMAC-SHA1 built from digest contexts against the
// RFC 2202 vectors and against HMAC() itself, the private-key reader
// against PEM_read_bio_PrivateKey() for every key form it accepts, and the
// whole pipeline against a known signature.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelvorin.h"

namespace {

std::string take(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  std::free(text);
  return copy;
}

std::string base64(const unsigned char *data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unhex(const char *hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return out;
}

std::string libcrypto_hmac_b64(const std::string &key, const std::string &message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(), md, &len);
  return base64(md, len);
}

std::string lib_hmac_raw(const std::string &key, const std::string &message) {
  return take(oauth_sign_hmac_sha1_raw(message.data(), message.size(), key.data(), key.size()));
}

struct HmacVector {
  std::string key;
  std::string data;
  const char *digest_hex;
};

// RFC 2202, 3 (test cases for HMAC-SHA-1).
std::vector<HmacVector> rfc2202() {
  return {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

TEST(FastHmac, Rfc2202Vectors) {
  int index = 0;
  for (const HmacVector &v : rfc2202()) {
    SCOPED_TRACE("RFC 2202 case " + std::to_string(++index));
    std::string digest = unhex(v.digest_hex);
    std::string want =
        base64(reinterpret_cast<const unsigned char *>(digest.data()), digest.size());
    EXPECT_EQ(lib_hmac_raw(v.key, v.data), want);
    // The text form stops at the first NUL; these keys and data have none.
    EXPECT_EQ(take(oauth_sign_hmac_sha1(v.data.c_str(), v.key.c_str())), want);
  }
}

// Key lengths around the 64-byte SHA-1 block (a longer key is hashed first,
// RFC 2104, 2) and message lengths around the padding boundaries of one and
// two blocks (55/56, 63/64/65, 119/120).
TEST(FastHmac, RandomKeysAndMessagesMatchLibcrypto) {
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
        EXPECT_EQ(lib_hmac_raw(key, message), libcrypto_hmac_b64(key, message));
      }
    }
  }
}

TEST(FastHmac, TextFormMatchesLibcryptoOnPrintableTexts) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> printable(0x20, 0x7e);
  for (size_t kl : {0, 5, 33, 64, 65, 200}) {
    for (size_t ml : {0, 10, 64, 250, 2000}) {
      SCOPED_TRACE("key " + std::to_string(kl) + " message " + std::to_string(ml));
      std::string key(kl, ' '), message(ml, ' ');
      for (char &c : key) c = static_cast<char>(printable(rng));
      for (char &c : message) c = static_cast<char>(printable(rng));
      EXPECT_EQ(take(oauth_sign_hmac_sha1(message.c_str(), key.c_str())),
                libcrypto_hmac_b64(key, message));
    }
  }
}

TEST(FastHmac, InnerNulIsSignedByRawFormOnly) {
  const std::string message("ab\0cd", 5), key("k\0ey", 4);
  EXPECT_EQ(lib_hmac_raw(key, message), libcrypto_hmac_b64(key, message));
  EXPECT_EQ(take(oauth_sign_hmac_sha1(message.c_str(), key.c_str())),
            libcrypto_hmac_b64("k", "ab"));
}

// The RFC 5849, 1.2 request, with nonce and timestamp given as elements.
TEST(FastPipeline, Rfc5849ExampleSignature) {
  char **params = nullptr;
  int count = oauth_split_url_parameters(
      "http://photos.example.net/photos?file=vacation.jpg&size=original", &params);
  oauth_add_param_to_array(&count, &params, "oauth_nonce=kllo9940pd9333jh");
  oauth_add_param_to_array(&count, &params, "oauth_timestamp=1191242096");
  std::string url = take(oauth_sign_array2(&count, &params, nullptr, METHOD_HMAC_SHA1, nullptr,
                                           "dpf43f3p2l4k3l03", "kd94hf93k423kf44",
                                           "nnch734d00sl2jdk", "pfkkdhi9sl3r4s00"));
  oauth_free_array(&count, &params);
  EXPECT_EQ(url,
            "http://photos.example.net/photos?file=vacation.jpg"
            "&oauth_consumer_key=dpf43f3p2l4k3l03&oauth_nonce=kllo9940pd9333jh"
            "&oauth_signature_method=HMAC-SHA1&oauth_timestamp=1191242096"
            "&oauth_token=nnch734d00sl2jdk&oauth_version=1.0&size=original"
            "&oauth_signature=tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D");
}

// ---------------------------------------------------------------------------
// Percent-encoding sixteen bytes at a time
// ---------------------------------------------------------------------------

std::string reference_escape(const std::string &text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Every byte value at every position of a block, and texts of every length
// around the 16-byte steps, mostly unreserved or mostly escaped.
TEST(FastEscape, MatchesTheByteRuleAtEveryPositionAndLength) {
  for (int c = 1; c < 256; ++c) {
    for (size_t position : {0, 1, 7, 15, 16, 17, 31, 40}) {
      std::string text(41, 'a');
      text[position] = static_cast<char>(c);
      SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(position));
      ASSERT_EQ(take(oauth_url_escape(text.c_str())), reference_escape(text));
    }
  }
  std::mt19937 rng(99);
  for (size_t length = 0; length < 100; ++length) {
    for (int density : {0, 1, 8, 50, 100}) {
      std::string text(length, 'x');
      for (char &c : text) {
        bool reserved = static_cast<int>(rng() % 100) < density;
        c = reserved ? static_cast<char>(1 + rng() % 255) : "AZaz09-._~mQ"[rng() % 12];
      }
      SCOPED_TRACE("length " + std::to_string(length) + " density " + std::to_string(density));
      ASSERT_EQ(take(oauth_url_escape(text.c_str())), reference_escape(text));
      ASSERT_EQ(take(oauth_catenc(2, text.c_str(), text.c_str())),
                reference_escape(text) + "&" + reference_escape(text));
    }
  }
}

// ---------------------------------------------------------------------------
// Pipeline: sort, normalized parameters, base string and signed request
// ---------------------------------------------------------------------------

std::vector<std::string> random_parameters(std::mt19937 &rng, size_t count) {
  // Few distinct bytes, so that names and values share long prefixes
  // (beyond the twelve symbols of a sort key), repeat, and differ in bytes
  // that escape and bytes that do not.
  static const char alphabet[] = "aab=%+ ~*Z9.\xC3\xA9_-";
  std::vector<std::string> out;
  const std::string prefixes[] = {"", "oauth_x", "aaaaaaaaaaaaaaaaaa", "a=", "a a"};
  for (size_t i = 0; i < count; ++i) {
    std::string p = prefixes[rng() % 5];
    size_t length = rng() % 20;
    for (size_t j = 0; j < length; ++j) p += alphabet[rng() % (sizeof alphabet - 1)];
    if (p.empty()) p = "e";
    out.push_back(p);
  }
  return out;
}

struct Array {
  int count = 0;
  char **params = nullptr;
  ~Array() { oauth_free_array(&count, &params); }
  void add(const std::string &text) { oauth_add_param_to_array(&count, &params, text.c_str()); }
  std::vector<std::string> texts() const {
    return std::vector<std::string>(params, params + count);
  }
};

int compare_texts(const void *a, const void *b) { return oauth_cmpstringp(a, b); }

TEST(FastPipeline, SortsAsQsortWithTheComparator) {
  std::mt19937 rng(5849);
  for (size_t n :
       {0, 1, 2, 3, 10, 16, 17, 18, 30, 64, 65, 66, 200, 1000, 4094, 4095, 5000, 30000}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(n) + " parameters, round " + std::to_string(round));
      std::vector<std::string> input = random_parameters(rng, n);
      Array array;
      array.add("http://host/p");
      for (const std::string &p : input) array.add(p);
      array.add("oauth_nonce=n");
      array.add("oauth_timestamp=1");
      oauth_sign_array2_process(&array.count, &array.params, nullptr, METHOD_HMAC_SHA1, nullptr,
                                "key", "cs", nullptr, "ts");
      // Expected: the same elements before the signature, sorted by qsort.
      std::vector<std::string> got = array.texts();
      ASSERT_GE(got.size(), 2u);
      ASSERT_EQ(got.back().rfind("oauth_signature=", 0), 0u);
      std::vector<char *> pointers;
      for (size_t i = 1; i + 1 < got.size(); ++i) pointers.push_back(&got[i][0]);
      std::vector<char *> sorted = pointers;
      std::qsort(sorted.data(), sorted.size(), sizeof(char *), compare_texts);
      for (size_t i = 0; i < sorted.size(); ++i) EXPECT_STREQ(pointers[i], sorted[i]) << i;
    }
  }
}

// The signed request is the serialized array; the signature is HMAC-SHA1 of
// the base string made by the exported building blocks from that array.
TEST(FastPipeline, SignedRequestAndSignatureMatchTheBuildingBlocks) {
  std::mt19937 rng(1191242096);
  for (size_t n : {0, 1, 5, 20, 100}) {
    for (bool post : {false, true}) {
      for (const char *http_method : {static_cast<const char *>(nullptr), "put"}) {
        SCOPED_TRACE(std::to_string(n) + (post ? " POST " : " GET ") +
                     (http_method ? http_method : "default"));
        Array array;
        array.add("https://api.example.com/v2/my items");
        for (const std::string &p : random_parameters(rng, n)) array.add(p);
        char *body = nullptr;
        std::string result =
            take(oauth_sign_array2(&array.count, &array.params, post ? &body : nullptr,
                                   METHOD_HMAC_SHA1, http_method, "ck", "c s&", "tok", "t~s"));
        std::string expected =
            take(oauth_serialize_url_sep(array.count, post ? 1 : 0, array.params, "&", 0));
        if (post) {
          EXPECT_EQ(take(body), expected);
          EXPECT_EQ(result, array.params[0]);
        } else {
          EXPECT_EQ(result, expected);
        }

        std::string normalized =
            take(oauth_serialize_url_parameters(array.count - 1, array.params));
        std::string method = http_method ? "PUT" : post ? "POST" : "GET";
        std::string base =
            take(oauth_catenc(3, method.c_str(), array.params[0], normalized.c_str()));
        std::string key = take(oauth_catenc(2, "c s&", "t~s"));
        EXPECT_EQ(std::string(array.params[array.count - 1]),
                  "oauth_signature=" + libcrypto_hmac_b64(key, base));
      }
    }
  }
}

TEST(FastPipeline, TimestampIsTheClockInDecimal) {
  Array array;
  array.add("http://host/");
  long before = static_cast<long>(time(nullptr));
  oauth_add_protocol(&array.count, &array.params, METHOD_HMAC_SHA1, "ck", nullptr);
  long after = static_cast<long>(time(nullptr));
  std::string stamp;
  for (const std::string &t : array.texts())
    if (t.rfind("oauth_timestamp=", 0) == 0) stamp = t.substr(16);
  ASSERT_FALSE(stamp.empty());
  EXPECT_NE(stamp[0], '0');
  long value = std::stol(stamp);
  EXPECT_EQ(std::to_string(value), stamp);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

// ---------------------------------------------------------------------------
// Body hash read in 64 KiB steps
// ---------------------------------------------------------------------------

TEST(FastBodyHash, FileAndMemoryAgreeAroundTheReadStep) {
  char path[] = "/tmp/kelvorin-fast-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(65536);
  for (size_t size : {65535, 65536, 65537, 131072, 200003}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
    fclose(f);
    std::string from_file = take(oauth_body_hash_file(path));
    EXPECT_EQ(from_file, take(oauth_body_hash_data(size, data.data())));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), size, md, &len, EVP_sha1(), nullptr);
    EXPECT_EQ(from_file, "oauth_body_hash=" + base64(md, len));
  }
  close(fd);
  unlink(path);
}

// ---------------------------------------------------------------------------
// Private-key reader
// ---------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

const char kCannotRead[] = "kelvorin/OpenSSL: can not read private key";

std::string pem_of(EVP_PKEY *key, int form, const EVP_CIPHER *cipher = nullptr) {
  BIO *bio = BIO_new(BIO_s_mem());
  static char pass[] = "secret";
  switch (form) {
    case 0:  // PKCS#8 "PRIVATE KEY", or "ENCRYPTED PRIVATE KEY" with a cipher
      PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0,
                                    nullptr, nullptr);
      break;
    case 1:  // PKCS#1 "RSA PRIVATE KEY", Proc-Type encrypted with a cipher
      PEM_write_bio_PrivateKey_traditional(
          bio, key, cipher, cipher ? reinterpret_cast<unsigned char *>(pass) : nullptr,
          cipher ? 6 : 0, nullptr, nullptr);
      break;
    case 2:  // SubjectPublicKeyInfo "PUBLIC KEY"
      PEM_write_bio_PUBKEY(bio, key);
      break;
  }
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// What the plain PEM reader and the digest-based signing call give.
std::string reference_rsa_sha1(const std::string &pem, const std::string &message) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>("")));
  BIO_free(bio);
  if (!key) return kCannotRead;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, nullptr, 0) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(&sig[0]), &len,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) == 1)
      sig = base64(reinterpret_cast<const unsigned char *>(sig.data()), len);
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

class KeyReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_1024 = EVP_RSA_gen(1024);
    key_2048 = EVP_RSA_gen(2048);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_1024);
    EVP_PKEY_free(key_2048);
  }
  static EVP_PKEY *key_1024;
  static EVP_PKEY *key_2048;
};
EVP_PKEY *KeyReader::key_1024 = nullptr;
EVP_PKEY *KeyReader::key_2048 = nullptr;

TEST_F(KeyReader, Pkcs1AndPkcs8KeysSignAsThePemReaderReads) {
  const std::string messages[] = {"", "GET&http%3A%2F%2Fhost%2Fp&a%3D1", std::string(5000, 'm')};
  for (EVP_PKEY *key : {key_1024, key_2048}) {
    for (int form : {0, 1}) {
      const std::string pem = pem_of(key, form);
      for (const std::string &m : messages) {
        SCOPED_TRACE(pem.substr(0, 31) + " message of " + std::to_string(m.size()));
        std::string want = reference_rsa_sha1(pem, m);
        ASSERT_NE(want, kCannotRead);
        EXPECT_EQ(want.size(), EVP_PKEY_get_bits(key) == 1024 ? 172u : 344u);
        EXPECT_EQ(take(oauth_sign_rsa_sha1(m.c_str(), pem.c_str())), want);
      }
    }
  }
}

// What the pipeline hands over for RSA-SHA1: the PEM text directly followed
// by the token secret, and keys surrounded by other text.
TEST_F(KeyReader, TextAroundTheKeyIsIgnoredAsByThePemReader) {
  const std::string message = "GET&http%3A%2F%2Fhost%2F&x%3D1";
  for (int form : {0, 1}) {
    const std::string pem = pem_of(key_2048, form);
    const std::string texts[] = {pem + "pfkkdhi9sl3r4s00", "leading words\n" + pem,
                                 pem + pem_of(key_1024, form), pem.substr(0, pem.size() - 1)};
    for (const std::string &text : texts) {
      SCOPED_TRACE(text.substr(0, 40));
      EXPECT_EQ(take(oauth_sign_rsa_sha1(message.c_str(), text.c_str())),
                reference_rsa_sha1(text, message));
    }
  }
}

TEST_F(KeyReader, EncryptedKeysAreRefusedWithoutPrompting) {
  const std::string message = "m";
  const std::string texts[] = {pem_of(key_1024, 0, EVP_aes_128_cbc()),
                               pem_of(key_1024, 1, EVP_aes_128_cbc()),
                               pem_of(key_1024, 1, EVP_des_ede3_cbc())};
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 64));
    ASSERT_TRUE(text.find("ENCRYPTED") != std::string::npos);
    EXPECT_EQ(take(oauth_sign_rsa_sha1(message.c_str(), text.c_str())), kCannotRead);
  }
}

TEST_F(KeyReader, TextsWithoutAPrivateKeyAreRefused) {
  std::string pem = pem_of(key_1024, 0);
  std::string damaged = pem;
  damaged[damaged.size() / 2] = '!';
  std::string truncated = pem.substr(0, pem.size() / 2);
  std::string bad_der =
      "-----BEGIN PRIVATE KEY-----\nAAAAAAAAAAAAAAAAAAAAAAAA\n-----END PRIVATE KEY-----\n";
  std::string bad_rsa =
      "-----BEGIN RSA PRIVATE KEY-----\nMAMCAQA=\n-----END RSA PRIVATE KEY-----\n";
  const std::string texts[] = {"",      "not a key", pem_of(key_1024, 2), damaged, truncated,
                               bad_der, bad_rsa};
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 64));
    EXPECT_EQ(reference_rsa_sha1(text, "m"), kCannotRead);
    EXPECT_EQ(take(oauth_sign_rsa_sha1("m", text.c_str())), kCannotRead);
  }
}

}  // namespace
