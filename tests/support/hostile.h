// SPDX-License-Identifier: MIT
// Helpers of the hostile-input suites (SplitHostile, SignHostile,
// BodyHashHostile, HttpHostile, ShellHostile): every case must come back
// with a sound result, without a crash, a hang or a quadratic blow-up (each
// table runs under ctest's timeout, in the plain, sanitizer and valgrind
// runs; the growth of the cost with the input is measured separately by
// tests/scaling/scaling.cpp). Test code only.
#ifndef KELVORIN_TESTS_HOSTILE_H
#define KELVORIN_TESTS_HOSTILE_H

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"
#include "common.h"

namespace hostile {

inline std::vector<std::string> split(const char *text, short flags) {
  char **params = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  int n = oauth_split_post_paramters(text, &params, flags);
#pragma GCC diagnostic pop
  std::vector<std::string> out(params, params + n);
  oauth_free_array(&n, &params);
  return out;
}

inline std::string escape(const std::string &s) {
  test_support::Text e(oauth_url_escape(s.c_str()));
  return e.get();
}

inline bool ends_with_hmac_signature(const char *signed_text) {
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

constexpr char kKey[] = "consumer key";
constexpr char kSecret[] = "consumer secret";

// Files in dir that cannot be read as a body: the directory itself, a file
// without read permission (readable all the same when the tests run as root)
// and a file whose every read fails (/proc/self/mem at offset 0).
inline std::vector<std::string> unreadable_paths(const std::string &dir) {
  std::string locked = dir + "/locked";
  FILE *f = fopen(locked.c_str(), "w");
  if (f) {
    fputs("secret", f);
    fclose(f);
  }
  chmod(locked.c_str(), 0);
  return {dir, locked, "/proc/self/mem"};
}

}  // namespace hostile

#endif
