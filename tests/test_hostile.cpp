// Hostile input: every case must come back with a sound result, without a
// crash, a hang or a quadratic blow-up (the whole table runs under ctest's
// timeout, in the plain, sanitizer and valgrind runs; the growth of the cost
// with the input is measured separately by tests/scaling/scaling.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KELVORIN_ON_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define KELVORIN_ON_VALGRIND false
#endif

#include "kelvorin.h"
#include "support/faulty_server.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Under valgrind the big inputs shrink: the paths walked stay the same, the
// instrumented run stays within its budget.
size_t scaled(size_t full, size_t under_valgrind) {
  return KELVORIN_ON_VALGRIND ? under_valgrind : full;
}

struct Freer {
  void operator()(void *p) const { free(p); }
};
using Text = std::unique_ptr<char, Freer>;

std::vector<std::string> split(const char *text, short flags) {
  char **params = nullptr;
  int n = oauth_split_post_paramters(text, &params, flags);
  std::vector<std::string> out(params, params + n);
  oauth_free_array(&n, &params);
  return out;
}

std::string escape(const std::string &s) {
  Text e(oauth_url_escape(s.c_str()));
  return e.get();
}

bool ends_with_hmac_signature(const char *signed_text) {
  const char *sig = strrchr(signed_text, '&');
  sig = sig ? sig + 1 : signed_text;
  if (strncmp(sig, "oauth_signature=", 16) != 0) return false;
  // 28 Base64 characters, with '+', '/' and '=' escaped.
  size_t n = 0;
  for (const char *p = sig + 16; *p; ++p, ++n) {
    if (*p == '%') p += 2;
  }
  return n == 28;
}

const char kKey[] = "consumer key";
const char kSecret[] = "consumer secret";

// ---------------------------------------------------------------------------
// Size
// ---------------------------------------------------------------------------

TEST(Hostile, SixtyFourMebibyteUrl) {
  const size_t big = scaled(size_t{64} << 20, size_t{1} << 20);
  const std::string value(big, 'a');
  struct Shape {
    const char *name;
    std::string url;
  };
  const Shape shapes[] = {
      {"one long value", "http://host/p?v=" + value},
      {"one long path", "http://host/" + value + "?a=1"},
      {"only separators", std::string(big, '&')},
      {"only escapes", "http://host/p?v=" +
                           [&] {
                             std::string s;
                             s.reserve(big);
                             while (s.size() + 3 <= big) s += "%41";
                             return s;
                           }()},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> parts = split(s.url.c_str(), SPLIT_PLUS_IS_SPACE);
    if (std::string(s.name) == "only separators") {
      EXPECT_TRUE(parts.empty());
      continue;
    }
    ASSERT_EQ(parts.size(), 2u);
    Text signed_url(oauth_sign_url2(s.url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, kKey,
                                    kSecret, nullptr, nullptr));
    ASSERT_NE(signed_url, nullptr);
    EXPECT_GT(strlen(signed_url.get()), big / 3);
    EXPECT_TRUE(ends_with_hmac_signature(signed_url.get()));
  }
  Text escaped(oauth_url_escape(value.c_str()));
  EXPECT_EQ(strlen(escaped.get()), big);
}

TEST(Hostile, HundredThousandParameters) {
  const int n = static_cast<int>(scaled(100000, 3000));
  // Parameters in a scrambled order, some sharing names.
  std::string url = "http://host/p?";
  for (int i = 0; i < n; ++i) {
    int k = static_cast<int>((static_cast<long long>(i) * 7919) % n);
    url += "k" + std::to_string(k % (n / 2 + 1)) + "=" + std::to_string(k) + "&";
  }
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    char *body = nullptr;
    Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, METHOD_HMAC_SHA1, nullptr,
                                kKey, kSecret, "token", "token secret"));
    Text owned_body(body);
    ASSERT_NE(result, nullptr);
    const char *list = post ? body : strchr(result.get(), '?') + 1;
    ASSERT_NE(list, nullptr);
    // n parameters, six protocol parameters and the signature.
    std::vector<std::string> back = split((std::string("http://host/p?") + list).c_str(), 0);
    ASSERT_EQ(back.size(), static_cast<size_t>(n + 1 + 6));
    for (size_t i = 2; i < back.size(); ++i) {
      const char *a = back[i - 1].c_str();
      const char *b = back[i].c_str();
      ASSERT_LE(oauth_cmpstringp(&a, &b), 0) << "unsorted at " << i;
    }
    EXPECT_TRUE(ends_with_hmac_signature(list));
  }
}

