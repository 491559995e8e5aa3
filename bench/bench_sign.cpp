// SPDX-License-Identifier: MIT
// The signing workloads W1 (RFC 5849's photo request), W2 (twenty awkward
// parameters), W3 (W1 under RSA-SHA1), W1 under HMAC-SHA256 and W3 under
// RSA-SHA256, the parameter-count scaling series, and their libcrypto
// baselines:
//   (a) one-shot HMAC(EVP_sha1()) plus Base64 over the finished base string
//       (HMAC(EVP_sha256()) for HMAC-SHA256);
//   (c) SHA-1 alone over the bytes HMAC hashes (64 + n, then 64 + 20);
//   (d) RSA-SHA1 (RSA-SHA256) signing and Base64 with the key parsed once.
#include "bench_util.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kelvorin.h"

namespace {

const char kConsumerKey[] = "dpf43f3p2l4k3l03";
const char kConsumerSecret[] = "kd24iq12o263ja94";
const char kToken[] = "nnch734d00sl2jdk";
const char kTokenSecret[] = "pfsferu6ol9j7j98";
// The checks against a fixed answer put this nonce and timestamp into the request. The timed
// oauth_sign_url2() loops leave both out, so there the library has to generate its own for each
// signature.
const char kNonce[] = "kllo9940pd9333jh";
const char kTimestamp[] = "1191242096";

// RFC 5849, 1.2 (with oauth_version included, as the library always adds it).
const char kW1Url[] = "http://photos.example.net/photos?file=vacation.jpg&size=original";
// Plain Base64, before percent-encoding, so it is compared with the reference's raw output and not
// with text cut from a signed URL. It holds for exactly the credentials, nonce, timestamp and URL
// above: a change to one of them makes the W1 check fail.
const char kW1Signature[] = "tR3+Ty81lMeYAr/Fid0kMTYa/WM=";

// Twenty parameters: blanks, '+', '&', '=', '~', '*', '%', UTF-8, two empty
// values, and "tag" twice. A literal '+' in the query is a space.
const char kW2Url[] =
    "https://api.example.com/v2/search/items"
    "?q=caf%C3%A9+au+lait"
    "&filter=price%3E%3D10%20%26%20price%3C%3D20"
    "&expr=a%2Bb%3Dc"
    "&path=~user%2Fdocs"
    "&glob=*.jpg"
    "&rate=100%25"
    "&name=J%C3%BCrgen%20M%C3%BCller"
    "&city=%E6%9D%B1%E4%BA%AC"
    "&empty="
    "&blank="
    "&tag=red"
    "&tag=blue"
    "&sort%20by=date%20desc"
    "&a%26b=1"
    "&k%7E%2A=3"
    "&page=2"
    "&per_page=50"
    "&emoji=%F0%9F%93%B7"
    "&note=50%25%20off%20*today*"
    "&lang=de-DE";

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
// EVP_MD_fetch() gives the caller a reference to release, unlike EVP_sha1() and EVP_sha256(),
// whose results are static objects that need no freeing.
struct MdFree {
  void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

// One key in three forms that must stay in step: the library gets a PEM text in place of the
// consumer secret, while the reference and the baselines sign with the parsed pkey. Their
// signatures can be compared only because all three come from the same key.
struct TestKey {
  PkeyPtr pkey;
  std::string pkcs8;  // "PRIVATE KEY"
  std::string pkcs1;  // "RSA PRIVATE KEY"
};

// BIO_get_mem_data() points into the BIO's own buffer, so the text is copied out by length here,
// before the caller frees the BIO.
std::string bio_text(BIO *bio) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A fresh 2048-bit key per run; RSASSA-PKCS1-v1_5 is deterministic, so the
// library and baseline (d) must produce the same signature text.
const TestKey &test_key() {
  // The static initializer runs on the first call alone, so later benchmarks share the key. The
  // callers ask for it ahead of their timing loops, which keeps the slow key generation out of the
  // figures.
  static TestKey key = [] {
    TestKey k;
    k.pkey.reset(EVP_RSA_gen(2048));
    BIO *b8 = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b8, k.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs8 = bio_text(b8);
    BIO_free(b8);
    BIO *b1 = BIO_new(BIO_s_mem());
    // The traditional writer gives the older RSA-specific encoding, where the call above gives
    // PKCS#8. The null cipher leaves both texts unencrypted, so no passphrase is needed to read
    // them.
    PEM_write_bio_PrivateKey_traditional(b1, k.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs1 = bio_text(b1);
    BIO_free(b1);
    return k;
  }();
  return key;
}

// Signs with generated nonce and timestamp, reads them back from the result
// and recomputes the signature with the reference.
bool check_generated(const std::string &url, int method, const char *consumer_secret,
                     EVP_PKEY *pkey, std::string &why) {
  // The URL carries no nonce or timestamp, so this covers the same path as the timed loop, which a
  // check with fixed values would miss.
  char *out = oauth_sign_url2(url.c_str(), nullptr, method, nullptr, kConsumerKey, consumer_secret,
                              kToken, kTokenSecret);
  // Nonce and timestamp go into the base string in decoded form, so they are unescaped first. The
  // signature stays escaped, as it is compared with an escaped reference below.
  std::string nonce = reference::unescape(ref_param_value(out, "oauth_nonce"));
  std::string ts = reference::unescape(ref_param_value(out, "oauth_timestamp"));
  std::string got = ref_param_value(out, "oauth_signature");
  std::free(out);
  // Any method other than METHOD_RSA_SHA1 is treated as HMAC-SHA1 here and in the choice of
  // reference below, so another algorithm needs its own case in both places before it can be
  // checked with this function.
  const char *name = method == METHOD_RSA_SHA1 ? "RSA-SHA1" : "HMAC-SHA1";
  std::string base = ref_base_string(
      "GET", url, ref_protocol(nonce.c_str(), ts.c_str(), kToken, kConsumerKey, name));
  // The HMAC branch takes its key from kConsumerSecret and not from the consumer_secret argument,
  // so an HMAC caller has to pass that same constant. pkey is read in the RSA branch alone and may
  // be null for HMAC.
  std::string want = method == METHOD_RSA_SHA1
                         ? reference::rsa_sha1(pkey, base)
                         : reference::hmac_sha1(ref_hmac_key(kConsumerSecret, kTokenSecret), base);
  // Both bounds are allowed lengths: 15 and 30 characters pass, 14 and 31 fail. This test comes
  // before the signature comparison, so a nonce of the wrong length is reported as such even when
  // the signature is right.
  if (nonce.size() < 15 || nonce.size() > 30) {
    why = "nonce \"" + nonce + "\" has a bad length";
    return false;
  }
  // In the signed URL the Base64 signs '+', '/' and '=' are percent-encoded, so the reference must
  // be escaped as well: "tR3+Ty81lMeYAr/Fid0kMTYa/WM=" is found there as
  // "tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D".
  if (got != reference::escape(want)) {
    why = "generated request signed \"" + got + "\", reference \"" + reference::escape(want) + "\"";
    return false;
  }
  return true;
}

// Works in three steps, each leaning on the one before: the reference must give the expected
// signature, the library must agree with the reference for the fixed nonce and timestamp, and then
// it must agree again for values it generates itself. A null expected, as for W2, leaves out the
// first step.
bool check_fixed_hmac(const std::string &url, const char *expected, std::string &why) {
  std::string base = ref_base_string(
      "GET", url, ref_protocol(kNonce, kTimestamp, kToken, kConsumerKey, "HMAC-SHA1"));
  std::string want = reference::hmac_sha1(ref_hmac_key(kConsumerSecret, kTokenSecret), base);
  if (expected && want != expected) {
    why = "reference gives \"" + want + "\", RFC 5849 example \"" + expected + "\"";
    return false;
  }
  std::string got = lib_signature_fixed(url, METHOD_HMAC_SHA1, kNonce, kTimestamp, kConsumerKey,
                                        kConsumerSecret, kToken, kTokenSecret);
  if (got != reference::escape(want)) {
    why = "library signed \"" + got + "\", expected \"" + reference::escape(want) + "\"";
    return false;
  }
  return check_generated(url, METHOD_HMAC_SHA1, kConsumerSecret, nullptr, why);
}

// The method name is itself a signed parameter, so it must be that of the algorithm applied to the
// result. With "HMAC-SHA1" in the string an HMAC-SHA256 comparison would fail, and the baseline
// would hash two bytes fewer than the library does.
std::string fixed_base_string(const std::string &url, const char *method_name) {
  return ref_base_string("GET", url,
                         ref_protocol(kNonce, kTimestamp, kToken, kConsumerKey, method_name));
}

void bm_pipeline_hmac(benchmark::State &state, std::string url, const char *expected) {
  // The key holds at most 80 characters of the URL and then its full length, which tells apart
  // long URLs with the same beginning. W1 has 64 characters, so its key is "hmac ", the whole URL
  // and "64".
  if (!bench_check_once(state, "hmac " + url.substr(0, 80) + std::to_string(url.size()),
                        [&](std::string &why) { return check_fixed_hmac(url, expected, why); }))
    return;
  for (auto _ : state) {
    // The null second argument asks for the signed URL in query form; bm_form passes a pointer
    // there to get a POST body. The result is freed inside the loop, so allocation and release
    // count towards the cost of a signature.
    char *out = oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, kConsumerKey,
                                kConsumerSecret, kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// The base string and the key are built once, outside the loop, so the figure is a floor: it
// leaves out the parsing, sorting, encoding and nonce that oauth_sign_url2() pays for on each
// call.
void bm_baseline_a(benchmark::State &state, std::string url) {
  const std::string base = fixed_base_string(url, "HMAC-SHA1");
  const std::string key = ref_hmac_key(kConsumerSecret, kTokenSecret);
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(base.data()), base.size(), md, &len);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock() adds a
    // NUL. The 20 bytes of SHA-1 need 4 * 7 + 1 = 29; the array is sized for the largest digest.
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    EVP_EncodeBlock(b64, md, static_cast<int>(len));
    benchmark::DoNotOptimize(b64);
  }
  state.counters["base_string_bytes"] = static_cast<double>(base.size());
}

void bm_baseline_c(benchmark::State &state, std::string url) {
  const std::string base = fixed_base_string(url, "HMAC-SHA1");
  // HMAC hashes the 64-byte inner pad block and the message, then the
  // 64-byte outer pad block and the 20-byte inner digest.
  const std::string inner = std::string(64, '\x36') + base;
  // 84 is the 64-byte pad plus the 20-byte digest. The contents are mere filler, as the work of
  // SHA-1 depends on the length and not on the bytes. The result is therefore no real HMAC, and
  // there is no check of it here.
  const std::string outer(84, '\x5c');
  MdPtr sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Initializing the same context again starts a new hash without a new allocation, and passing
    // the fetched digest spares a lookup by name. That leaves little but the hashing itself in the
    // loop.
    EVP_DigestInit_ex2(ctx.get(), sha1.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), inner.data(), inner.size());
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    EVP_DigestInit_ex2(ctx.get(), sha1.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), outer.data(), outer.size());
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    benchmark::DoNotOptimize(md);
  }
}

