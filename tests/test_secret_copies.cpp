// SPDX-License-Identifier: MIT
// No copy of a secret stays behind in freed memory: a PLAINTEXT signature
// is the secrets themselves, so every signing function in GET and POST
// mode, and the front functions' own buffers, must wipe what held one. The
// caller wipes and frees what it owns; then every writable private mapping
// of the process (the heap and the allocator's mappings; not the stack,
// not files) is read through /proc/self/mem, which no sanitizer sees as a
// read of freed memory, and must not hold the secret.
//
// libcurl's own copies of a URL or body it sent are out of the library's
// reach: these tests stop before libcurl sees a request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"

namespace {

// The secret, built at run time in a block the test owns. The part that is
// searched for starts past the 16 bytes the allocator writes into a freed
// block, and holds no byte that percent-encoding changes.
constexpr char kPrefix[] = "ZZZZZZZZZZZZZZZZZZZZZZZZ";
constexpr char kMarker[] = "q7Kx-secret-left-behind-9Wv";

char *new_secret() {
  const size_t length = std::strlen(kPrefix) + std::strlen(kMarker);
  char *secret = static_cast<char *>(std::malloc(length + 1));
  std::strcpy(secret, kPrefix);
  std::strcat(secret, kMarker);
  return secret;
}

void wipe_and_free(char *text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
}

// Where the marker lies in the writable private mappings of the process,
// as "address (mapping)" lines; empty when nowhere. Mappings larger than
// 1 GiB are a sanitizer's shadow or reserve, never a heap.
std::vector<std::string> copies_in_memory(const char *marker = kMarker) {
  std::vector<std::string> found;
  FILE *maps = std::fopen("/proc/self/maps", "r");
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (maps == nullptr || mem < 0) {
    if (maps != nullptr) std::fclose(maps);
    if (mem >= 0) close(mem);
    ADD_FAILURE() << "cannot read /proc/self/maps or /proc/self/mem";
    return found;
  }
  const size_t marker_length = std::strlen(marker);
  std::vector<char> chunk(1 << 20);
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = "", device[16] = "", path[256] = "";
    const int fields = std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %255s", &start, &end, perms,
                                   &offset, device, &inode, path);
    if (fields < 6 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || inode != 0) continue;
    if (std::strncmp(path, "[stack", 6) == 0 || std::strcmp(path, "[vvar]") == 0) continue;
    if (end - start > (1ul << 30)) continue;
    // Chunks overlap by one byte less than the marker: no copy is split
    // unseen, none is counted twice.
    for (unsigned long at = start; at < end;) {
      const size_t want = std::min<unsigned long>(chunk.size(), end - at);
      const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const char *begin = chunk.data();
      for (const char *p = begin; p + marker_length <= begin + got; ++p) {
        p = static_cast<const char *>(std::memchr(p, marker[0], begin + got - p));
        if (p == nullptr || p + marker_length > begin + got) break;
        const unsigned long address = at + static_cast<unsigned long>(p - begin);
        // The chunk this scan reads into holds what it read.
        const bool in_chunk = address >= reinterpret_cast<unsigned long>(begin) &&
                              address < reinterpret_cast<unsigned long>(begin) + chunk.size();
        if (!in_chunk && std::memcmp(p, marker, marker_length) == 0) {
          char where[64];
          std::snprintf(where, sizeof where, "%#lx", address);
          found.push_back(std::string(where) + " (" + (path[0] ? path : "anonymous") + ")");
        }
      }
      if (static_cast<size_t>(got) < want || at + static_cast<unsigned long>(got) >= end) break;
      at += static_cast<unsigned long>(got) - (marker_length - 1);
    }
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  std::fclose(maps);
  close(mem);
  return found;
}

std::string listed(const std::vector<std::string> &copies) {
  std::string text;
  for (const std::string &c : copies) text += "\n  " + c;
  return text;
}

// The scan itself finds a copy freed without a wipe (of a marker of its
// own: a sanitizer keeps freed blocks aside, and the other tests of this
// process must not find it).
TEST(SecretCopies, TheScanFindsAnUnwipedCopy) {
  static constexpr char kOwnMarker[] = "scan-self-test-7Hq2-marker";
  char *copy = static_cast<char *>(std::malloc(64));
  std::strcpy(copy, kPrefix);
  std::strcat(copy, kOwnMarker);
  // Kept from being dropped as a dead store before the free.
  volatile char keep = copy[std::strlen(kPrefix)];
  (void)keep;
  std::free(copy);
  const std::vector<std::string> copies = copies_in_memory(kOwnMarker);
  EXPECT_EQ(copies.size(), 1u) << listed(copies);
}

