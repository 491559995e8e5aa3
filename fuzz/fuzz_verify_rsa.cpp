// SPDX-License-Identifier: MIT
// RSA-SHA1 verification on arbitrary certificate and signature texts returns
// one of 1, 0, -1, -2; and a signature made with the test key over the fuzzed
// message verifies (1) against its certificate and its public key, and fails
// (0) once the message changes.
//
// Input: byte 0 picks the mode; then, cut at NULs, the message, the
// certificate text and the signature text.
#include "fuzz_common.h"
#include "kelvorin.h"
#include "test_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::vector<std::string> f = fuzz::fields_of(data + 1, size - 1, 3);
  const std::string &message = f[0];
  std::string certificate = f[1];
  std::string signature = f[2];
  // Modes that splice the real certificate or public key into the fuzzed
  // text, so that the fuzzer reaches the verification call itself.
  switch (data[0] & 3) {
    case 1: certificate = std::string(kTestCertificate) + certificate; break;
    case 2: certificate = std::string(kTestPublicKey) + certificate; break;
    default: break;
  }

  int r = oauth_verify_rsa_sha1(message.c_str(), certificate.c_str(), signature.c_str());
  FUZZ_CHECK(r == 1 || r == 0 || r == -1 || r == -2);
  if ((data[0] & 3) == 0 && certificate.find("-----BEGIN") == std::string::npos)
    FUZZ_CHECK(r == -2);

  if (data[0] & 4) {
    char *good = oauth_sign_rsa_sha1(message.c_str(), kTestPrivateKey);
    FUZZ_CHECK(good != nullptr && strlen(good) == 172);
    FUZZ_CHECK(oauth_verify_rsa_sha1(message.c_str(), kTestCertificate, good) == 1);
    FUZZ_CHECK(oauth_verify_rsa_sha1(message.c_str(), kTestPublicKey, good) == 1);
    std::string other = message + "x";
    FUZZ_CHECK(oauth_verify_rsa_sha1(other.c_str(), kTestCertificate, good) == 0);
    // The fuzzed signature text spliced into the good one: the decoder
    // skips what is outside the alphabet, so the result depends only on
    // the alphabet characters; it must still be one of the four.
    std::string mixed = std::string(good) + signature;
    r = oauth_verify_rsa_sha1(message.c_str(), kTestCertificate, mixed.c_str());
    FUZZ_CHECK(r == 1 || r == 0 || r == -1);
    free(good);
  }
  return 0;
}
