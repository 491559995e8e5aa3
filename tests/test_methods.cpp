// SPDX-License-Identifier: MIT
// The signature methods by number: oauth_sign and oauth_verify for all
// seven, checked against the openssl tool; which keys the RSA methods take;
// and the body hash of each method's digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "support/signing_support.h"

namespace {

using namespace signing_test;

struct MethodCase {
  int method;
  const char *name;
  const char *digest;  // the openssl tool's name; null for PLAINTEXT
  bool rsa;
};

const MethodCase kMethods[] = {
    {METHOD_HMAC_SHA1, "HMAC-SHA1", "sha1", false},
    {METHOD_RSA_SHA1, "RSA-SHA1", "sha1", true},
    {METHOD_PLAINTEXT, "PLAINTEXT", nullptr, false},
    {METHOD_HMAC_SHA256, "HMAC-SHA256", "sha256", false},
    {METHOD_RSA_SHA256, "RSA-SHA256", "sha256", true},
    {METHOD_HMAC_SHA512, "HMAC-SHA512", "sha512", false},
    {METHOD_RSA_SHA512, "RSA-SHA512", "sha512", true},
};

const std::string kBaseStrings[] = {
    "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg",
    "",
    std::string(3000, 'x'),
    "POST&http%3A%2F%2Fh%2F&a%3D%25C3%25BC",
};

const std::string kHmacKeys[] = {"kd94hf93k423kf44&pfkkdhi9sl3r4s00", "&",
                                 std::string(200, 'k') + "&t"};

class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_rsa_key(dir_, "rsa", 2048, &rsa_));
  }

  // The openssl tool's HMAC of message under key, in Base64.
  std::string openssl_hmac(const char *digest, const std::string &key, const std::string &message) {
    const std::string msg = dir_.file("hmac.msg"), mac = dir_.file("hmac.bin"),
                      b64 = dir_.file("hmac.b64");
    write_file(msg, message);
    if (run("openssl mac -digest " + std::string(digest) + " -macopt hexkey:" + hex(key) +
            " -binary -in " + q(msg) + " -out " + q(mac) + " HMAC") != 0 ||
        run("openssl base64 -A -in " + q(mac) + " -out " + q(b64)) != 0)
      return "<openssl failed>";
    return read_file(b64);
  }

  TempDir dir_;
  RsaKey rsa_;
};

TEST_F(MethodsTest, SignaturesAreThoseOfTheOpensslTool) {
  for (const MethodCase &m : kMethods) {
    for (const std::string &base : kBaseStrings) {
      SCOPED_TRACE(std::string(m.name) + " over " + base.substr(0, 40));
      if (m.rsa) {
        const std::string signature =
            take(oauth_sign(m.method, base.c_str(), rsa_.private_pem.c_str()));
        EXPECT_EQ(signature, openssl_sign(dir_, rsa_.private_path, base, m.digest));
        EXPECT_EQ(
            oauth_verify(m.method, base.c_str(), signature.c_str(), rsa_.certificate_pem.c_str()),
            1);
        EXPECT_EQ(oauth_verify(m.method, base.c_str(), signature.c_str(), rsa_.public_pem.c_str()),
                  1);
        continue;
      }
      for (const std::string &key : kHmacKeys) {
        const std::string signature = take(oauth_sign(m.method, base.c_str(), key.c_str()));
        EXPECT_EQ(signature, m.digest ? openssl_hmac(m.digest, key, base) : key);
        EXPECT_EQ(oauth_verify(m.method, base.c_str(), signature.c_str(), key.c_str()), 1);
      }
    }
  }
  // The SHA-1 methods by number are the seeded functions.
  EXPECT_EQ(take(oauth_sign(METHOD_HMAC_SHA1, "m", "k")), take(oauth_sign_hmac_sha1("m", "k")));
  EXPECT_EQ(take(oauth_sign(METHOD_RSA_SHA1, "m", rsa_.private_pem.c_str())),
            take(oauth_sign_rsa_sha1("m", rsa_.private_pem.c_str())));
}

