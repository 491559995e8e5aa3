// SPDX-License-Identifier: MIT
// Every signature method, sign and verify round trip: oauth_sign on any base
// string and key gives a signature that oauth_verify accepts for that base
// string and key (for the RSA methods, the test key's certificate and public
// key) and refuses once the base string or the signature changes; a fuzzed
// signature text is valid exactly when it is the signature; a value that is
// no method is refused by both.
//
// Input: byte 0 picks the method, byte 1 the options; then, cut at NULs, the
// base string, the key and a signature text.
#include "fuzz_common.h"
#include "kelvorin.h"
#include "test_key.h"

namespace {

bool is_rsa(int method) {
  return method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const int method = data[0] & 7;  // 7 is no method
  const bool real_key = data[1] & 1;
  std::vector<std::string> f = fuzz::fields_of(data + 2, size - 2, 3);
  const std::string &base = f[0], &fuzzed_signature = f[2];
  const std::string key = is_rsa(method) && real_key ? kTestPrivateKey : f[1];

  char *signature = oauth_sign(method, base.c_str(), key.c_str());
  if (method == 7) {
    FUZZ_CHECK(signature == nullptr);
    FUZZ_CHECK(oauth_verify(method, base.c_str(), "AAAA", key.c_str()) == -2);
    return 0;
  }
  if (is_rsa(method) && !real_key) {
    // A fuzzed PEM text is almost never an RSA key; whatever it is, the
    // verifiers answer with one of their results.
    if (signature != nullptr) {
      int r = oauth_verify(method, base.c_str(), signature, key.c_str());
      FUZZ_CHECK(r == -1 || r == 0);  // a private key is no public key
    }
    int r = oauth_verify(method, base.c_str(), fuzzed_signature.c_str(), key.c_str());
    FUZZ_CHECK(r == 1 || r == 0 || r == -1);
    free(signature);
    return 0;
  }
  FUZZ_CHECK(signature != nullptr);
  const std::string good = signature;
  free(signature);
  const char *check_key = is_rsa(method) ? kTestCertificate : key.c_str();

  FUZZ_CHECK(oauth_verify(method, base.c_str(), good.c_str(), check_key) == 1);
  if (is_rsa(method)) {
    FUZZ_CHECK(oauth_verify(method, base.c_str(), good.c_str(), kTestPublicKey) == 1);
    FUZZ_CHECK(good.size() == 172);
  }
  if (method != METHOD_PLAINTEXT) {
    std::string other = base + "x";
    FUZZ_CHECK(oauth_verify(method, other.c_str(), good.c_str(), check_key) == 0);
    // Another method's signature of the same text is not this one's.
    for (int m = 0; m < 7; ++m) {
      if (m == method || m == METHOD_PLAINTEXT || is_rsa(m) != is_rsa(method)) continue;
      FUZZ_CHECK(oauth_verify(m, base.c_str(), good.c_str(), check_key) == 0);
    }
  }
  if (!good.empty()) {
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 1;
    FUZZ_CHECK(oauth_verify(method, base.c_str(), flipped.c_str(), check_key) == 0);
  }
  const int r = oauth_verify(method, base.c_str(), fuzzed_signature.c_str(), check_key);
  FUZZ_CHECK(r == (fuzzed_signature == good ? 1 : 0));
  return 0;
}
