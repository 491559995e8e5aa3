// SPDX-License-Identifier: MIT
// The hash unit: HMAC-SHA1, RSA-SHA1 signing and verification, and the
// body-hash digests, all computed by libcrypto. It calls back into the main
// unit only for its codecs (Base64, oauth_body_hash_encode).
//
// Sections, in file order:
//   Key readers read_any_private_key, and its fast path read_private_key,
//               which reads unencrypted RSA keys from their DER
//   HMAC-SHA1   oauth_sign_hmac_sha1 -> oauth_sign_hmac_sha1_raw -> hmac_sha1
//   RSA-SHA1    oauth_sign_rsa_sha1, oauth_verify_rsa_sha1
//   Body hash   oauth_body_hash_file, oauth_body_hash_data -> finish_body_hash
#include "hash.h"

#include "handles.h"
#include "key_cache.h"
#include "oauth.h"
#include "xmalloc.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------------------
// Key readers and digests
// ---------------------------------------------------------------------------

namespace {

constexpr char kCannotReadKey[] = "kelvorin/OpenSSL: can not read private key";
constexpr char kSigningFailed[] = "kelvorin/OpenSSL: rsa-sha1 signing failed";

// Largest byte count oauth_encode_base64() takes: 4 * size must fit an int.
constexpr size_t kMaxBase64Input = INT_MAX / 4;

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

// The general reader: every form and key type libcrypto's PEM reader knows.
PkeyPtr read_any_private_key(const char *pem) {
  BioPtr bio = memory_stream(pem);
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

// --- Fast path: unencrypted RSA keys read from their DER -------------------

// The integers of a private key are wiped before they are released.
void wipe_and_free_type(ASN1_TYPE *type) {
  if (type != nullptr && ASN1_TYPE_get(type) == V_ASN1_INTEGER && type->value.integer != nullptr &&
      type->value.integer->data != nullptr)
    OPENSSL_cleanse(type->value.integer->data, static_cast<size_t>(type->value.integer->length));
  ASN1_TYPE_free(type);
}
void wipe_and_free_sequence(ASN1_SEQUENCE_ANY *seq) {
  sk_ASN1_TYPE_pop_free(seq, wipe_and_free_type);
}
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, Release<wipe_and_free_sequence>>;

// The DER of a PEM block and its label, wiped before release: it is the
// private key.
struct PemBlock {
  char *name = nullptr;
  char *header = nullptr;
  unsigned char *data = nullptr;
  long length = 0;
  PemBlock() = default;
  PemBlock(const PemBlock &) = delete;
  PemBlock &operator=(const PemBlock &) = delete;
  ~PemBlock() {
    if (data != nullptr) OPENSSL_cleanse(data, static_cast<size_t>(length));
    OPENSSL_free(data);
    OPENSSL_free(header);
    OPENSSL_free(name);
  }
};

// A two-prime RSAPrivateKey (RFC 8017, A.1.2): version 0 and eight
// integers, made into a key through the key manager without a decoder.
PkeyPtr rsa_from_pkcs1(const unsigned char *der, long length) {
  const unsigned char *p = der;
  SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length));
  if (!seq || p != der + length || sk_ASN1_TYPE_num(seq.get()) != 9) return nullptr;
  for (int i = 0; i < 9; ++i)
    if (ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), i)) != V_ASN1_INTEGER) return nullptr;
  const ASN1_INTEGER *version = sk_ASN1_TYPE_value(seq.get(), 0)->value.integer;
  if (ASN1_INTEGER_get(version) != 0) return nullptr;

  static const char *const kNames[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  BnPtr numbers[8];
  for (int i = 0; i < 8; ++i) {
    // Secure BIGNUMs make the builder keep their copies in memory that is
    // wiped when the parameters are released.
    numbers[i].reset(i < 2 ? BN_new() : BN_secure_new());
    const ASN1_INTEGER *value = sk_ASN1_TYPE_value(seq.get(), i + 1)->value.integer;
    if (!numbers[i] || ASN1_INTEGER_to_BN(value, numbers[i].get()) == nullptr ||
        BN_is_negative(numbers[i].get()) ||
        OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i], numbers[i].get()) != 1)
      return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return PkeyPtr(key);
}

// A PKCS#8 PrivateKeyInfo (RFC 5208, 5) that holds an rsaEncryption key.
PkeyPtr rsa_from_pkcs8(const unsigned char *der, long length) {
  const unsigned char *p = der;
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
  if (!info || p != der + length) return nullptr;
  const ASN1_OBJECT *algorithm = nullptr;
  const unsigned char *key = nullptr;
  int key_length = 0;
  const X509_ALGOR *parameters = nullptr;
  if (PKCS8_pkey_get0(&algorithm, &key, &key_length, &parameters, info.get()) != 1 ||
      OBJ_obj2nid(algorithm) != NID_rsaEncryption)
    return nullptr;
  return rsa_from_pkcs1(key, key_length);
}

// Unencrypted RSA keys, the usual OAuth consumer secrets, are read straight
// from their DER: libcrypto 3's PEM reader sets up its whole decoder chain
// on every call, which costs a good part of an RSA signature. Anything
// else (other key types, encrypted keys, text before the key block that is
// not a key, damaged keys) goes to the general reader, which then accepts
// or refuses exactly as it always does.
PkeyPtr read_private_key(const char *pem) {
  {
    ErrorMark mark;
    BioPtr bio = memory_stream(pem);
    PemBlock block;
    if (bio &&
        PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) == 1 &&
        block.header[0] == '\0') {
      PkeyPtr key;
      if (std::strcmp(block.name, PEM_STRING_RSA) == 0)
        key = rsa_from_pkcs1(block.data, block.length);
      else if (std::strcmp(block.name, PEM_STRING_PKCS8INF) == 0)
        key = rsa_from_pkcs8(block.data, block.length);
      if (key) return key;
    }
  }
  return read_any_private_key(pem);
}

