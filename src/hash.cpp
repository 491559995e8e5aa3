// SPDX-License-Identifier: MIT
// The hash unit: the signature methods (HMAC-SHA1/256/512, RSA-SHA1/256/512,
// PLAINTEXT), their verification, and the body-hash digests, all computed by
// libcrypto. It calls back into the main unit only for its codecs (Base64,
// oauth_body_hash_encode) and the constant-time comparison.
//
// Sections, in file order:
//   Methods     the method table, the algorithm objects fetched once
//   Keys        load_rsa_private_key, read_public_key, rsa_verify
//   Base64      the strict decoder for received signatures
//   Body hash   body_hash_of_file, body_hash_of_data -> finish_body_hash
//   Internal    the interface of hash.h
//   Exported    the seeded SHA-1 functions, oauth_sign, oauth_verify, the
//               body hashes
#include "hash.h"

#include "handles.h"
#include "key_cache.h"
#include "oauth.h"
#include "xmalloc.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr char kCannotReadKey[] = "kelvorin/OpenSSL: can not read private key";
constexpr char kKeyTooShort[] = "kelvorin/OpenSSL: rsa key shorter than 1024 bits";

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

// ---------------------------------------------------------------------------
// The methods and their algorithm objects
// ---------------------------------------------------------------------------

enum DigestIndex { kSha1 = 0, kSha256 = 1, kSha512 = 2, kNoDigest = -1 };
enum MethodKind { kHmac, kRsa, kPlaintext };

struct MethodInfo {
  const char *name;
  MethodKind kind;
  int digest;
  const char *signing_failed;  // RSA only: the text in place of a signature
};

// Indexed by SignMethod value.
constexpr MethodInfo kMethods[kSignMethodCount] = {
    {"HMAC-SHA1", kHmac, kSha1, nullptr},
    {"RSA-SHA1", kRsa, kSha1, "kelvorin/OpenSSL: rsa-sha1 signing failed"},
    {"PLAINTEXT", kPlaintext, kNoDigest, nullptr},
    {"HMAC-SHA256", kHmac, kSha256, nullptr},
    {"RSA-SHA256", kRsa, kSha256, "kelvorin/OpenSSL: rsa-sha256 signing failed"},
    {"HMAC-SHA512", kHmac, kSha512, nullptr},
    {"RSA-SHA512", kRsa, kSha512, "kelvorin/OpenSSL: rsa-sha512 signing failed"},
};

constexpr const char *kDigestNames[3] = {"SHA1", "SHA256", "SHA512"};

// Fetched once per process and never changed afterwards, so any number of
// threads may use them at once: the digests. Fetching a digest by name
// costs more than hashing a signature base string.
struct Algorithms {
  EVP_MD *digest[3];
};

Algorithms fetch_algorithms() {
  Algorithms a{};
  ErrorMark mark;
  for (int i = 0; i < 3; ++i) a.digest[i] = EVP_MD_fetch(nullptr, kDigestNames[i], nullptr);
  return a;
}

const Algorithms &algorithms() {
  static const Algorithms fetched = fetch_algorithms();
  return fetched;
}

const MethodInfo *method_info(int method) {
  return is_sign_method(method) ? &kMethods[method] : nullptr;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

// A pass-phrase callback that has no pass phrase. Without it the PEM reader
// falls back to prompting on the terminal, which would stall a server; with
// it an encrypted key simply fails to decrypt.
int no_pass_phrase(char *, int, int, void *) { return -1; }

BioPtr memory_stream(const char *text) {
  // A negative length lets the BIO measure the text with strlen.
  return BioPtr(BIO_new_mem_buf(text, -1));
}

// The decoder behind the key cache: libcrypto's PEM reader, every form and
// key type it knows, never asking for a pass phrase.
EVP_PKEY *decode_private_key(const char *pem) {
  BioPtr bio = memory_stream(pem);
  if (!bio) return nullptr;
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr);
}

