// SPDX-License-Identifier: MIT
// RSA-SHA1: oauth_sign_rsa_sha1 and oauth_verify_rsa_sha1, checked against
// the openssl tool. Keys and certificates are made at test time. Suites:
// RsaTest (signing and verification), RsaKeyReader (the key reader's fast
// path, held to libcrypto's PEM reader), RsaHostile (damaged and foreign
// keys, certificates and signatures).
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/common.h"
#include "support/reference.h"
#include "support/signing_support.h"
#include "support/children.h"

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

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The key in PEM form: 0 PKCS#8 "PRIVATE KEY" ("ENCRYPTED PRIVATE KEY" with
// a cipher), 1 PKCS#1 "RSA PRIVATE KEY" (Proc-Type encrypted with a
// cipher), 2 the public key. Encrypted forms use the pass phrase "secret".
std::string pem_of(EVP_PKEY *key, int form, const EVP_CIPHER *cipher = nullptr) {
  BIO *bio = BIO_new(BIO_s_mem());
  static char pass[] = "secret";
  switch (form) {
    case 0:
      PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0,
                                    nullptr, nullptr);
      break;
    case 1:
      PEM_write_bio_PrivateKey_traditional(
          bio, key, cipher, cipher ? reinterpret_cast<unsigned char *>(pass) : nullptr,
          cipher ? 6 : 0, nullptr, nullptr);
      break;
    case 2: PEM_write_bio_PUBKEY(bio, key); break;
  }
  std::string text = bio_text(bio);
  BIO_free(bio);
  return text;
}

// An encrypted key is refused without asking for a pass phrase, in every
// form it comes in. With no controlling terminal, OpenSSL's default prompt
// reads standard input instead; the child offers the right pass phrase
// there and keeps the pipe open: a prompt would either read it (and sign)
// or wait for more (and be stopped by the alarm). The key must be refused,
// by the verifier too, and the pass phrase left unread.
TEST_F(RsaTest, EncryptedKeyIsRefusedWithoutPrompting) {
  const std::string tool_encrypted = dir_.file("encrypted.key");
  ASSERT_EQ(run("openssl pkey -in " + q(key_.private_path) +
                " -aes-128-cbc -passout pass:secret -out " + q(tool_encrypted)),
            0);
  BIO *bio = BIO_new_mem_buf(key_.private_pem.data(), static_cast<int>(key_.private_pem.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  struct Case {
    const char *name;
    std::string pem;
  };
  const Case cases[] = {
      {"openssl tool, PKCS#8 AES-128-CBC", read_file(tool_encrypted)},
      {"PKCS#8 AES-128-CBC", pem_of(key, 0, EVP_aes_128_cbc())},
      {"PKCS#8 DES-EDE3-CBC", pem_of(key, 0, EVP_des_ede3_cbc())},
      {"PKCS#1 Proc-Type AES-128-CBC", pem_of(key, 1, EVP_aes_128_cbc())},
      {"PKCS#1 Proc-Type DES-EDE3-CBC", pem_of(key, 1, EVP_des_ede3_cbc())},
  };
  EVP_PKEY_free(key);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.pem.find("ENCRYPTED"), std::string::npos);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "secret\n", 7), 7);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The alarm below is this child's own bound.
      children::reset_signals_in_child();
      setsid();
      dup2(in[0], STDIN_FILENO);
      alarm(30);
      char *result = oauth_sign_rsa_sha1(kMessage, c.pem.c_str());
      const bool refused = std::strcmp(result, kCannotRead) == 0;
      free(result);
      const bool no_public_key = oauth_verify_rsa_sha1(kMessage, c.pem.c_str(), "AAAA") == -2;
      char unread[16];
      const bool untouched = read(STDIN_FILENO, unread, sizeof unread) == 7;
      _exit(refused && no_public_key && untouched ? 0 : 1);
    }
    int status = 0;
    EXPECT_TRUE(children::wait_child(pid, &status, 60000, "the key reader"));
    close(in[0]);
    close(in[1]);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the key reader waited for a pass phrase";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "an encrypted key was not refused, or its pass phrase was read";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Fast path: unencrypted RSA keys read from their DER
// ---------------------------------------------------------------------------