// The library's own HMAC-SHA1 and Base64 over the same base string: what is
// left of the pipeline once splitting, sorting and serializing are done.
void bm_library_hmac(benchmark::State &state, std::string url) {
  const std::string base = fixed_base_string(url, "HMAC-SHA1");
  const std::string key = ref_hmac_key(kConsumerSecret, kTokenSecret);
  // The size alone tells the keys of this check apart, which is enough for W1 and W2. Another
  // workload of equal length would share the stored outcome and never be checked itself.
  if (!bench_check_once(state, "library hmac " + std::to_string(url.size()), [&](std::string &why) {
        char *sig = oauth_sign_hmac_sha1(base.c_str(), key.c_str());
        // A null result fails the check instead of reaching the string comparison. This function
        // returns plain Base64, so nothing is escaped on either side.
        bool ok = sig && reference::hmac_sha1(key, base) == sig;
        std::free(sig);
        if (!ok) why = "oauth_sign_hmac_sha1 differs from HMAC()";
        return ok;
      }))
    return;
  for (auto _ : state) {
    char *sig = oauth_sign_hmac_sha1(base.c_str(), key.c_str());
    benchmark::DoNotOptimize(sig);
    std::free(sig);
  }
}

// The nonce alone: one RAND_bytes() call, a fixed cost of every request.
void bm_nonce(benchmark::State &state) {
  for (auto _ : state) {
    char *nonce = oauth_gen_nonce();
    benchmark::DoNotOptimize(nonce);
    std::free(nonce);
  }
}

