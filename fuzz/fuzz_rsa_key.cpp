// SPDX-License-Identifier: MIT
// Private key texts: the library reads them through libcrypto's PEM reader
// and signs only with RSA keys of at least 1024 bits. On any text it must
// refuse with "kelvorin/OpenSSL: can not read private key" exactly what
// libcrypto's reader refuses, name a short RSA key and refuse every other
// key type, and sign exactly as a key read by libcrypto signs, whenever that
// signature is deterministic (it is not for a key whose parts disagree).
//
// The keys in corpus/rsa_key/ are throw-away keys made for this target:
// TEST ONLY, they protect nothing.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fuzz_common.h"
#include "kelvorin.h"

namespace {

const char kMessage[] = "GET&http%3A%2F%2Fhost%2Fp&a%3D1";

int no_pass_phrase(char *, int, int, void *) { return 0; }

// libcrypto's own reading and signing: the Base64 signature, "" when the
// key reads but does not sign, null when it does not read.
char *reference_sign(const std::string &pem, bool *read) {
  *read = false;
  BIO *bio = BIO_new_mem_buf(pem.c_str(), -1);
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  *read = true;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) < 1024) {
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    EVP_PKEY_free(key);
    ERR_clear_error();
    return strdup(rsa ? "short" : "other");
  }
  char *out = nullptr;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  int max = EVP_PKEY_get_size(key);
  size_t len = max > 0 ? static_cast<size_t>(max) : 0;
  unsigned char *sig = static_cast<unsigned char *>(malloc(len ? len : 1));
  if (max > 0 && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(kMessage),
                     strlen(kMessage)) == 1) {
    out = oauth_encode_base64(static_cast<int>(len), sig);
  } else {
    out = static_cast<char *>(calloc(1, 1));
  }
  ERR_clear_error();
  free(sig);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  std::string pem = fuzz::text_of(data, size);
  char *got = oauth_sign_rsa_sha1(kMessage, pem.c_str());
  FUZZ_CHECK(got != nullptr);
  std::string lib(got);
  free(got);

  bool read = false;
  char *first = reference_sign(pem, &read);
  if (!read) {
    FUZZ_CHECK(lib == "kelvorin/OpenSSL: can not read private key");
    return 0;
  }
  FUZZ_CHECK(lib != "kelvorin/OpenSSL: can not read private key");
  char *second = reference_sign(pem, &read);
  bool deterministic = strcmp(first, second) == 0;
  if (strcmp(first, "short") == 0) {
    FUZZ_CHECK(lib == "kelvorin/OpenSSL: rsa key shorter than 1024 bits");
  } else if (strcmp(first, "other") == 0) {
    FUZZ_CHECK(lib == "kelvorin/OpenSSL: rsa-sha1 signing failed");
  } else if (first[0] == '\0' && deterministic) {
    FUZZ_CHECK(lib == "kelvorin/OpenSSL: rsa-sha1 signing failed");
  } else if (deterministic) {
    FUZZ_CHECK(lib == first);
  }
  free(first);
  free(second);
  return 0;
}
