// SPDX-License-Identifier: MIT
// Helpers shared by the signing tests: a private temporary directory, files,
// running the openssl tool and the oauthlib oracle, and keys made at test
// time. Test code only.
#ifndef KELVORIN_TESTS_SIGNING_SUPPORT_H
#define KELVORIN_TESTS_SIGNING_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "children.h"
#include "common.h"

namespace signing_test {

using test_support::take;

// A directory of its own for each test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvorin-signing-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      children::run_shell("rm -rf '" + path_ + "'");
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs a shell command with standard output to a file; returns its status
// (-1 when it could not be run or did not exit normally).
inline int run(const std::string &command) { return children::run_shell(command); }

// Paths in tests are made by mkdtemp and plain names; quoting them keeps
// a TMPDIR with blanks working.
inline std::string q(const std::string &word) { return "'" + word + "'"; }

inline std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string unhex(const std::string &text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An RSA key pair made by the openssl tool: the PEM private key, a
// self-signed certificate and the bare public key, as texts and files.
struct RsaKey {
  std::string private_pem, certificate_pem, public_pem;
  std::string private_path, certificate_path, public_path;
};

inline bool make_rsa_key(const TempDir &dir, const std::string &name, int bits, RsaKey *key) {
  key->private_path = dir.file(name + ".key");
  key->certificate_path = dir.file(name + ".crt");
  key->public_path = dir.file(name + ".pub");
  const std::string quiet = " 2>/dev/null";
  if (run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
          " -out " + q(key->private_path) + quiet) != 0 ||
      run("openssl req -new -x509 -key " + q(key->private_path) +
          " -subj /CN=kelvorin-test -days 2 -out " + q(key->certificate_path) + quiet) != 0 ||
      run("openssl pkey -in " + q(key->private_path) + " -pubout -out " + q(key->public_path) +
          quiet) != 0)
    return false;
  key->private_pem = read_file(key->private_path);
  key->certificate_pem = read_file(key->certificate_path);
  key->public_pem = read_file(key->public_path);
  return true;
}

// The openssl tool's verdict on a Base64 RSA signature of message, PKCS #1
// v1.5 over the named digest.
inline bool openssl_verifies(const TempDir &dir, const std::string &public_path,
                             const std::string &message, const std::string &signature_b64,
                             const std::string &digest = "sha1") {
  const std::string msg = dir.file("verify.msg"), b64 = dir.file("verify.b64"),
                    sig = dir.file("verify.sig");
  write_file(msg, message);
  write_file(b64, signature_b64 + "\n");
  if (run("openssl base64 -d -A -in " + q(b64) + " -out " + q(sig)) != 0) return false;
  return run("openssl dgst -" + digest + " -verify " + q(public_path) + " -signature " + q(sig) +
             " " + q(msg) + " >/dev/null 2>&1") == 0;
}

// The openssl tool's own RSA signature of message over the named digest, in
// Base64.
inline std::string openssl_sign(const TempDir &dir, const std::string &private_path,
                                const std::string &message, const std::string &digest = "sha1") {
  const std::string msg = dir.file("sign.msg"), sig = dir.file("sign.sig"),
                    b64 = dir.file("sign.b64");
  write_file(msg, message);
  if (run("openssl dgst -" + digest + " -sign " + q(private_path) + " -out " + q(sig) + " " +
          q(msg)) != 0 ||
      run("openssl base64 -A -in " + q(sig) + " -out " + q(b64)) != 0)
    return "";
  std::string text = read_file(b64);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline std::string source_path(const std::string &relative) {
  return std::string(KELVORIN_SOURCE_DIR) + "/" + relative;
}

}  // namespace signing_test

#endif