// (b) HMAC built from digest contexts on a SHA-1 fetched once for the whole
// process, plus Base64: what a process-wide pre-fetched EVP_MD would give.
void bm_baseline_b(benchmark::State &state, std::string url) {
  const std::string base = fixed_base_string(url, "HMAC-SHA1");
  const std::string key = ref_hmac_key(kConsumerSecret, kTokenSecret);
  MdPtr sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  // Computes H(outer pad + H(inner pad + message)) and writes it as Base64 to b64, which must have
  // room for 29 bytes. The check and the timed loop share this lambda, so what was checked is what
  // gets timed.
  auto sign = [&](unsigned char *b64) {
    unsigned char pad[64] = {0}, inner[EVP_MAX_MD_SIZE], md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The rest of the pad stays zero, as HMAC asks for a short key. With these secrets the key is
    // 16 + 1 + 16 = 33 bytes; one of more than 64 would run past pad, and HMAC would want it
    // hashed first.
    std::memcpy(pad, key.data(), key.size());  // the key is shorter than a block
    for (unsigned char &b : pad) b ^= 0x36;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex2(ctx.get(), sha1.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), pad, sizeof pad);
    EVP_DigestUpdate(ctx.get(), base.data(), base.size());
    EVP_DigestFinal_ex(ctx.get(), inner, &len);
    // One XOR takes off the inner mask and puts on the outer one, so the key need not be copied
    // again. For the key's first byte 'k', 0x6b: the inner pad holds 0x5d, and 0x5d ^ 0x6a = 0x37,
    // which is 0x6b ^ 0x5c.
    for (unsigned char &b : pad) b ^= 0x36 ^ 0x5c;
    // A null digest keeps the one set by the first initialization and just restarts the hash. len
    // still holds the inner digest's 20 bytes when it is used as a length two lines further on.
    EVP_DigestInit_ex2(ctx.get(), nullptr, nullptr);
    EVP_DigestUpdate(ctx.get(), pad, sizeof pad);
    EVP_DigestUpdate(ctx.get(), inner, len);
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    EVP_EncodeBlock(b64, md, static_cast<int>(len));
  };
  if (!bench_check_once(state, "baseline b " + std::to_string(url.size()), [&](std::string &why) {
        unsigned char b64[64];
        sign(b64);
        bool ok = reference::hmac_sha1(key, base) == reinterpret_cast<char *>(b64);
        if (!ok) why = "digest-context HMAC differs from HMAC()";
        return ok;
      }))
    return;
  for (auto _ : state) {
    unsigned char b64[64];
    sign(b64);
    benchmark::DoNotOptimize(b64);
  }
}