namespace {

using test_support::take;

// What libcrypto's general PEM reader and the digest-based signing call give.
std::string reference_rsa_sha1(const std::string &pem, const std::string &message) {
  return reference::rsa_sha1_pem(pem, message, kCannotRead);
}

class RsaKeyReader : public ::testing::Test {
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
EVP_PKEY *RsaKeyReader::key_1024 = nullptr;
EVP_PKEY *RsaKeyReader::key_2048 = nullptr;

TEST_F(RsaKeyReader, Pkcs1AndPkcs8KeysSignAsThePemReaderReads) {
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
TEST_F(RsaKeyReader, TextAroundTheKeyIsIgnoredAsByThePemReader) {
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

TEST_F(RsaKeyReader, TextsWithoutAPrivateKeyAreRefused) {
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

// ---------------------------------------------------------------------------
// Hostile keys, certificates and signatures
// ---------------------------------------------------------------------------

namespace {

using test_support::scaled;
using test_support::Text;

const char kKey[] = "consumer key";

struct Pems {
  std::string key, traditional_key, encrypted_key, cert, pub;
};

// A fresh RSA-1024 key pair and self-signed certificate in every PEM form.
const Pems &pems() {
  static Pems p = [] {
    Pems out;
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("hostile"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.traditional_key = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    char pass[] = "pass phrase";
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_128_cbc(), pass, sizeof pass - 1, nullptr,
                                  nullptr);
    out.encrypted_key = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    out.cert = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    out.pub = bio_text(b);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }();
  return p;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

struct Damaged {
  std::string name;
  std::string text;
  bool unreadable;  // no reader can get a key out of it
};

// Damaged forms of a PEM text. A changed byte may leave it readable.
std::vector<Damaged> damaged(const std::string &pem, const std::string &label) {
  size_t body = pem.find('\n') + 1;
  std::string garbage = pem.substr(0, body);
  for (size_t i = body; i < pem.size() - 30; ++i) garbage.push_back(pem[i] == '\n' ? '\n' : '!');
  garbage += pem.substr(pem.size() - 30);
  std::string flipped = pem;
  flipped[body + 40] = flipped[body + 40] == 'A' ? 'B' : 'A';
  return {
      {"empty", "", true},
      {"truncated to half", pem.substr(0, pem.size() / 2), true},
      {"truncated before the end line", pem.substr(0, pem.rfind("-----END")), true},
      {"header only", pem.substr(0, body), true},
      {"wrong header", replace_all(pem, label, "SOMETHING ELSE"), true},
      {"mismatched end line", pem.substr(0, pem.rfind("-----END")) + "-----END X509 CRL-----\n",
       true},
      {"garbage Base64", garbage, true},
      {"one byte changed", flipped, false},
      {"no line breaks", replace_all(pem, "\n", ""), true},
      {"binary", std::string("\x30\x82\x02\x5c\x02\x01\x00\x02\x81\x81\x00\xff\xfe", 13), true},
  };
}

TEST(RsaHostile, MalformedPrivateKeys) {
  const Pems &p = pems();
  const std::string kRefused = "kelvorin/OpenSSL: can not read private key";
  std::vector<Damaged> cases = damaged(p.key, "PRIVATE KEY");
  cases.push_back({"a certificate in place of a key", p.cert, true});
  cases.push_back({"a public key in place of a key", p.pub, true});
  for (const Damaged &c : cases) {
    SCOPED_TRACE(c.name);
    Text sig(oauth_sign_rsa_sha1("message", c.text.c_str()));
    ASSERT_NE(sig, nullptr);
    if (c.unreadable) {
      EXPECT_EQ(kRefused, sig.get());
    } else if (kRefused != sig.get() &&
               strcmp(sig.get(), "kelvorin/OpenSSL: rsa-sha1 signing failed") != 0) {
      // Read and signed with a key whose parts disagree: some text of the
      // key's size, never a crash.
      EXPECT_EQ(strlen(sig.get()), 172u) << sig.get();
    }
    Text url(oauth_sign_url2("http://host/p?a=1", nullptr, METHOD_RSA_SHA1, nullptr, kKey,
                             c.text.c_str(), nullptr, nullptr));
    ASSERT_NE(url, nullptr);
    EXPECT_NE(strstr(url.get(), "&oauth_signature="), nullptr);
  }
  for (const std::string *good : {&p.key, &p.traditional_key}) {
    Text sig(oauth_sign_rsa_sha1("message", good->c_str()));
    EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(), sig.get()), 1);
  }
}

TEST(RsaHostile, MalformedCertificates) {
  const Pems &p = pems();
  Text good(oauth_sign_rsa_sha1("message", p.key.c_str()));
  ASSERT_EQ(strlen(good.get()), 172u);
  std::vector<Damaged> cases = damaged(p.cert, "CERTIFICATE");
  for (const Damaged &c : damaged(p.pub, "PUBLIC KEY"))
    cases.push_back({"public key, " + c.name, c.text, c.unreadable});
  cases.push_back({"a private key in place of a certificate", p.key, true});
  cases.push_back({"a traditional private key in place of a certificate", p.traditional_key, true});
  cases.push_back({"an encrypted key in place of a certificate", p.encrypted_key, true});
  for (const Damaged &c : cases) {
    SCOPED_TRACE(c.name);
    int r = oauth_verify_rsa_sha1("message", c.text.c_str(), good.get());
    if (c.unreadable) {
      EXPECT_EQ(r, -2);
    } else {
      EXPECT_TRUE(r == 1 || r == 0 || r == -1 || r == -2) << r;
    }
  }
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(), good.get()), 1);
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.pub.c_str(), good.get()), 1);
}

TEST(RsaHostile, TenMebibyteSignatureText) {
  const Pems &p = pems();
  const size_t big = scaled(size_t{10} << 20, size_t{512} << 10);
  Text good(oauth_sign_rsa_sha1("message", p.key.c_str()));
  const std::string shapes[] = {
      std::string(big, 'A'),
      std::string(big, '='),
      std::string(big, '!'),
      [&] {
        std::string s;
        while (s.size() < big) s += good.get();
        return s;
      }(),
  };
  for (const std::string &sig : shapes) {
    int r = oauth_verify_rsa_sha1("message", p.cert.c_str(), sig.c_str());
    EXPECT_TRUE(r == 0 || r == -1) << r;
  }
  // Line breaks are skipped: the good signature still verifies.
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(),
                                  (std::string(big, '\n') + good.get()).c_str()),
            1);
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(),
                                  (std::string(good.get()) + std::string(big, '\n')).c_str()),
            1);
}