// RSA methods take RSA keys only: another key type would sign an "RSA-SHA1"
// request with ECDSA, DSA or PSS, which no service verifies, and a short
// modulus is no protection at all.
RsaKeyFailure check_rsa_key(const EVP_PKEY *key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return kRsaKeyNotRsa;
  if (EVP_PKEY_get_bits(key) < kRsaMinimumBits) return kRsaKeyTooShort;
  return kRsaKeyOk;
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

// PKCS #1 v1.5 padding, whatever the key's own default: RFC 5849, 3.4.3.
bool start_rsa(EVP_MD_CTX *ctx, const EVP_MD *md, EVP_PKEY *key, bool sign) {
  EVP_PKEY_CTX *pctx = nullptr;  // owned by ctx
  const int started = sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key)
                           : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
  return started == 1 && pctx != nullptr &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
}

// 1 valid, 0 not valid, -1 no usable key.
int rsa_verify(int method, const char *message, const char *certificate,
               const unsigned char *signature, size_t signature_len, bool *key_unreadable) {
  *key_unreadable = false;
  PkeyPtr key = read_public_key(certificate);
  if (!key) {
    *key_unreadable = true;
    return -1;
  }
  if (check_rsa_key(key.get()) != kRsaKeyOk) return -1;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !start_rsa(ctx.get(), sign_method_digest(method), key.get(), false)) return -1;
  return EVP_DigestVerify(ctx.get(), signature, signature_len,
                          reinterpret_cast<const unsigned char *>(message),
                          std::strlen(message)) == 1
             ? 1
             : 0;
}

// ---------------------------------------------------------------------------
// Base64 for received signatures
// ---------------------------------------------------------------------------

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 4648, 4, strictly: whole groups of four, '=' only as the one or two
// last characters, no other byte, and the bits a pad leaves over zero (3.5),
// so that one byte string has exactly one text. Writes at most
// 3 * length / 4 bytes to out and returns their count, or -1 for a text
// that is not such Base64.
long decode_base64_strict(const char *text, size_t length, unsigned char *out) {
  if (length % 4 != 0) return -1;
  size_t written = 0;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    int v[4];
    int pads = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      if (c == '=' && last && j >= 2) {
        ++pads;
        v[j] = 0;
        continue;
      }
      if (pads > 0) return -1;  // data after a pad character
      v[j] = base64_value(c);
      if (v[j] < 0) return -1;
    }
    if ((pads == 1 && (v[2] & 0x3) != 0) || (pads == 2 && (v[1] & 0xF) != 0)) return -1;
    const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out[written++] = static_cast<unsigned char>(bits >> 16);
    if (pads < 2) out[written++] = static_cast<unsigned char>(bits >> 8 & 0xFF);
    if (pads < 1) out[written++] = static_cast<unsigned char>(bits & 0xFF);
  }
  return static_cast<long>(written);
}

// ---------------------------------------------------------------------------
// Body hash
// ---------------------------------------------------------------------------

char *encode_digest(size_t length, const unsigned char *digest) {
  return oauth_encode_base64(static_cast<int>(length), digest);
}

// The digest block is handed over to oauth_body_hash_encode(), which frees it.
char *finish_body_hash(EVP_MD_CTX *ctx, const EVP_MD *md) {
  const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  auto *digest = static_cast<unsigned char *>(xcalloc(size, 1));
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &written) != 1) {
    std::free(digest);
    return nullptr;
  }
  return oauth_body_hash_encode(written, digest);
}

MdCtxPtr start_digest(const EVP_MD *md) {
  if (md == nullptr) return nullptr;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

// RFC 5849 has no body hash for PLAINTEXT; the other methods hash the body
// with their own digest.
const EVP_MD *body_hash_digest(int method) {
  return method == METHOD_PLAINTEXT ? nullptr : sign_method_digest(method);
}

char *body_hash_of_open_file(FILE *file, const EVP_MD *md) {
  MdCtxPtr ctx = start_digest(md);
  if (!ctx) return nullptr;

  // A fixed step keeps memory flat whatever the file's size. 64 KiB steps
  // rather than 1 KiB ones: the digest is the same, but fewer calls through
  // stdio and the digest keep the reading at the speed of the digest
  // itself. The block is on the heap, not on the caller's stack, which may
  // be small.
  constexpr size_t kStep = 64 * 1024;
  HeapBytes chunk(static_cast<unsigned char *>(xmalloc(kStep)));
  while (!std::feof(file)) {
    const size_t got = std::fread(chunk.get(), 1, kStep, file);
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.get(), got) != 1) return nullptr;
  }
  // A read error (a directory, a failing device) is no end of the body: the
  // hash of what happened to be read would be signed as the body's.
  if (std::ferror(file)) return nullptr;
  return finish_body_hash(ctx.get(), md);
}