// (e) libcrypto's own HMAC (EVP_MAC) fetched once, one context per thread
// re-keyed for every signature, plus Base64: the other way to reuse work.
void bm_baseline_e(benchmark::State &state, std::string url) {
  const std::string base = fixed_base_string(url, "HMAC-SHA1");
  const std::string key = ref_hmac_key(kConsumerSecret, kTokenSecret);
  // Static, so the lookup by name happens once per process and not each time Google Benchmark
  // calls this function again. The context below is made anew per call and shared by the
  // iterations of that call.
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX *)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  // The zero length tells OpenSSL to measure the string itself. The cast is there because the
  // constructor takes a non-const pointer, though setting a parameter just reads the text.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA1"), 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx.get(), params);
  auto sign = [&](unsigned char *b64) {
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // The digest was set on the context beforehand and stays in force, so null parameters are
    // enough here. Passing the key again resets the MAC; without this call a finished context
    // could not start on the next message.
    EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                 nullptr);
    EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(base.data()), base.size());
    EVP_MAC_final(ctx.get(), md, &len, sizeof md);
    EVP_EncodeBlock(b64, md, static_cast<int>(len));
  };
  if (!bench_check_once(state, "baseline e " + std::to_string(url.size()), [&](std::string &why) {
        unsigned char b64[64];
        sign(b64);
        bool ok = reference::hmac_sha1(key, base) == reinterpret_cast<char *>(b64);
        if (!ok) why = "EVP_MAC HMAC differs from HMAC()";
        return ok;
      }))
    return;
  for (auto _ : state) {
    unsigned char b64[64];
    sign(b64);
    benchmark::DoNotOptimize(b64);
  }
}

// HMAC-SHA256 of the finished base string, by the one-shot HMAC() with
// EVP_sha256(), in Base64: the floor of an HMAC-SHA256 request.
std::string hmac_sha256_b64(const std::string &key, const std::string &message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(), md, &len);
  return reference::base64(md, len);
}

void bm_pipeline_hmac_sha256(benchmark::State &state, std::string url) {
  if (!bench_check_once(state, "hmac-sha256 " + std::to_string(url.size()), [&](std::string &why) {
        // The expected text is computed here and not by check_generated(), which knows just the
        // two SHA-1 methods. The base string has to name HMAC-SHA256 too, or the two signatures
        // would differ even with a correct HMAC.
        const std::string want = reference::escape(hmac_sha256_b64(
            ref_hmac_key(kConsumerSecret, kTokenSecret), fixed_base_string(url, "HMAC-SHA256")));
        const std::string got =
            lib_signature_fixed(url, METHOD_HMAC_SHA256, kNonce, kTimestamp, kConsumerKey,
                                kConsumerSecret, kToken, kTokenSecret);
        if (got != want) why = "library signed \"" + got + "\", expected \"" + want + "\"";
        return got == want;
      }))
    return;
  for (auto _ : state) {
    char *out = oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA256, nullptr, kConsumerKey,
                                kConsumerSecret, kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// Differs from baseline (a) in both the digest and the method name in the base string, so its
// input is as long as that of the HMAC-SHA256 pipeline it is measured against.
void bm_baseline_a_sha256(benchmark::State &state, std::string url) {
  const std::string base = fixed_base_string(url, "HMAC-SHA256");
  const std::string key = ref_hmac_key(kConsumerSecret, kTokenSecret);
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(base.data()), base.size(), md, &len);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    EVP_EncodeBlock(b64, md, static_cast<int>(len));
    benchmark::DoNotOptimize(b64);
  }
}

// pem may be either encoding of the test key. The expected signature comes from the parsed key, so
// a match also shows that the library read the PEM text correctly.
bool check_rsa(const std::string &pem, std::string &why) {
  const TestKey &k = test_key();
  std::string want =
      reference::escape(reference::rsa_sha1(k.pkey.get(), fixed_base_string(kW1Url, "RSA-SHA1")));
  std::string got = lib_signature_fixed(kW1Url, METHOD_RSA_SHA1, kNonce, kTimestamp, kConsumerKey,
                                        pem.c_str(), kToken, kTokenSecret);
  if (got != want) {
    // A 2048-bit signature is 256 bytes, or 344 characters of Base64, so the message shows just
    // the start of each. The comparison above used the full texts: two that differ further on look
    // alike here.
    why = "library signed \"" + got.substr(0, 60) + "\", expected \"" + want.substr(0, 60) + "\"";
    return false;
  }
  return check_generated(kW1Url, METHOD_RSA_SHA1, pem.c_str(), k.pkey.get(), why);
}