TEST(Hostile, MebibyteNamesAndValues) {
  const size_t big = scaled(size_t{1} << 20, size_t{64} << 10);
  std::string name, value;
  for (size_t i = 0; i < big; ++i) {
    name.push_back(static_cast<char>(1 + i % 255));
    value.push_back(static_cast<char>(1 + (i * 7) % 255));
  }
  const std::string url =
      "http://host/p?" + escape(name) + "=" + escape(value) + "&b=" + escape(value);
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    char *body = nullptr;
    Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, METHOD_PLAINTEXT, nullptr,
                                kKey, kSecret, nullptr, nullptr));
    Text owned_body(body);
    ASSERT_NE(result, nullptr);
    std::string list = post ? std::string("http://host/p?") + body : std::string(result.get());
    std::vector<std::string> back = split(list.c_str(), 0);
    EXPECT_NE(std::find(back.begin(), back.end(), name + "=" + value), back.end());
    EXPECT_NE(std::find(back.begin(), back.end(), "b=" + value), back.end());
  }
}

// ---------------------------------------------------------------------------
// Bytes
// ---------------------------------------------------------------------------

// Signs a request holding name=value (given plain, sent escaped) and returns
// whether the signed GET URL and POST body carry it back, with a signature.
void expect_round_trip(const std::string &name, const std::string &value) {
  const std::string element = name + "=" + value;
  const std::string url = "http://host/p?" + escape(name) + "=" + escape(value);
  for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT}) {
    for (bool post : {false, true}) {
      char *body = nullptr;
      Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, method, nullptr, kKey,
                                  kSecret, nullptr, nullptr));
      Text owned_body(body);
      ASSERT_NE(result, nullptr);
      std::string list = post ? std::string("http://host/p?") + body : result.get();
      std::vector<std::string> back = split(list.c_str(), 0);
      EXPECT_NE(std::find(back.begin(), back.end(), element), back.end())
          << (post ? "POST" : "GET") << " method " << method;
      EXPECT_NE(list.find("&oauth_signature="), std::string::npos);
    }
  }
  // The array functions see the raw element, unescaped.
  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  oauth_add_param_to_array(&count, &params, element.c_str());
  Text result(oauth_sign_array2(&count, &params, nullptr, METHOD_HMAC_SHA1, nullptr, kKey, kSecret,
                                nullptr, nullptr));
  ASSERT_NE(result, nullptr);
  std::vector<std::string> back = split(result.get(), 0);
  EXPECT_NE(std::find(back.begin(), back.end(), element), back.end());
  oauth_free_array(&count, &params);
}

TEST(Hostile, InvalidUtf8) {
  // Markus Kuhn's UTF-8 decoder stress test, in part: stray continuation
  // bytes, truncated and overlong sequences, surrogates, bytes never valid.
  const char *const kSequences[] = {
      "\xc3\x28",
      "\xa0\xa1",
      "\xe2\x28\xa1",
      "\xe2\x82\x28",
      "\xf0\x28\x8c\xbc",
      "\xf8\xa1\xa1\xa1\xa1",
      "\xfc\xa1\xa1\xa1\xa1\xa1",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xff\xfe\xfd",
      "\x80",
      "\xbf\x80\xbf",
  };
  for (const char *s : kSequences) {
    SCOPED_TRACE(escape(s));
    expect_round_trip(s, "v");
    expect_round_trip("n", s);
    expect_round_trip(std::string(s) + s, std::string("x") + s + "y");
    size_t len = 0;
    Text decoded(oauth_url_unescape(escape(s).c_str(), &len));
    EXPECT_EQ(std::string(decoded.get(), len), s);
  }
}