std::string private_pem(EVP_PKEY *key) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bio_text(b);
  BIO_free(b);
  return out;
}

std::string public_pem(EVP_PKEY *key) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  std::string out = bio_text(b);
  BIO_free(b);
  return out;
}

// Keys that are not RSA keys are refused by the RSA functions: signing
// gives the failure text, never a signature of the key's own kind, and
// verifying against their public keys gives -1.
TEST(RsaHostile, KeysThatAreNotRsa) {
  struct Kind {
    const char *name;
    EVP_PKEY *key;
  };
  Kind kinds[] = {
      {"EC P-256", EVP_EC_gen("P-256")},
      {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
      {"X25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")},
  };
  const Pems &rsa = pems();
  Text rsa_sig(oauth_sign_rsa_sha1("message", rsa.key.c_str()));
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.key, nullptr);
    std::string priv = private_pem(k.key), pub = public_pem(k.key);
    Text sig(oauth_sign_rsa_sha1("message", priv.c_str()));
    ASSERT_NE(sig, nullptr);
    EXPECT_STREQ(sig.get(), "kelvorin/OpenSSL: rsa-sha1 signing failed");
    EXPECT_EQ(oauth_verify_rsa_sha1("message", pub.c_str(), rsa_sig.get()), -1);
    EXPECT_EQ(oauth_verify_rsa_sha1("message", priv.c_str(), rsa_sig.get()), -2);
    Text url(oauth_sign_url2("http://host/p?a=1", nullptr, METHOD_RSA_SHA1, nullptr, kKey,
                             priv.c_str(), nullptr, nullptr));
    ASSERT_NE(url, nullptr);
    EXPECT_NE(strstr(url.get(), "&oauth_signature="), nullptr);
    EVP_PKEY_free(k.key);
  }
}

}  // namespace