void bm_pipeline_rsa(benchmark::State &state, bool pkcs1) {
  const TestKey &k = test_key();
  // A reference into the static key, so it stays valid throughout. The library is handed the PEM
  // text on each call, and whatever it does to turn that into a key is part of the time, unlike in
  // baseline (d).
  const std::string &pem = pkcs1 ? k.pkcs1 : k.pkcs8;
  // Each encoding has its own check key; with a shared one the second encoding would take over the
  // outcome of the first without being tried.
  if (!bench_check_once(state, pkcs1 ? "rsa pkcs1" : "rsa pkcs8",
                        [&](std::string &why) { return check_rsa(pem, why); }))
    return;
  for (auto _ : state) {
    char *out = oauth_sign_url2(kW1Url, nullptr, METHOD_RSA_SHA1, nullptr, kConsumerKey,
                                pem.c_str(), kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

void bm_baseline_d(benchmark::State &state) {
  EVP_PKEY *pkey = test_key().pkey.get();
  const std::string base = fixed_base_string(kW1Url, "RSA-SHA1");
  for (auto _ : state) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, pkey);
    EVP_DigestSignUpdate(ctx.get(), base.data(), base.size());
    // With a null buffer this call signs nothing and just stores the largest signature size in
    // len. The next call needs that value as the room it may use, so the two cannot be swapped or
    // the first dropped.
    EVP_DigestSignFinal(ctx.get(), nullptr, &len);
    // Room for keys of up to 8192 bits; the 2048-bit test key fills 256 of the 1024 bytes.
    unsigned char sig[1024];
    EVP_DigestSignFinal(ctx.get(), sig, &len);
    unsigned char b64[4 * ((sizeof sig + 2) / 3) + 1];
    EVP_EncodeBlock(b64, sig, static_cast<int>(len));
    benchmark::DoNotOptimize(b64);
  }
}

// RSA-SHA256 over W3 through the same pipeline, checked against libcrypto
// before timing, and its baseline (d) with the key parsed once.
std::string rsa_sha256_b64(EVP_PKEY *key, const std::string &message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call with a null buffer asks for the size, which then sets the length of sig. On failure
  // the function returns a text containing '<', which no Base64 signature does, so the caller's
  // comparison fails and shows it.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, nullptr, 0) != 1)
    return "<sign error>";
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(&sig[0]), &len,
                     reinterpret_cast<const unsigned char *>(message.data()), message.size()) != 1)
    return "<sign error>";
  // len is now the size really written, so it is used here rather than sig.size(), which was set
  // from the upper limit.
  return reference::base64(reinterpret_cast<const unsigned char *>(sig.data()), len);
}

void bm_pipeline_rsa_sha256(benchmark::State &state) {
  const TestKey &k = test_key();
  // Just the PKCS#8 text is checked, as it is the one timed below. The comparison works because
  // this kind of RSA signature has no random part: the same key and base string give the same
  // bytes.
  if (!bench_check_once(state, "rsa-sha256 pkcs8", [&](std::string &why) {
        const std::string want = reference::escape(
            rsa_sha256_b64(k.pkey.get(), fixed_base_string(kW1Url, "RSA-SHA256")));
        const std::string got =
            lib_signature_fixed(kW1Url, METHOD_RSA_SHA256, kNonce, kTimestamp, kConsumerKey,
                                k.pkcs8.c_str(), kToken, kTokenSecret);
        if (got != want)
          why = "library signed \"" + got.substr(0, 60) + "\", expected \"" + want.substr(0, 60) +
                "\"";
        return got == want;
      }))
    return;
  for (auto _ : state) {
    char *out = oauth_sign_url2(kW1Url, nullptr, METHOD_RSA_SHA256, nullptr, kConsumerKey,
                                k.pkcs8.c_str(), kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// The context is made and set up again in each iteration, as in bm_baseline_d, so the two RSA
// baselines differ in the digest and in the method name alone.
void bm_baseline_d_sha256(benchmark::State &state) {
  EVP_PKEY *pkey = test_key().pkey.get();
  const std::string base = fixed_base_string(kW1Url, "RSA-SHA256");
  for (auto _ : state) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSignUpdate(ctx.get(), base.data(), base.size());
    EVP_DigestSignFinal(ctx.get(), nullptr, &len);
    unsigned char sig[1024];
    EVP_DigestSignFinal(ctx.get(), sig, &len);
    unsigned char b64[4 * ((sizeof sig + 2) / 3) + 1];
    EVP_EncodeBlock(b64, sig, static_cast<int>(len));
    benchmark::DoNotOptimize(b64);
  }
}

// n parameters with pseudo-random names (so sorting has work to do) and
// values that need escaping.
std::string scaling_url(int n) {
  std::string url = "http://photos.example.net/photos?";
  // A fixed seed makes the URL the same in each run, and a shorter series is the beginning of a
  // longer one. The seed must not be zero, since the three shifts would then give zero for ever.
  uint32_t x = 2463534242u;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i) url += '&';
    // Names can repeat in a long series, but the counter in the value keeps each parameter unique.
    // The first step gives x = 723471715, and 723471715 % 1000003 = 469546, so the first parameter
    // is "p469546=v%200%C3%A9", where the 0 after "%20" is the counter.
    url += "p" + std::to_string(x % 1000003u) + "=v%20" + std::to_string(i) + "%C3%A9";
  }
  return url;
}

