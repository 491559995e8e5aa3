// RSA-SHA1: oauth_sign_rsa_sha1 and oauth_verify_rsa_sha1, checked against
// the openssl tool. Keys and certificates are made at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "kelvorin.h"
#include "support/signing_support.h"

namespace {

using namespace signing_test;

constexpr char kCannotRead[] = "kelvorin/OpenSSL: can not read private key";
constexpr char kSigningFailed[] = "kelvorin/OpenSSL: rsa-sha1 signing failed";
constexpr char kMessage[] = "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg";

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_rsa_key(dir_, "rsa1024", 1024, &key_));
  }
  std::string sign(const std::string &message) {
    return take(oauth_sign_rsa_sha1(message.c_str(), key_.private_pem.c_str()));
  }
  // Made by the openssl tool: an Ed25519 key pair, which has no SHA-1
  // signature at all.
  void make_ed25519(std::string *private_pem, std::string *public_pem) {
    const std::string priv = dir_.file("ed.key"), pub = dir_.file("ed.pub");
    ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + q(priv)), 0);
    ASSERT_EQ(run("openssl pkey -in " + q(priv) + " -pubout -out " + q(pub)), 0);
    *private_pem = read_file(priv);
    *public_pem = read_file(pub);
  }
  TempDir dir_;
  RsaKey key_;
};

TEST_F(RsaTest, SignatureVerifiesWithOpensslCertificateAndPublicKey) {
  for (const std::string &message : {std::string(kMessage), std::string()}) {
    SCOPED_TRACE("message '" + message + "'");
    const std::string signature = sign(message);
    EXPECT_EQ(signature.size(), 172u) << signature;
    EXPECT_EQ(sign(message), signature) << "PKCS #1 v1.5 is deterministic";
    EXPECT_TRUE(openssl_verifies(dir_, key_.public_path, message, signature));
    EXPECT_EQ(
        oauth_verify_rsa_sha1(message.c_str(), key_.certificate_pem.c_str(), signature.c_str()), 1);
    EXPECT_EQ(oauth_verify_rsa_sha1(message.c_str(), key_.public_pem.c_str(), signature.c_str()),
              1);
  }
}

TEST_F(RsaTest, SignatureLengthFollowsTheModulus) {
  RsaKey big;
  ASSERT_TRUE(make_rsa_key(dir_, "rsa2048", 2048, &big));
  const std::string signature = take(oauth_sign_rsa_sha1(kMessage, big.private_pem.c_str()));
  EXPECT_EQ(signature.size(), 344u);
  EXPECT_TRUE(openssl_verifies(dir_, big.public_path, kMessage, signature));
}

TEST_F(RsaTest, AcceptsSignaturesOfTheOpensslTool) {
  const std::string signature = openssl_sign(dir_, key_.private_path, kMessage);
  ASSERT_EQ(signature.size(), 172u);
  EXPECT_EQ(signature, sign(kMessage));
  EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, key_.certificate_pem.c_str(), signature.c_str()), 1);
  // Line breaks and blanks are not Base64 characters and are skipped.
  std::string broken;
  for (size_t i = 0; i < signature.size(); ++i) {
    broken += signature[i];
    if (i % 64 == 63) broken += "\n";
    if (i % 50 == 7) broken += " ";
  }
  EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, key_.public_pem.c_str(), broken.c_str()), 1);
}

TEST_F(RsaTest, VerificationResults) {
  const std::string signature = sign(kMessage);
  const char *cert = key_.certificate_pem.c_str();
  std::string altered = kMessage;
  altered[3] = 'x';
  EXPECT_EQ(oauth_verify_rsa_sha1(altered.c_str(), cert, signature.c_str()), 0);
  std::string flipped = signature;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, cert, flipped.c_str()), 0);

  // Short and unpadded texts decode within the buffer (ASan watches) and
  // never verify.
  for (const char *short_text : {"", "A", "AB", "ABC", "ABCDE", "====", "A=B"})
    EXPECT_NE(oauth_verify_rsa_sha1(kMessage, cert, short_text), 1) << short_text;

  // No certificate and no public key to read.
  for (const std::string &no_key :
       {std::string(), std::string("not a PEM text"), key_.private_pem,
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")})
    EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, no_key.c_str(), signature.c_str()), -2);
  EXPECT_EQ(oauth_verify_rsa_sha1(nullptr, cert, signature.c_str()), -2);
  EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, nullptr, signature.c_str()), -2);
  EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, cert, nullptr), -2);

  // A key that can be read but cannot verify SHA-1 signatures: the
  // verification call itself fails.
  std::string ed_private, ed_public;
  make_ed25519(&ed_private, &ed_public);
  EXPECT_EQ(oauth_verify_rsa_sha1(kMessage, ed_public.c_str(), signature.c_str()), -1);
}

TEST_F(RsaTest, UnreadableKeysAndFailedSigning) {
  for (const std::string &bad :
       {std::string(), key_.certificate_pem, key_.public_pem,
        std::string("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n")})
    EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, bad.c_str())), kCannotRead);
  EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, nullptr)), kCannotRead);
  EXPECT_EQ(take(oauth_sign_rsa_sha1(nullptr, key_.private_pem.c_str())), kSigningFailed);

  std::string ed_private, ed_public;
  make_ed25519(&ed_private, &ed_public);
  EXPECT_EQ(take(oauth_sign_rsa_sha1(kMessage, ed_private.c_str())), kSigningFailed);
}

// With no controlling terminal, OpenSSL's default pass-phrase prompt reads
// standard input instead. The child offers the right pass phrase there: the
// key must still be refused and the pass phrase left unread.
TEST_F(RsaTest, EncryptedKeyIsRefusedWithoutPrompting) {
  const std::string encrypted = dir_.file("encrypted.key");
  ASSERT_EQ(run("openssl pkey -in " + q(key_.private_path) +
                " -aes-128-cbc -passout pass:secret -out " + q(encrypted)),
            0);
  const std::string pem = read_file(encrypted);
  ASSERT_NE(pem.find("ENCRYPTED"), std::string::npos);

  EXPECT_EXIT(
      {
        setsid();
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], "secret\n", 7) != 7) _exit(3);
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        char *result = oauth_sign_rsa_sha1(kMessage, pem.c_str());
        const bool refused = std::strcmp(result, kCannotRead) == 0;
        free(result);
        char unread[16];
        const bool untouched = read(STDIN_FILENO, unread, sizeof unread) == 7;
        _exit(refused && untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