TEST(Hostile, EveryByteInNamesValuesAndBaseUrl) {
  for (int b = 1; b <= 255; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const char c = static_cast<char>(b);
    expect_round_trip(std::string("n") + c + "x", std::string("v") + c + "y");
    expect_round_trip(std::string(1, c), std::string(1, c));
    // In the base URL the byte is taken as it stands, separators included.
    const std::string url = std::string("http://ho") + c + "st/p" + c + "q?a=1";
    for (bool post : {false, true}) {
      char *body = nullptr;
      Text result(oauth_sign_url2(url.c_str(), post ? &body : nullptr, METHOD_HMAC_SHA1, nullptr,
                                  kKey, kSecret, "t", "ts"));
      Text owned_body(body);
      ASSERT_NE(result, nullptr);
      EXPECT_NE(strstr(post ? body : result.get(), "oauth_signature="), nullptr);
    }
  }
}

TEST(Hostile, PercentAtEveryPosition) {
  const std::string base = "http://host/p?ab=cd&ef=g%41h";
  std::vector<std::string> texts;
  for (size_t i = 0; i <= base.size(); ++i) {
    texts.push_back(base.substr(0, i) + "%" + base.substr(i));
    if (i < base.size()) texts.push_back(base.substr(0, i) + "%" + base.substr(i + 1));
  }
  texts.push_back(std::string(1000, '%'));
  texts.push_back("http://host/p?" + std::string(1000, '%') + "=" + std::string(999, '%'));
  texts.push_back("http://host/p?a=%4");
  texts.push_back("http://host/p?a=%");
  texts.push_back("%");
  for (const std::string &t : texts) {
    SCOPED_TRACE(t.size() > 80 ? t.substr(0, 80) + "..." : t);
    size_t len = 0;
    Text decoded(oauth_url_unescape(t.c_str(), &len));
    ASSERT_NE(decoded, nullptr);
    EXPECT_LE(len, t.size());
    for (short flags = 0; flags < 8; ++flags) split(t.c_str(), flags);
    for (int method : {METHOD_HMAC_SHA1, METHOD_PLAINTEXT}) {
      Text result(oauth_sign_url2(t.c_str(), nullptr, method, nullptr, kKey, "%", "%4", "%%"));
      ASSERT_NE(result, nullptr);
      EXPECT_NE(strstr(result.get(), "oauth_signature="), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// PEM texts
// ---------------------------------------------------------------------------

struct Pems {
  std::string key, traditional_key, encrypted_key, cert, pub;
};

std::string bio_text(BIO *bio) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A fresh RSA-1024 key pair and self-signed certificate in every PEM form.
const Pems &pems() {
  static Pems p = [] {
    Pems out;
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("hostile"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.traditional_key = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    char pass[] = "pass phrase";
    PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_128_cbc(), pass, sizeof pass - 1, nullptr,
                                  nullptr);
    out.encrypted_key = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    out.cert = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key);
    out.pub = bio_text(b);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }();
  return p;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

struct Damaged {
  std::string name;
  std::string text;
  bool unreadable;  // no reader can get a key out of it
};

// Damaged forms of a PEM text. A changed byte may leave it readable.
std::vector<Damaged> damaged(const std::string &pem, const std::string &label) {
  size_t body = pem.find('\n') + 1;
  std::string garbage = pem.substr(0, body);
  for (size_t i = body; i < pem.size() - 30; ++i) garbage.push_back(pem[i] == '\n' ? '\n' : '!');
  garbage += pem.substr(pem.size() - 30);
  std::string flipped = pem;
  flipped[body + 40] = flipped[body + 40] == 'A' ? 'B' : 'A';
  return {
      {"empty", "", true},
      {"truncated to half", pem.substr(0, pem.size() / 2), true},
      {"truncated before the end line", pem.substr(0, pem.rfind("-----END")), true},
      {"header only", pem.substr(0, body), true},
      {"wrong header", replace_all(pem, label, "SOMETHING ELSE"), true},
      {"mismatched end line", pem.substr(0, pem.rfind("-----END")) + "-----END X509 CRL-----\n",
       true},
      {"garbage Base64", garbage, true},
      {"one byte changed", flipped, false},
      {"no line breaks", replace_all(pem, "\n", ""), true},
      {"binary", std::string("\x30\x82\x02\x5c\x02\x01\x00\x02\x81\x81\x00\xff\xfe", 13), true},
  };
}

TEST(Hostile, MalformedPrivateKeys) {
  const Pems &p = pems();
  const std::string kRefused = "kelvorin/OpenSSL: can not read private key";
  std::vector<Damaged> cases = damaged(p.key, "PRIVATE KEY");
  cases.push_back({"a certificate in place of a key", p.cert, true});
  cases.push_back({"a public key in place of a key", p.pub, true});
  for (const Damaged &c : cases) {
    SCOPED_TRACE(c.name);
    Text sig(oauth_sign_rsa_sha1("message", c.text.c_str()));
    ASSERT_NE(sig, nullptr);
    if (c.unreadable) {
      EXPECT_EQ(kRefused, sig.get());
    } else if (kRefused != sig.get() &&
               strcmp(sig.get(), "kelvorin/OpenSSL: rsa-sha1 signing failed") != 0) {
      // Read and signed with a key whose parts disagree: some text of the
      // key's size, never a crash.
      EXPECT_EQ(strlen(sig.get()), 172u) << sig.get();
    }
    Text url(oauth_sign_url2("http://host/p?a=1", nullptr, METHOD_RSA_SHA1, nullptr, kKey,
                             c.text.c_str(), nullptr, nullptr));
    ASSERT_NE(url, nullptr);
    EXPECT_NE(strstr(url.get(), "&oauth_signature="), nullptr);
  }
  for (const std::string *good : {&p.key, &p.traditional_key}) {
    Text sig(oauth_sign_rsa_sha1("message", good->c_str()));
    EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(), sig.get()), 1);
  }
}

// An encrypted key is refused without asking for a pass phrase: the child
// has no terminal and a standard input that never delivers a byte, so a
// prompt would hang it.
TEST(Hostile, EncryptedPrivateKeyIsRefusedWithoutPrompting) {
  const Pems &p = pems();
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    dup2(in[0], 0);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    alarm(30);
    char *sig = oauth_sign_rsa_sha1("message", p.encrypted_key.c_str());
    bool refused = strcmp(sig, "kelvorin/OpenSSL: can not read private key") == 0;
    free(sig);
    int v = oauth_verify_rsa_sha1("message", p.encrypted_key.c_str(), "AAAA");
    _exit(refused && v == -2 ? 0 : 3);
  }
  close(in[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the key reader waited for a pass phrase";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an encrypted key was not refused";
}

TEST(Hostile, MalformedCertificates) {
  const Pems &p = pems();
  Text good(oauth_sign_rsa_sha1("message", p.key.c_str()));
  ASSERT_EQ(strlen(good.get()), 172u);
  std::vector<Damaged> cases = damaged(p.cert, "CERTIFICATE");
  for (const Damaged &c : damaged(p.pub, "PUBLIC KEY"))
    cases.push_back({"public key, " + c.name, c.text, c.unreadable});
  cases.push_back({"a private key in place of a certificate", p.key, true});
  cases.push_back({"a traditional private key in place of a certificate", p.traditional_key, true});
  cases.push_back({"an encrypted key in place of a certificate", p.encrypted_key, true});
  for (const Damaged &c : cases) {
    SCOPED_TRACE(c.name);
    int r = oauth_verify_rsa_sha1("message", c.text.c_str(), good.get());
    if (c.unreadable) {
      EXPECT_EQ(r, -2);
    } else {
      EXPECT_TRUE(r == 1 || r == 0 || r == -1 || r == -2) << r;
    }
  }
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(), good.get()), 1);
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.pub.c_str(), good.get()), 1);
}