void bm_scaling(benchmark::State &state, int n) {
  const std::string url = scaling_url(n);
  // Each n has its own URL and so its own check key. There is no known answer for these URLs, so
  // the library is compared with the reference alone.
  if (!bench_check_once(state, "scaling " + std::to_string(n), [&](std::string &why) {
        return check_generated(url, METHOD_HMAC_SHA1, kConsumerSecret, nullptr, why);
      }))
    return;
  for (auto _ : state) {
    char *out = oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, kConsumerKey,
                                kConsumerSecret, kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.counters["params"] = n;
}

// What std::sort itself costs on the same parameters with the library's
// comparator: the scaling series grows like n log n when its ratios follow
// these.
void bm_std_sort(benchmark::State &state, int n) {
  const std::string url = scaling_url(n);
  char **elements = nullptr;
  // The first element is the URL without its query, so the parameters begin at elements + 1.
  // Sorting it along with them would put something in the range that the series does not count.
  const int count = oauth_split_url_parameters(url.c_str(), &elements);
  std::vector<char *> order;
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the unsorted order; without it each pass after the first would sort sorted input.
    // Just the pointers are copied, and the pause keeps that copy out of the time.
    order.assign(elements + 1, elements + count);
    state.ResumeTiming();
    std::sort(order.begin(), order.end(),
              [](char *const &a, char *const &b) { return oauth_cmpstringp(&a, &b) < 0; });
    benchmark::DoNotOptimize(order.data());
  }
  // order merely borrowed these pointers, so each string is freed once, through elements, with the
  // URL at index 0 included.
  for (int i = 0; i < count; ++i) std::free(elements[i]);
  std::free(elements);
  state.counters["params"] = n;
}

// A form body of about 1 MiB: 4096 parameters of 256 bytes, most of them
// needing escaping, signed in POST mode. No '+' in it, which the POST mode
// keeps as it is and the reference would read as a space.
std::string form_body() {
  std::string body;
  uint32_t x = 88172645u;
  const std::string text = "Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln%2C%20a%26b%3Dc%20~_.-%2A%21";
  // Each pass appends exactly 256 bytes, the '&' included, so the loop ends on 4096 * 256 =
  // 1048576 bytes without overshooting.
  for (int i = 0; body.size() < (1u << 20); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i) body += '&';
    body += "field" + std::to_string(x % 100003u) + "=";
    // Fills up the current 256-byte piece and cuts the last copy of text to fit. text has 61
    // characters: "&field12345=" takes 12 bytes and leaves 244, four full copies, while a name one
    // digit shorter leaves 245, four copies and one character.
    while (body.size() % 256 != 0)
      body += text.substr(0, std::min<size_t>(text.size(), 256 - body.size() % 256));
  }
  return body;
}