// The decoder behind the key cache.
EVP_PKEY *decode_private_key(const char *pem) { return read_private_key(pem).release(); }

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
  return oauth_sign_hmac_sha1_raw(message, std::strlen(message), key, std::strlen(key));
}

char *oauth_sign_hmac_sha1_raw(const char *message, size_t message_len, const char *key,
                               size_t key_len) {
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

  unsigned char digest[kSha1Size];
  if (!hmac_sha1(key, key_len, message, message_len, digest)) return nullptr;
  char *signature = encode_digest(sizeof digest, digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

bool hmac_sha1(const char *key, size_t key_len, const char *message, size_t message_len,
               unsigned char digest[kSha1Size]) {
  // RFC 2104 over two runs of one SHA-1 context. The one-shot HMAC() builds
  // an EVP_MAC with its parameters and fetches SHA-1 more than once on every
  // call, which costs more than hashing a signature base string; here the
  // digest is fetched once (by the first initialisation) and reused.
  constexpr size_t kBlock = 64;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return false;
  unsigned char pad[kBlock] = {0};
  unsigned char inner[kSha1Size];
  unsigned int length = 0;
  bool ok = true;
  if (key_len > kBlock) {
    // A key longer than the block is replaced by its digest (RFC 2104, 2).
    ok = EVP_DigestUpdate(ctx.get(), key, key_len) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), pad, &length) == 1 &&
         EVP_DigestInit_ex2(ctx.get(), nullptr, nullptr) == 1;
  } else if (key_len > 0) {
    std::memcpy(pad, key, key_len);
  }
  for (unsigned char &b : pad) b ^= 0x36;
  ok = ok && EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1 &&
       (message_len == 0 || EVP_DigestUpdate(ctx.get(), message, message_len) == 1) &&
       EVP_DigestFinal_ex(ctx.get(), inner, &length) == 1;
  for (unsigned char &b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx.get(), nullptr, nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner, sizeof inner) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == kSha1Size;
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

// ---------------------------------------------------------------------------
// RSA-SHA1 (RFC 5849, 3.4.3; RSASSA-PKCS1-v1_5, RFC 3447, 8.2)
// ---------------------------------------------------------------------------

char *oauth_sign_rsa_sha1(const char *message, const char *private_key) {
  if (private_key == nullptr) return xstrdup(kCannotReadKey);
  if (message == nullptr) return xstrdup(kSigningFailed);
  ErrorMark mark;

  PkeyPtr key(cached_private_key(private_key, decode_private_key));
  if (!key) return xstrdup(kCannotReadKey);

  const int max_size = EVP_PKEY_get_size(key.get());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (max_size <= 0 || !ctx) return xstrdup(kSigningFailed);
  size_t signature_len = static_cast<size_t>(max_size);
  HeapBytes signature(static_cast<unsigned char *>(xmalloc(signature_len)));

  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.get(), &signature_len,
                     reinterpret_cast<const unsigned char *>(message), std::strlen(message)) != 1 ||
      signature_len > kMaxBase64Input)
    return xstrdup(kSigningFailed);
  return encode_digest(signature_len, signature.get());
}

int oauth_verify_rsa_sha1(const char *message, const char *certificate, const char *signature) {
  if (message == nullptr || certificate == nullptr || signature == nullptr) return -2;
  ErrorMark mark;

  PkeyPtr key = read_public_key(certificate);
  if (!key) return -2;

  // The decoder writes at most 3 bytes per 4 characters plus a NUL; strlen
  // + 3 covers the short groups of 1 to 3 characters as well.
  HeapBytes raw(static_cast<unsigned char *>(xmalloc(std::strlen(signature) + 3)));
  const int raw_len = oauth_decode_base64(raw.get(), signature);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1)
    return -1;
  const int result =
      EVP_DigestVerify(ctx.get(), raw.get(), static_cast<size_t>(raw_len < 0 ? 0 : raw_len),
                       reinterpret_cast<const unsigned char *>(message), std::strlen(message));
  return result == 1 ? 1 : result == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Body hash (OAuth Request Body Hash, SHA-1)
// ---------------------------------------------------------------------------

char *oauth_body_hash_file(const char *filename) {
  if (filename == nullptr) return nullptr;
  FileStream file(std::fopen(filename, "r"));
  if (!file) return nullptr;
  MdCtxPtr ctx = start_sha1();
  if (!ctx) return nullptr;

  // A fixed step keeps memory flat whatever the file's size. 64 KiB steps
  // rather than 1 KiB ones: the digest is the same, but fewer calls through
  // stdio and the digest keep the reading at the speed of SHA-1 itself. The
  // block is on the heap, not on the caller's stack, which may be small.
  constexpr size_t kStep = 64 * 1024;
  HeapBytes chunk(static_cast<unsigned char *>(xmalloc(kStep)));
  while (!std::feof(file.get())) {
    const size_t got = std::fread(chunk.get(), 1, kStep, file.get());
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.get(), got) != 1) return nullptr;
  }
  // A read error (a directory, a failing device) is no end of the body: the
  // hash of what happened to be read would be signed as the body's.
  if (std::ferror(file.get())) return nullptr;
  file.reset();
  return finish_body_hash(ctx.get());
}

char *oauth_body_hash_data(size_t data_len, const char *data) {
  if (data == nullptr && data_len > 0) return nullptr;
  MdCtxPtr ctx = start_sha1();
  if (!ctx) return nullptr;
  if (data_len > 0 && EVP_DigestUpdate(ctx.get(), data, data_len) != 1) return nullptr;
  return finish_body_hash(ctx.get());
}