char *body_hash_of_file(const char *filename, const EVP_MD *md) {
  if (filename == nullptr || md == nullptr) return nullptr;
  FileStream file(std::fopen(filename, "r"));
  if (!file) return nullptr;
  return body_hash_of_open_file(file.get(), md);
}

char *body_hash_of_data(size_t data_len, const char *data, const EVP_MD *md) {
  if ((data == nullptr && data_len > 0) || md == nullptr) return nullptr;
  MdCtxPtr ctx = start_digest(md);
  if (!ctx) return nullptr;
  if (data_len > 0 && EVP_DigestUpdate(ctx.get(), data, data_len) != 1) return nullptr;
  return finish_body_hash(ctx.get(), md);
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface (hash.h)
// ---------------------------------------------------------------------------

bool is_sign_method(int method) { return method >= 0 && method < kSignMethodCount; }

const char *sign_method_name(int method) {
  const MethodInfo *info = method_info(method);
  return info != nullptr ? info->name : nullptr;
}

int sign_method_from_name(const char *name) {
  if (name == nullptr) return -1;
  for (int method = 0; method < kSignMethodCount; ++method)
    if (std::strcmp(kMethods[method].name, name) == 0) return method;
  return -1;
}

bool sign_method_is_rsa(int method) {
  const MethodInfo *info = method_info(method);
  return info != nullptr && info->kind == kRsa;
}

bool sign_method_is_hmac(int method) {
  const MethodInfo *info = method_info(method);
  return info != nullptr && info->kind == kHmac;
}

const EVP_MD *sign_method_digest(int method) {
  const MethodInfo *info = method_info(method);
  if (info == nullptr || info->digest == kNoDigest) return nullptr;
  return algorithms().digest[info->digest];
}

// The digest context HMAC runs on, one per thread, reused by every
// signature on it and freed when the thread ends. After a signature it
// holds the state of the outer hash, which is the signature itself.
namespace {

EVP_MD_CTX *thread_digest_context() {
  thread_local MdCtxPtr ctx;
  if (!ctx) ctx.reset(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

size_t hmac_digest(int method, const char *key, size_t key_len, const char *message,
                   size_t message_len, unsigned char *digest) {
  if (!sign_method_is_hmac(method)) return 0;
  // A null block is acceptable only as "no bytes": libcrypto must not be
  // handed a null pointer together with a length. A key longer than an int
  // counts is refused, as it always was.
  if ((key == nullptr && key_len != 0) || (message == nullptr && message_len != 0) ||
      key_len > INT_MAX)
    return 0;
  // HMAC (RFC 2104) over the digest fetched once per process, on this
  // thread's digest context. libcrypto's EVP_MAC, duplicated from a
  // prepared context or re-keyed on a per-thread one, measured slower
  // (bench rows (b) and (e)), and a re-keyed context would keep the keyed
  // pads between calls.
  const EVP_MD *md = sign_method_digest(method);
  EVP_MD_CTX *ctx = thread_digest_context();
  const int block_size = md != nullptr ? EVP_MD_get_block_size(md) : 0;
  constexpr size_t kLargestBlock = 128;  // SHA-512
  if (ctx == nullptr || block_size <= 0 || static_cast<size_t>(block_size) > kLargestBlock)
    return 0;
  const size_t block = static_cast<size_t>(block_size);
  unsigned char pad[kLargestBlock] = {0};
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int inner_len = 0, length = 0;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  if (key_len > block) {
    // A key longer than the block is replaced by its digest (RFC 2104, 2).
    ok = ok && EVP_DigestUpdate(ctx, key, key_len) == 1 &&
         EVP_DigestFinal_ex(ctx, pad, &length) == 1 && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  } else if (key_len > 0) {
    std::memcpy(pad, key, key_len);
  }
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  ok = ok && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       (message_len == 0 || EVP_DigestUpdate(ctx, message, message_len) == 1) &&
       EVP_DigestFinal_ex(ctx, inner, &inner_len) == 1;
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad, block) == 1 &&
       EVP_DigestUpdate(ctx, inner, inner_len) == 1 &&
       EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) {
    // Whatever a failure left in the context (a keyed state) goes.
    EVP_MD_CTX_reset(ctx);
    return 0;
  }
  return length;
}

EVP_PKEY *load_rsa_private_key(const char *pem, RsaKeyFailure *failure) {
  RsaKeyFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = kRsaKeyUnreadable;
  if (pem == nullptr) return nullptr;
  ErrorMark mark;
  PkeyPtr key(cached_private_key(pem, decode_private_key));
  if (!key) return nullptr;
  *failure = check_rsa_key(key.get());
  return *failure == kRsaKeyOk ? key.release() : nullptr;
}

char *rsa_sign_base64(int method, const char *message, size_t length, const char *private_pem,
                      RsaKeyFailure *failure) {
  RsaKeyFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = kRsaKeyOk;
  const EVP_MD *md = sign_method_digest(method);
  if (!sign_method_is_rsa(method) || md == nullptr || message == nullptr) return nullptr;
  PkeyPtr key(load_rsa_private_key(private_pem, failure));
  if (!key) return nullptr;

  ErrorMark mark;
  const int max_size = EVP_PKEY_get_size(key.get());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (max_size <= 0 || !ctx) return nullptr;
  size_t signature_len = static_cast<size_t>(max_size);
  HeapBytes signature(static_cast<unsigned char *>(xmalloc(signature_len)));
  if (!start_rsa(ctx.get(), md, key.get(), true) ||
      EVP_DigestSign(ctx.get(), signature.get(), &signature_len,
                     reinterpret_cast<const unsigned char *>(message), length) != 1 ||
      signature_len > kMaxBase64Input)
    return nullptr;
  return encode_digest(signature_len, signature.get());
}

const char *rsa_failure_text(int method, RsaKeyFailure failure) {
  if (failure == kRsaKeyUnreadable) return kCannotReadKey;
  if (failure == kRsaKeyTooShort) return kKeyTooShort;
  const MethodInfo *info = method_info(method);
  return info != nullptr && info->kind == kRsa ? info->signing_failed
                                               : kMethods[METHOD_RSA_SHA1].signing_failed;
}

// ---------------------------------------------------------------------------
// HMAC-SHA1 (RFC 5849, 3.4.2)
// ---------------------------------------------------------------------------

char *oauth_sign_hmac_sha1(const char *message, const char *key) {
  if (message == nullptr || key == nullptr) return nullptr;
  return oauth_sign_hmac_sha1_raw(message, std::strlen(message), key, std::strlen(key));
}

char *oauth_sign_hmac_sha1_raw(const char *message, size_t message_len, const char *key,
                               size_t key_len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  const size_t length = hmac_digest(METHOD_HMAC_SHA1, key, key_len, message, message_len, digest);
  if (length == 0) return nullptr;
  char *signature = encode_digest(length, digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

// ---------------------------------------------------------------------------
// RSA-SHA1 (RFC 5849, 3.4.3; RSASSA-PKCS1-v1_5, RFC 3447, 8.2)
// ---------------------------------------------------------------------------

char *oauth_sign_rsa_sha1(const char *message, const char *private_key) {
  if (private_key == nullptr) return xstrdup(kCannotReadKey);
  if (message == nullptr) return xstrdup(rsa_failure_text(METHOD_RSA_SHA1, kRsaKeyOk));
  RsaKeyFailure failure = kRsaKeyOk;
  char *signature =
      rsa_sign_base64(METHOD_RSA_SHA1, message, std::strlen(message), private_key, &failure);
  return signature != nullptr ? signature : xstrdup(rsa_failure_text(METHOD_RSA_SHA1, failure));
}

int oauth_verify_rsa_sha1(const char *message, const char *certificate, const char *signature) {
  if (message == nullptr || certificate == nullptr || signature == nullptr) return -2;
  ErrorMark mark;
  // The decoder writes at most 3 bytes per 4 characters plus a NUL; strlen
  // + 3 covers the short groups of 1 to 3 characters as well. Characters
  // outside the alphabet are skipped, as they always were here.
  HeapBytes raw(static_cast<unsigned char *>(xmalloc(std::strlen(signature) + 3)));
  const int raw_len = oauth_decode_base64(raw.get(), signature);
  bool unreadable = false;
  const int result = rsa_verify(METHOD_RSA_SHA1, message, certificate, raw.get(),
                                static_cast<size_t>(raw_len < 0 ? 0 : raw_len), &unreadable);
  return unreadable ? -2 : result;
}

// ---------------------------------------------------------------------------
// Every method by number
// ---------------------------------------------------------------------------

char *oauth_sign(int method, const char *base_string, const char *key) {
  const MethodInfo *info = method_info(method);
  if (info == nullptr || base_string == nullptr || key == nullptr) return nullptr;
  switch (info->kind) {
    case kPlaintext: return xstrdup(key);
    case kRsa: return rsa_sign_base64(method, base_string, std::strlen(base_string), key, nullptr);
    case kHmac: break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  const size_t length =
      hmac_digest(method, key, std::strlen(key), base_string, std::strlen(base_string), digest);
  if (length == 0) return nullptr;
  char *signature = encode_digest(length, digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}

int oauth_verify(int method, const char *base_string, const char *signature, const char *key) {
  const MethodInfo *info = method_info(method);
  if (info == nullptr || base_string == nullptr || signature == nullptr || key == nullptr)
    return -2;
  const size_t signature_len = std::strlen(signature);
  if (info->kind == kPlaintext)
    return oauth_time_independent_equals_n(signature, key, signature_len, std::strlen(key));
  if (info->kind == kHmac) {
    // The expected signature is recomputed and compared as text: a
    // signature that is not the canonical Base64 of the digest (a character
    // outside the alphabet, a missing pad) is not valid.
    unsigned char digest[EVP_MAX_MD_SIZE];
    const size_t length =
        hmac_digest(method, key, std::strlen(key), base_string, std::strlen(base_string), digest);
    if (length == 0) return -1;
    char expected[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const size_t expected_len =
        static_cast<size_t>(encode_base64_to(expected, digest, length) - expected);
    const int equal =
        oauth_time_independent_equals_n(signature, expected, signature_len, expected_len);
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(expected, sizeof expected);
    return equal;
  }
  HeapBytes raw(static_cast<unsigned char *>(xmalloc(signature_len / 4 * 3 + 1)));
  const long raw_len = decode_base64_strict(signature, signature_len, raw.get());
  bool unreadable = false;
  ErrorMark mark;
  // Checked before the signature's form, so that an unusable key is told
  // apart from a bad signature.
  const int result = rsa_verify(method, base_string, key, raw.get(),
                                raw_len < 0 ? 0 : static_cast<size_t>(raw_len), &unreadable);
  if (result < 0) return -1;
  return raw_len < 0 ? 0 : result;
}

// ---------------------------------------------------------------------------
// Body hash (OAuth Request Body Hash)
// ---------------------------------------------------------------------------

char *oauth_body_hash_file(const char *filename) {
  return body_hash_of_file(filename, sign_method_digest(METHOD_HMAC_SHA1));
}

char *oauth_body_hash_data(size_t data_len, const char *data) {
  return body_hash_of_data(data_len, data, sign_method_digest(METHOD_HMAC_SHA1));
}

char *oauth_body_hash_file2(const char *filename, int method) {
  return body_hash_of_file(filename, body_hash_digest(method));
}

char *body_hash_of_stream(FILE *file, int method) {
  const EVP_MD *md = body_hash_digest(method);
  if (file == nullptr || md == nullptr) return nullptr;
  return body_hash_of_open_file(file, md);
}

char *oauth_body_hash_data2(size_t data_len, const char *data, int method) {
  return body_hash_of_data(data_len, data, body_hash_digest(method));
}