// Each way of signing with PLAINTEXT, with the consumer secret or the token
// secret holding the marker.
TEST(SecretCopies, PlaintextSigningLeavesNoCopy) {
  struct Case {
    const char *label;
    // Signs with the secret and hands back every text the caller then owns.
    std::vector<char *> (*sign)(const char *consumer_secret, const char *token_secret);
  };
  const Case cases[] = {
      {"oauth_sign_url2, GET",
       [](const char *cs, const char *ts) -> std::vector<char *> {
         return {oauth_sign_url2("https://e.example/r?a=1&b=%20", nullptr, METHOD_PLAINTEXT,
                                 nullptr, "ck", cs, "tk", ts)};
       }},
      {"oauth_sign_url2, POST",
       [](const char *cs, const char *ts) -> std::vector<char *> {
         char *body = nullptr;
         char *url = oauth_sign_url2("https://e.example/r?a=1&b=%20", &body, METHOD_PLAINTEXT,
                                     nullptr, "ck", cs, "tk", ts);
         return {url, body};
       }},
      {"oauth_sign_url2, PUT with a long query",
       [](const char *cs, const char *ts) -> std::vector<char *> {
         std::string url = "https://e.example/r?";
         for (int i = 0; i < 2000; ++i) url += "p" + std::to_string(i) + "=v&";
         char *body = nullptr;
         char *base = oauth_sign_url2(url.c_str(), &body, METHOD_PLAINTEXT, "PUT", "ck", cs,
                                      "tk", ts);
         return {base, body};
       }},
      {"oauth_sign_array2, GET and POST",
       [](const char *cs, const char *ts) -> std::vector<char *> {
         std::vector<char *> owned;
         for (bool post : {false, true}) {
           char **params = nullptr;
           int count = oauth_split_url_parameters("https://e.example/r?a=1", &params);
           char *body = nullptr;
           owned.push_back(oauth_sign_array2(&count, &params, post ? &body : nullptr,
                                             METHOD_PLAINTEXT, nullptr, "ck", cs, "tk", ts));
           owned.push_back(body);
           for (int i = 0; i < count; ++i) owned.push_back(params[i]);
           std::free(params);
         }
         return owned;
       }},
      {"oauth_sign_header, JSON and form bodies",
       [](const char *cs, const char *ts) -> std::vector<char *> {
         return {oauth_sign_header("PUT", "https://e.example/r", "application/json", "{}", 2,
                                   METHOD_PLAINTEXT, nullptr, "ck", cs, "tk", ts),
                 oauth_sign_header("POST", "https://e.example/r",
                                   "application/x-www-form-urlencoded", "a=1", 3,
                                   METHOD_PLAINTEXT, "realm", "ck", cs, "tk", ts)};
       }},
  };
  for (const Case &c : cases) {
    for (bool in_token_secret : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (in_token_secret ? ", token secret" : ", consumer"));
      char *secret = new_secret();
      std::vector<char *> owned =
          in_token_secret ? c.sign("cs", secret) : c.sign(secret, "ts");
      bool signed_with_it = false;
      for (char *text : owned) signed_with_it |= text && std::strstr(text, kMarker) != nullptr;
      EXPECT_TRUE(signed_with_it) << "the signature does not hold the secret";
      for (char *text : owned) wipe_and_free(text);
      wipe_and_free(secret);
      const std::vector<std::string> copies = copies_in_memory();
      EXPECT_TRUE(copies.empty()) << "copies of the secret:" << listed(copies);
    }
  }
}

// The libcurl front joins URL and query (a PLAINTEXT signature in the
// query is the secrets) and must wipe the joined text. A header line with
// a line break is refused before libcurl gets the request, so nothing of
// libcurl's own holds a copy.
TEST(SecretCopies, TheJoinedUrlOfTheFrontIsWiped) {
  char *secret = new_secret();
  const std::string query_prefix = "a=1&oauth_signature=";
  char *query = static_cast<char *>(std::malloc(query_prefix.size() + std::strlen(secret) + 1));
  std::strcpy(query, query_prefix.c_str());
  std::strcat(query, secret);
  wipe_and_free(secret);
  EXPECT_EQ(oauth_http_get2("http://127.0.0.1:9/r", query, "X-Refused: a\r\nb: c"), nullptr);
  wipe_and_free(query);
  const std::vector<std::string> copies = copies_in_memory();
  EXPECT_TRUE(copies.empty()) << "copies of the secret:" << listed(copies);
}

}  // namespace
