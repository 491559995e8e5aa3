// SPDX-License-Identifier: MIT
// An OAuth 1.0 reference written apart from the library, over std::string
// and libcrypto's plain calls: what the tests, the fuzz targets and the
// benchmarks hold the library's own output against. Test code only.
#ifndef KELVORIN_TESTS_REFERENCE_H
#define KELVORIN_TESTS_REFERENCE_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstddef>
#include <string>
#include <tuple>

namespace reference {

// RFC 3986, 2.3.
inline bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 5849, 3.6: every other byte as "%XX", upper-case hex digits.
inline std::string escape(const std::string &text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every "%XY" with two hex digits; everything else stays.
inline std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// RFC 4648, 4, by libcrypto's own encoder.
inline std::string base64(const unsigned char *data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// HMAC-SHA1 (RFC 2104) by libcrypto's one-shot HMAC(), in Base64.
inline std::string hmac_sha1(const std::string &key, const std::string &message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(), md, &len);
  return base64(md, len);
}

// RFC 5849, 3.4.1.3.2: parameters sort by encoded name, a bare name before
// any value of that name, then by encoded value (unsigned byte order).
struct SortKey {
  std::string name;
  bool has_value;
  std::string value;
};

inline SortKey sort_key(const std::string &element) {
  size_t eq = element.find('=');
  if (eq == std::string::npos) return {escape(element), false, ""};
  return {escape(element.substr(0, eq)), true, escape(element.substr(eq + 1))};
}

inline bool sorts_before(const SortKey &a, const SortKey &b) {
  return std::tie(a.name, a.has_value, a.value) < std::tie(b.name, b.has_value, b.value);
}

inline bool sorts_before(const std::string &a, const std::string &b) {
  return sorts_before(sort_key(a), sort_key(b));
}

// RSASSA-PKCS1-v1_5 with SHA-1 (RFC 5849, 3.4.3) through the digest calls,
// in Base64; "<sign error>" when libcrypto refuses.
inline std::string rsa_sha1(EVP_PKEY *key, const std::string &message) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string signature;
  if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, nullptr, 0) == 1) {
    signature.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(&signature[0]), &len,
                       reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) == 1)
      signature = base64(reinterpret_cast<const unsigned char *>(signature.data()), len);
    else signature = "<sign error>";
  } else {
    signature = "<sign error>";
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// As rsa_sha1() with the key read by libcrypto's general PEM reader (no pass
// phrase); `unreadable` when it reads no key.
inline std::string rsa_sha1_pem(const std::string &pem, const std::string &message,
                                const std::string &unreadable) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(""));
  BIO_free(bio);
  if (key == nullptr) return unreadable;
  std::string signature = rsa_sha1(key, message);
  EVP_PKEY_free(key);
  return signature;
}

}  // namespace reference

#endif