TEST_F(MethodsTest, VerificationResults) {
  const std::string base = kBaseStrings[0];
  for (const MethodCase &m : kMethods) {
    SCOPED_TRACE(m.name);
    const std::string sign_key = m.rsa ? rsa_.private_pem : kHmacKeys[0];
    const std::string check_key = m.rsa ? rsa_.public_pem : kHmacKeys[0];
    const std::string good = take(oauth_sign(m.method, base.c_str(), sign_key.c_str()));
    ASSERT_EQ(oauth_verify(m.method, base.c_str(), good.c_str(), check_key.c_str()), 1);

    std::vector<std::string> invalid = {"", good + "A", good.substr(1)};
    std::string altered = good;
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    invalid.push_back(altered);
    if (m.digest != nullptr) {
      // The Base64 is read strictly: what the lenient decoder of the
      // seeded functions skips makes a signature invalid here.
      std::string broken = good;
      broken.insert(8, "\n");
      invalid.push_back(broken);
      invalid.push_back(good + " ");
      std::string unpadded = good;
      while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
      invalid.push_back(unpadded);
      std::string url_safe = good;
      for (char &c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
      if (url_safe != good) invalid.push_back(url_safe);
    }
    for (const std::string &signature : invalid) {
      SCOPED_TRACE("'" + signature + "'");
      EXPECT_EQ(oauth_verify(m.method, base.c_str(), signature.c_str(), check_key.c_str()), 0);
    }
    // PLAINTEXT signs no message.
    EXPECT_EQ(oauth_verify(m.method, (base + "x").c_str(), good.c_str(), check_key.c_str()),
              m.digest ? 0 : 1);

    // Bad arguments.
    EXPECT_EQ(oauth_verify(m.method, nullptr, good.c_str(), check_key.c_str()), -2);
    EXPECT_EQ(oauth_verify(m.method, base.c_str(), nullptr, check_key.c_str()), -2);
    EXPECT_EQ(oauth_verify(m.method, base.c_str(), good.c_str(), nullptr), -2);
    EXPECT_EQ(oauth_sign(m.method, nullptr, sign_key.c_str()), nullptr);
    EXPECT_EQ(oauth_sign(m.method, base.c_str(), nullptr), nullptr);
    if (m.rsa) {
      // No key to read, or a private key where a public one belongs.
      for (const std::string &no_key :
           {std::string(), std::string("not a PEM text"), rsa_.private_pem})
        EXPECT_EQ(oauth_verify(m.method, base.c_str(), good.c_str(), no_key.c_str()), -1);
      for (const std::string &no_key : {std::string(), rsa_.public_pem, rsa_.certificate_pem})
        EXPECT_EQ(oauth_sign(m.method, base.c_str(), no_key.c_str()), nullptr);
    }
  }
  for (int method : {-1, 7, 1000}) {
    EXPECT_EQ(oauth_sign(method, base.c_str(), "k"), nullptr);
    EXPECT_EQ(oauth_verify(method, base.c_str(), "AAAA", "k"), -2);
  }
}

// The RSA methods sign with RSA keys only, always with PKCS #1 v1.5: EC,
// DSA, Ed25519 and RSA-PSS keys, and RSA keys below 1024 bits, are refused
// for signing and for verifying; PKCS #1 and PKCS #8 RSA keys of 1024 to
// 8192 bits are taken.
TEST_F(MethodsTest, RsaMethodsTakeRsaKeysOfAtLeast1024Bits) {
  struct Refused {
    const char *name;
    std::string genpkey;      // arguments of "openssl genpkey"
    const char *seeded_text;  // what oauth_sign_rsa_sha1 returns instead
  };
  const std::string dsa_params = dir_.file("dsa.params");
  ASSERT_EQ(run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                "-out " +
                q(dsa_params) + " 2>/dev/null"),
            0);
  const Refused refused[] = {
      {"EC P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
       "kelvorin/OpenSSL: rsa-sha1 signing failed"},
      {"DSA", "-paramfile " + q(dsa_params), "kelvorin/OpenSSL: rsa-sha1 signing failed"},
      {"Ed25519", "-algorithm ED25519", "kelvorin/OpenSSL: rsa-sha1 signing failed"},
      {"RSA-PSS", "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048",
       "kelvorin/OpenSSL: rsa-sha1 signing failed"},
      {"RSA 512", "-algorithm RSA -pkeyopt rsa_keygen_bits:512",
       "kelvorin/OpenSSL: rsa key shorter than 1024 bits"},
      {"RSA 1000", "-algorithm RSA -pkeyopt rsa_keygen_bits:1000",
       "kelvorin/OpenSSL: rsa key shorter than 1024 bits"},
  };
  const std::string base = kBaseStrings[0];
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    const std::string priv = dir_.file("refused.key"), pub = dir_.file("refused.pub"),
                      msg = dir_.file("refused.msg"), sig = dir_.file("refused.sig"),
                      b64 = dir_.file("refused.b64");
    ASSERT_EQ(run("openssl genpkey " + r.genpkey + " -out " + q(priv) + " 2>/dev/null"), 0);
    ASSERT_EQ(run("openssl pkey -in " + q(priv) + " -pubout -out " + q(pub)), 0);
    const std::string private_pem = read_file(priv), public_pem = read_file(pub);
    EXPECT_EQ(take(oauth_sign_rsa_sha1(base.c_str(), private_pem.c_str())), r.seeded_text);
    // A signature the key's own kind makes (where the tool can make one)
    // must not verify as an RSA one.
    write_file(msg, base);
    std::string own;
    if (run("openssl pkeyutl -sign -rawin -digestalgo sha256 -inkey " + q(priv) + " -in " + q(msg) +
            " -out " + q(sig) + " 2>/dev/null") == 0 &&
        run("openssl base64 -A -in " + q(sig) + " -out " + q(b64)) == 0)
      own = read_file(b64);
    if (own.empty() &&
        run("openssl pkeyutl -sign -rawin -inkey " + q(priv) + " -in " + q(msg) + " -out " +
            q(sig) + " 2>/dev/null") == 0 &&
        run("openssl base64 -A -in " + q(sig) + " -out " + q(b64)) == 0)
      own = read_file(b64);
    EXPECT_EQ(oauth_verify_rsa_sha1(base.c_str(), public_pem.c_str(), own.c_str()), -1);
    for (const MethodCase &m : kMethods) {
      if (!m.rsa) continue;
      SCOPED_TRACE(m.name);
      EXPECT_EQ(oauth_sign(m.method, base.c_str(), private_pem.c_str()), nullptr);
      EXPECT_EQ(oauth_verify(m.method, base.c_str(), own.c_str(), public_pem.c_str()), -1);
      // Through the pipeline the failure text stands in place of the
      // signature, and the request names the reason.
      const std::string url = take(oauth_sign_url2("http://host/p?a=1", nullptr, m.method, nullptr,
                                                   "ck", private_pem.c_str(), nullptr, nullptr));
      EXPECT_NE(url.find("&oauth_signature=kelvorin%2FOpenSSL%3A%20"), std::string::npos) << url;
    }
  }

  struct Accepted {
    std::string name, pem, public_path;
  };
  std::vector<Accepted> accepted;
  for (int bits : {1024, 2048, 4096}) {
    RsaKey key;
    ASSERT_TRUE(make_rsa_key(dir_, "ok" + std::to_string(bits), bits, &key));
    accepted.push_back({"PKCS#8 " + std::to_string(bits), key.private_pem, key.public_path});
    const std::string traditional = dir_.file("ok" + std::to_string(bits) + ".pkcs1");
    ASSERT_EQ(
        run("openssl pkey -traditional -in " + q(key.private_path) + " -out " + q(traditional)), 0);
    accepted.push_back({"PKCS#1 " + std::to_string(bits), read_file(traditional), key.public_path});
  }
  const std::string big = source_path("tests/data/rsa8192-test-only.key");
  const std::string big_pub = dir_.file("big.pub"), big_pkcs8 = dir_.file("big.pkcs8");
  ASSERT_EQ(run("openssl pkey -in " + q(big) + " -pubout -out " + q(big_pub)), 0);
  ASSERT_EQ(run("openssl pkey -in " + q(big) + " -out " + q(big_pkcs8)), 0);
  accepted.push_back({"8192 as committed", read_file(big), big_pub});
  accepted.push_back({"PKCS#8 8192", read_file(big_pkcs8), big_pub});
  for (const Accepted &a : accepted) {
    SCOPED_TRACE(a.name);
    const std::string public_pem = read_file(a.public_path);
    for (const MethodCase &m : kMethods) {
      if (!m.rsa) continue;
      SCOPED_TRACE(m.name);
      const std::string signature = take(oauth_sign(m.method, base.c_str(), a.pem.c_str()));
      EXPECT_TRUE(openssl_verifies(dir_, a.public_path, base, signature, m.digest));
      EXPECT_EQ(oauth_verify(m.method, base.c_str(), signature.c_str(), public_pem.c_str()), 1);
    }
  }
}

// A PSS signature made with an ordinary RSA key is not a PKCS #1 v1.5
// one: the verifier does not take it.
TEST_F(MethodsTest, PssSignatureOfAnRsaKeyIsNotValid) {
  const std::string base = kBaseStrings[0];
  const std::string msg = dir_.file("pss.msg"), sig = dir_.file("pss.sig"),
                    b64 = dir_.file("pss.b64");
  write_file(msg, base);
  ASSERT_EQ(run("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sign " + q(rsa_.private_path) +
                " -out " + q(sig) + " " + q(msg)),
            0);
  ASSERT_EQ(run("openssl base64 -A -in " + q(sig) + " -out " + q(b64)), 0);
  const std::string pss = read_file(b64);
  EXPECT_EQ(oauth_verify(METHOD_RSA_SHA256, base.c_str(), pss.c_str(), rsa_.public_pem.c_str()), 0);
  EXPECT_EQ(oauth_verify(
                METHOD_RSA_SHA256, base.c_str(),
                take(oauth_sign(METHOD_RSA_SHA256, base.c_str(), rsa_.private_pem.c_str())).c_str(),
                rsa_.public_pem.c_str()),
            1);
}

}  // namespace