TEST(Hostile, TenMebibyteSignatureText) {
  const Pems &p = pems();
  const size_t big = scaled(size_t{10} << 20, size_t{512} << 10);
  Text good(oauth_sign_rsa_sha1("message", p.key.c_str()));
  const std::string shapes[] = {
      std::string(big, 'A'),
      std::string(big, '='),
      std::string(big, '!'),
      [&] {
        std::string s;
        while (s.size() < big) s += good.get();
        return s;
      }(),
  };
  for (const std::string &sig : shapes) {
    int r = oauth_verify_rsa_sha1("message", p.cert.c_str(), sig.c_str());
    EXPECT_TRUE(r == 0 || r == -1) << r;
  }
  // Line breaks are skipped: the good signature still verifies.
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(),
                                  (std::string(big, '\n') + good.get()).c_str()),
            1);
  EXPECT_EQ(oauth_verify_rsa_sha1("message", p.cert.c_str(),
                                  (std::string(good.get()) + std::string(big, '\n')).c_str()),
            1);
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kelvorin-hostile-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (!path.empty() && system(cmd.c_str()) != 0) {
    }
  }
};

// Files that cannot be read as a body: a directory, a file without read
// permission (readable all the same when the tests run as root) and a file
// whose every read fails (/proc/self/mem at offset 0).
std::vector<std::string> unreadable_paths(const TempDir &dir) {
  std::string locked = dir.path + "/locked";
  FILE *f = fopen(locked.c_str(), "w");
  if (f) {
    fputs("secret", f);
    fclose(f);
  }
  chmod(locked.c_str(), 0);
  return {dir.path, locked, "/proc/self/mem"};
}