bool check_form(const std::string &url, const std::string &body, std::string &why) {
  char *post = nullptr;
  // In POST mode the library takes the parameters from the query, returns the bare URL and stores
  // the form body in post. The protocol parameters and the signature are therefore looked up in
  // post below.
  char *base = oauth_sign_url2((url + "?" + body).c_str(), &post, METHOD_HMAC_SHA1, nullptr,
                               kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
  const std::string nonce = reference::unescape(ref_param_value(post, "oauth_nonce"));
  const std::string ts = reference::unescape(ref_param_value(post, "oauth_timestamp"));
  const std::string got = ref_param_value(post, "oauth_signature");
  // A null or altered URL fails the check even when the signature is right. It is evaluated before
  // the two buffers are freed; got and the others are copies by then.
  const bool base_ok = base != nullptr && url == base;
  std::free(base);
  std::free(post);
  // The reference is given the body as a query, since the base string treats form and query
  // parameters alike. What sets it apart from a signed GET is the method "POST" at its start.
  const std::string want = reference::escape(reference::hmac_sha1(
      ref_hmac_key(kConsumerSecret, kTokenSecret),
      ref_base_string("POST", url + "?" + body,
                      ref_protocol(nonce.c_str(), ts.c_str(), kToken, kConsumerKey, "HMAC-SHA1"))));
  if (!base_ok || got != want) {
    why = "form body signed \"" + got + "\", reference \"" + want + "\"";
    return false;
  }
  return true;
}

void bm_form(benchmark::State &state) {
  const std::string url = "http://photos.example.net/upload";
  const std::string request = url + "?" + form_body();
  if (!bench_check_once(state, "form 1 MiB", [&](std::string &why) {
        // Cuts the body back out of the request: the URL has 32 characters and the '?' one more,
        // so the body starts at offset 33.
        return check_form(url, request.substr(url.size() + 1), why);
      }))
    return;
  for (auto _ : state) {
    char *post = nullptr;
    char *out = oauth_sign_url2(request.c_str(), &post, METHOD_HMAC_SHA1, nullptr, kConsumerKey,
                                kConsumerSecret, kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
    std::free(post);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}

// The Authorization header in one call, for the same request as
// oauth_sign_url2() signs: the extra work is the header's join.
void bm_sign_header(benchmark::State &state, std::string url) {
  // This loop has no check of its own; the signature for the same URLs is checked in
  // bm_pipeline_hmac. The null content type and body mean that there is nothing but the URL's
  // parameters to sign.
  for (auto _ : state) {
    char *out = oauth_sign_header("GET", url.c_str(), nullptr, nullptr, 0, METHOD_HMAC_SHA1,
                                  "Photos", kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// A JSON PUT of `size` bytes: the body hash on top of the signature.
void bm_sign_header_json(benchmark::State &state, size_t size) {
  // The test keeps size - 14 from wrapping round to a huge unsigned number: a size of 14 or less
  // gives an empty string as the JSON value.
  std::string body = "{\"data\": \"" + std::string(size > 14 ? size - 14 : 0, 'x') + "\"}";
  for (auto _ : state) {
    char *out = oauth_sign_header("PUT", kW1Url, "application/json", body.data(), body.size(),
                                  METHOD_HMAC_SHA1, nullptr, kConsumerKey, kConsumerSecret, kToken,
                                  kTokenSecret);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  // Counts the length of the text that was really built, so the throughput stays right whatever
  // the requested size was.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

// PLAINTEXT over W1 with a fixed nonce and timestamp, through the array
// functions: the caller's array built, signed and released each time. No
// cryptography is left: this is the pipeline's own cost (node's oauth-sign
// makes the same signature in 0.39 times floor (a)).
void bm_plaintext_array(benchmark::State &state) {
  // The array form wants the URL without its query first and then one "name=value" string per
  // parameter. The nonce and timestamp are given, so no random bytes are drawn and the same
  // signature comes out each time.
  const char *const elements[] = {"http://photos.example.net/photos", "file=vacation.jpg",
                                  "size=original", "oauth_nonce=kllo9940pd9333jh",
                                  "oauth_timestamp=1191242096"};
  auto sign = [&elements]() {
    int count = 0;
    char **params = nullptr;
    // Starts from a count of 0 and a null array and lets the library grow both, which is why their
    // addresses are passed. This building is part of what the benchmark times.
    for (const char *e : elements) oauth_add_param_to_array(&count, &params, e);
    char *out = oauth_sign_array2(&count, &params, nullptr, METHOD_PLAINTEXT, nullptr,
                                  kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
    // Releases the parameters once they are signed. out is a string of its own, so it outlives the
    // array and is freed by whoever called sign().
    oauth_free_array(&count, &params);
    return out;
  };
  if (!bench_check_once(state, "plaintext array", [&](std::string &why) {
        char *out = sign();
        const std::string got = ref_param_value(out, "oauth_signature");
        std::free(out);
        // A PLAINTEXT signature is the key itself, with no hash applied. Escaping turns its '&'
        // into "%26", so the request carries "kd24iq12o263ja94%26pfsferu6ol9j7j98".
        const std::string want = reference::escape(ref_hmac_key(kConsumerSecret, kTokenSecret));
        if (got != want) why = "PLAINTEXT signed \"" + got + "\", expected \"" + want + "\"";
        return got == want;
      }))
    return;
  for (auto _ : state) {
    char *out = sign();
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
}

// ---------------------------------------------------------------------------
// Verifying: the server's side of W1 and W2
// ---------------------------------------------------------------------------

char *bench_consumer_secret(void *, const char *, int) { return strdup(kConsumerSecret); }
// Both callbacks ignore their arguments and give the same secret for any consumer or token, so the
// time measured holds a heap copy per secret but no real lookup.
char *bench_token_secret(void *, const char *, const char *) { return strdup(kTokenSecret); }

// The request as W1/W2 signs it (query placement, fixed nonce and
// timestamp), verified with the clock at that timestamp: the same bytes
// parsed, sorted, encoded and HMAC'ed as on the signing side, plus the
// server's work (callbacks, checks, comparison).
void bm_verify(benchmark::State &state, std::string url) {
  // The nonce and timestamp join the query before signing, so the library signs these and the
  // request is the same in each run. W1 and W2 already have a '?', so an '&' is put in front; a
  // bare URL would get the '?'.
  std::string unsigned_url = url + (url.find('?') == std::string::npos ? "?" : "&") +
                             "oauth_nonce=" + kNonce + "&oauth_timestamp=" + kTimestamp;
  char *signed_url = oauth_sign_url2(unsigned_url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr,
                                     kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
  const std::string request = signed_url;
  std::free(signed_url);
  // The clock is set from the same constant that was signed into the request. The two must change
  // together, or the timestamp would no longer match the verifier's time.
  OAuthVerifier verifier = {
      nullptr, bench_consumer_secret, bench_token_secret, nullptr, std::atoll(kTimestamp), 0, 0};
  // The verdict is checked once before timing because a refused request may end early, and the
  // loop, which ignores the verdict, would then report too short a time.
  if (!bench_check_once(state, "verify " + std::to_string(url.size()), [&](std::string &why) {
        int verdict =
            oauth_verify_request(&verifier, "GET", request.c_str(), nullptr, nullptr, nullptr, 0);
        if (verdict != OAUTH_VERIFIED) why = std::string("verdict: ") + oauth_verdict_text(verdict);
        return verdict == OAUTH_VERIFIED;
      }))
    return;
  for (auto _ : state) {
    int verdict =
        oauth_verify_request(&verifier, "GET", request.c_str(), nullptr, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(verdict);
  }
}

}  // namespace

// Records the benchmarks without running them. Baselines carry the prefix of the workload they
// belong to, so a filter such as "sign/W1" keeps both sides of a ratio in one run. g_smoke is read
// here, so main() has to parse its arguments first.
void register_sign_benchmarks() {
  benchmark::RegisterBenchmark("sign/W1/oauth_sign_header", bm_sign_header, std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W2/oauth_sign_header", bm_sign_header, std::string(kW2Url));
  benchmark::RegisterBenchmark("sign/json_1KiB/oauth_sign_header", bm_sign_header_json, 1024);
  benchmark::RegisterBenchmark("sign/W1/oauth_sign_url2", bm_pipeline_hmac, std::string(kW1Url),
                               kW1Signature);
  benchmark::RegisterBenchmark("sign/W1/baseline_a_HMAC", bm_baseline_a, std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/baseline_c_SHA1", bm_baseline_c, std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/baseline_b_prefetched", bm_baseline_b, std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/baseline_e_EVP_MAC", bm_baseline_e, std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/oauth_sign_url2_hmac_sha256", bm_pipeline_hmac_sha256,
                               std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/baseline_a_HMAC_SHA256", bm_baseline_a_sha256,
                               std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/oauth_sign_hmac_sha1", bm_library_hmac,
                               std::string(kW1Url));
  benchmark::RegisterBenchmark("sign/W1/oauth_sign_array2_plaintext_fixed", bm_plaintext_array);
  benchmark::RegisterBenchmark("sign/oauth_gen_nonce", bm_nonce);
  benchmark::RegisterBenchmark("sign/W2/oauth_sign_url2", bm_pipeline_hmac, std::string(kW2Url),
                               nullptr);
  benchmark::RegisterBenchmark("sign/W2/baseline_a_HMAC", bm_baseline_a, std::string(kW2Url));
  benchmark::RegisterBenchmark("sign/W2/baseline_c_SHA1", bm_baseline_c, std::string(kW2Url));
  benchmark::RegisterBenchmark("sign/W2/baseline_b_prefetched", bm_baseline_b, std::string(kW2Url));
  benchmark::RegisterBenchmark("sign/W2/baseline_e_EVP_MAC", bm_baseline_e, std::string(kW2Url));
  benchmark::RegisterBenchmark("sign/W2/oauth_sign_hmac_sha1", bm_library_hmac,
                               std::string(kW2Url));
  benchmark::RegisterBenchmark("sign/W3/oauth_sign_url2_pkcs8", bm_pipeline_rsa, false);
  benchmark::RegisterBenchmark("sign/W3/oauth_sign_url2_pkcs1", bm_pipeline_rsa, true);
  benchmark::RegisterBenchmark("sign/W3/baseline_d_RSA", bm_baseline_d);
  benchmark::RegisterBenchmark("sign/W3/oauth_sign_url2_rsa_sha256_pkcs8", bm_pipeline_rsa_sha256);
  benchmark::RegisterBenchmark("sign/W3/baseline_d_RSA_SHA256", bm_baseline_d_sha256);
  benchmark::RegisterBenchmark("verify/W1/oauth_verify_request", bm_verify, std::string(kW1Url));
  benchmark::RegisterBenchmark("verify/W2/oauth_verify_request", bm_verify, std::string(kW2Url));
  for (int n : {10, 100, 1000, 10000, 100000}) {
    // Of the sizes listed, a smoke run leaves out just 100000, for the pipeline and for std::sort
    // alike, so the two series keep matching sizes.
    if (g_smoke && n > 10000) continue;
    benchmark::RegisterBenchmark(("scaling/oauth_sign_url2/" + std::to_string(n)).c_str(),
                                 bm_scaling, n)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("scaling/std_sort/" + std::to_string(n)).c_str(), bm_std_sort, n)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("sign/form_1MiB/oauth_sign_url2", bm_form)
      ->Unit(benchmark::kMicrosecond);
}
