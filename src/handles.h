// SPDX-License-Identifier: MIT
// Owners for the handles the units borrow from libcrypto, libcurl and stdio:
// one deleter template, so that every exit of a function releases what it
// acquired, and one alias per handle type. Private to the library and the
// kelvorin command.
#ifndef KELVORIN_HANDLES_H
#define KELVORIN_HANDLES_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

// Calls Fn on a handle that is not null (std::unique_ptr never passes null).
template <auto Fn>
struct Release {
  template <typename T>
  void operator()(T *handle) const {
    Fn(handle);
  }
};

// Wrappers for releases that are macros, or that take more than the handle.
inline void free_block(void *block) { std::free(block); }
inline void close_file(FILE *file) { std::fclose(file); }
inline void close_pipe(FILE *pipe) { pclose(pipe); }

// libcrypto
using BioPtr = std::unique_ptr<BIO, Release<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Release<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Release<EVP_MD_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Release<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Release<EVP_MAC_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Release<X509_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Release<PKCS8_PRIV_KEY_INFO_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Release<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Release<OSSL_PARAM_free>>;
// Wiped before release: the integers of private keys.
using BnPtr = std::unique_ptr<BIGNUM, Release<BN_clear_free>>;

// libcurl
using CurlHandle = std::unique_ptr<CURL, Release<curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Release<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, Release<curl_url_cleanup>>;

// stdio and the system allocator
using FileStream = std::unique_ptr<FILE, Release<close_file>>;
using PipeStream = std::unique_ptr<FILE, Release<close_pipe>>;
using HeapText = std::unique_ptr<char, Release<free_block>>;
using HeapBytes = std::unique_ptr<unsigned char, Release<free_block>>;

#endif