TEST(Hostile, BodyHashOfDirectoryOrUnreadableFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  Text secret(oauth_body_hash_data(6, "secret"));
  for (const std::string &path : unreadable_paths(dir)) {
    SCOPED_TRACE(path);
    Text h(oauth_body_hash_file(path.c_str()));
    // Refused, or (the locked file, when the tests run as root) the hash of
    // the whole file; never the hash of a body cut short by a read error.
    if (h != nullptr) {
      EXPECT_STREQ(h.get(), secret.get());
    }
  }
  // A directory opens for reading, but every read fails.
  EXPECT_EQ(Text(oauth_body_hash_file(dir.path.c_str())), nullptr);
  EXPECT_EQ(Text(oauth_body_hash_file("/proc/self/mem")), nullptr);
}

TEST(Hostile, PostFileOfDirectoryOrUnreadableFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "ok"));
  // A bound, so that a transfer that waits for body bytes that never come
  // fails the case instead of the run.
  setenv("CURLOPT_TIMEOUT", "60", 1);
  for (const std::string &path : unreadable_paths(dir)) {
    for (size_t size : {size_t{0}, size_t{10}}) {
      SCOPED_TRACE(path + " size " + std::to_string(size));
      Text reply(
          oauth_curl_post_file(faulty_server_url(server).c_str(), path.c_str(), size, nullptr));
      if (reply != nullptr) {
        EXPECT_STREQ(reply.get(), "ok");
      }
    }
  }
  unsetenv("CURLOPT_TIMEOUT");
  faulty_server_stop(&server);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Shell transport
// ---------------------------------------------------------------------------

