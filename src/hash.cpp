// HMAC-SHA1, RSA-SHA1 signing and verification, and body-hash digests, all
// computed by libcrypto.
#include "hash.h"

#include "oauth.h"
#include "xmalloc.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr char kCannotReadKey[] = "kelvorin/OpenSSL: can not read private key";
constexpr char kSigningFailed[] = "kelvorin/OpenSSL: rsa-sha1 signing failed";

// Largest byte count oauth_encode_base64() takes: 4 * size must fit an int.
constexpr size_t kMaxBase64Input = INT_MAX / 4;

struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX *ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct FileClose {
  void operator()(FILE *file) const { std::fclose(file); }
};
struct Free {
  void operator()(void *block) const { std::free(block); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, DecoderFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;
using BytesPtr = std::unique_ptr<unsigned char, Free>;

// Whatever libcrypto queues on this thread while we parse or sign is ours
// to drop: the caller's own queued errors stay, ours never leak into them.
struct ErrorMark {
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark &) = delete;
  ErrorMark &operator=(const ErrorMark &) = delete;
};

// A pass-phrase callback that has no pass phrase. Without it the PEM reader
// falls back to prompting on the terminal, which would stall a server; with
// it an encrypted key simply fails to decrypt.
int no_pass_phrase(char *, int, int, void *) { return -1; }

BioPtr memory_stream(const char *text) {
  // A negative length lets the BIO measure the text with strlen.
  return BioPtr(BIO_new_mem_buf(text, -1));
}

// The usual key is a PEM RSA key. A decoder set up for just that is several
// times cheaper than the generic reader, which tries every known format;
// anything else (other key types) still goes through the generic reader.
PkeyPtr read_rsa_private_key(const char *pem) {
  EVP_PKEY *key = nullptr;
  DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(
      &key, "PEM", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder ||
      OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), no_pass_phrase,
                                           nullptr) != 1)
    return nullptr;
  const auto *data = reinterpret_cast<const unsigned char *>(pem);
  size_t length = std::strlen(pem);
  if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PkeyPtr(key);
}

PkeyPtr read_private_key(const char *pem) {
  if (PkeyPtr key = read_rsa_private_key(pem)) return key;
  BioPtr bio = memory_stream(pem);
  if (!bio) return nullptr;
  return PkeyPtr(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

// A certificate first; only a text that holds no certificate at all is read
// again from its start as a bare public key.
PkeyPtr read_public_key(const char *pem) {
  {
    BioPtr bio = memory_stream(pem);
    if (!bio) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (cert) return PkeyPtr(X509_get_pubkey(cert.get()));
  }
  BioPtr bio = memory_stream(pem);
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr));
}

char *encode_digest(size_t length, const unsigned char *digest) {
  return oauth_encode_base64(static_cast<int>(length), digest);
}

// The digest block is handed over to oauth_body_hash_encode(), which frees it.
char *finish_body_hash(EVP_MD_CTX *ctx) {
  const size_t size = static_cast<size_t>(EVP_MD_get_size(EVP_sha1()));
  auto *digest = static_cast<unsigned char *>(xcalloc(size, 1));
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &written) != 1) {
    std::free(digest);
    return nullptr;
  }
  return oauth_body_hash_encode(written, digest);
}

MdCtxPtr start_sha1() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) ctx.reset();
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------
// HMAC-SHA1 (RFC 5849, 3.4.2)
// ---------------------------------------------------------------------------

char *oauth_sign_hmac_sha1(const char *message, const char *key) {
  if (message == nullptr || key == nullptr) return nullptr;
  return oauth_sign_hmac_sha1_raw(message, std::strlen(message), key,
                                  std::strlen(key));
}

char *oauth_sign_hmac_sha1_raw(const char *message, size_t message_len,
                               const char *key, size_t key_len) {
  // A null block is acceptable only as "no bytes": libcrypto must not be
  // handed a null pointer together with a length.
  static const char no_bytes[1] = {0};
  if (message == nullptr) {
    if (message_len != 0) return nullptr;
    message = no_bytes;
  }
  if (key == nullptr) {
    if (key_len != 0) return nullptr;
    key = no_bytes;
  }
  // HMAC() takes the key length as an int; a longer key must not be cut.
  if (key_len > INT_MAX) return nullptr;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha1(), key, static_cast<int>(key_len),
           reinterpret_cast<const unsigned char *>(message), message_len,
           digest, &digest_len) == nullptr)
    return nullptr;
  char *signature = encode_digest(digest_len, digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

// ---------------------------------------------------------------------------
// RSA-SHA1 (RFC 5849, 3.4.3; RSASSA-PKCS1-v1_5, RFC 3447, 8.2)
// ---------------------------------------------------------------------------

char *oauth_sign_rsa_sha1(const char *message, const char *private_key) {
  if (private_key == nullptr) return xstrdup(kCannotReadKey);
  if (message == nullptr) return xstrdup(kSigningFailed);
  ErrorMark mark;

  PkeyPtr key = read_private_key(private_key);
  if (!key) return xstrdup(kCannotReadKey);

  const int max_size = EVP_PKEY_get_size(key.get());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (max_size <= 0 || !ctx) return xstrdup(kSigningFailed);
  size_t signature_len = static_cast<size_t>(max_size);
  BytesPtr signature(static_cast<unsigned char *>(xmalloc(signature_len)));

  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.get(), &signature_len,
                     reinterpret_cast<const unsigned char *>(message),
                     std::strlen(message)) != 1 ||
      signature_len > kMaxBase64Input)
    return xstrdup(kSigningFailed);
  return encode_digest(signature_len, signature.get());
}

int oauth_verify_rsa_sha1(const char *message, const char *certificate,
                          const char *signature) {
  if (message == nullptr || certificate == nullptr || signature == nullptr)
    return -2;
  ErrorMark mark;

  PkeyPtr key = read_public_key(certificate);
  if (!key) return -2;

  // The decoder writes at most 3 bytes per 4 characters plus a NUL; strlen
  // + 3 covers the short groups of 1 to 3 characters as well.
  BytesPtr raw(static_cast<unsigned char *>(xmalloc(std::strlen(signature) + 3)));
  const int raw_len = oauth_decode_base64(raw.get(), signature);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1)
    return -1;
  const int result = EVP_DigestVerify(
      ctx.get(), raw.get(), static_cast<size_t>(raw_len < 0 ? 0 : raw_len),
      reinterpret_cast<const unsigned char *>(message), std::strlen(message));
  return result == 1 ? 1 : result == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Body hash (OAuth Request Body Hash, SHA-1)
// ---------------------------------------------------------------------------

char *oauth_body_hash_file(const char *filename) {
  if (filename == nullptr) return nullptr;
  FilePtr file(std::fopen(filename, "r"));
  if (!file) return nullptr;
  MdCtxPtr ctx = start_sha1();
  if (!ctx) return nullptr;

  // A fixed step keeps memory flat whatever the file's size; a read error
  // ends the body like its end would.
  unsigned char chunk[1024];
  while (!std::feof(file.get())) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk, got) != 1) return nullptr;
  }
  file.reset();
  return finish_body_hash(ctx.get());
}

char *oauth_body_hash_data(size_t data_len, const char *data) {
  if (data == nullptr && data_len > 0) return nullptr;
  MdCtxPtr ctx = start_sha1();
  if (!ctx) return nullptr;
  if (data_len > 0 && EVP_DigestUpdate(ctx.get(), data, data_len) != 1)
    return nullptr;
  return finish_body_hash(ctx.get());
}