// Values built to break out of their quoting, in templates that put the
// marker in every quoting context, short and past the kernel's limit of one
// argument (128 KiB): nothing in a value may run; a short command comes back
// as a text, one too long to start as null.
TEST(Hostile, ShellValuesNeverRun) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string marker = dir.path + "/ran";
  const std::string payloads[] = {
      "';touch " + marker + ";'",   "\";touch " + marker + ";\"",
      "$(touch " + marker + ")",    "`touch " + marker + "`",
      "x\ntouch " + marker + "\n",  "'\\''$(touch " + marker + ")'\\''",
      "\\';touch " + marker + ";#",
  };
  const char *templates[] = {"echo '%u'", "echo \"%u\"", "echo %u", "echo x%uy"};
  // Under valgrind the long value stays below the limit: valgrind cannot
  // survive an exec that the kernel refuses, and says so for the child.
  const size_t long_size = scaled(size_t{1} << 20, size_t{100} << 10);
  for (const char *t : templates) {
    setenv("OAUTH_HTTP_GET_CMD", t, 1);
    for (const std::string &p : payloads) {
      for (size_t pad : {size_t{0}, long_size}) {
        SCOPED_TRACE(std::string(t) + " <- " + escape(p) + " padded by " + std::to_string(pad));
        std::string value = std::string(pad, 'a') + p;
        Text out(oauth_exec_get(value.c_str(), nullptr));
        // A command past the argument limit cannot start: null.
        if (pad == 0) {
          ASSERT_NE(out, nullptr);
        }
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a value ran as a command";
        unlink(marker.c_str());
      }
    }
  }
  unsetenv("OAUTH_HTTP_GET_CMD");
}

}  // namespace

namespace {

std::string private_pem(EVP_PKEY *key) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bio_text(b);
  BIO_free(b);
  return out;
}

std::string public_pem(EVP_PKEY *key) {
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  std::string out = bio_text(b);
  BIO_free(b);
  return out;
}

// Keys that are not RSA keys reach the digest-based calls unchecked: each
// gives a signature of its own kind, or one of the failure texts, and the
// verifier one of its four results.
TEST(Hostile, KeysThatAreNotRsa) {
  struct Kind {
    const char *name;
    EVP_PKEY *key;
  };
  Kind kinds[] = {
      {"EC P-256", EVP_EC_gen("P-256")},
      {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
      {"X25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")},
  };
  const Pems &rsa = pems();
  Text rsa_sig(oauth_sign_rsa_sha1("message", rsa.key.c_str()));
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.key, nullptr);
    std::string priv = private_pem(k.key), pub = public_pem(k.key);
    Text sig(oauth_sign_rsa_sha1("message", priv.c_str()));
    ASSERT_NE(sig, nullptr);
    bool failed = strncmp(sig.get(), "kelvorin/OpenSSL: ", 18) == 0;
    if (!failed) {
      for (const char *p = sig.get(); *p; ++p) EXPECT_TRUE(oauth_b64_is_base64(*p)) << sig.get();
      // A signature of the key's own kind verifies against its public key.
      EXPECT_EQ(oauth_verify_rsa_sha1("message", pub.c_str(), sig.get()), 1);
      EXPECT_NE(oauth_verify_rsa_sha1("massage", pub.c_str(), sig.get()), 1);
    }
    int r = oauth_verify_rsa_sha1("message", pub.c_str(), rsa_sig.get());
    EXPECT_TRUE(r == 0 || r == -1) << r;
    EXPECT_EQ(oauth_verify_rsa_sha1("message", priv.c_str(), rsa_sig.get()), -2);
    Text url(oauth_sign_url2("http://host/p?a=1", nullptr, METHOD_RSA_SHA1, nullptr, kKey,
                             priv.c_str(), nullptr, nullptr));
    ASSERT_NE(url, nullptr);
    EXPECT_NE(strstr(url.get(), "&oauth_signature="), nullptr);
    EVP_PKEY_free(k.key);
  }
}

}  // namespace
