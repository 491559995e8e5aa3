// SPDX-License-Identifier: MIT
// The request parser of `kelvorin verify --raw` (tools/cli_raw_request.cpp)
// on any bytes: it never crashes or leaks; what it accepts has a method of
// token characters, an http or https URL without spaces or control bytes
// and a body no longer than the input; and the request written out again
// (absolute-form target, the Authorization and Content-Type headers,
// Content-Length) is taken apart into exactly the same parts.
//
// Input: byte 0 picks the scheme (bit 0: https), the rest is the request.
#include <fcntl.h>
#include <unistd.h>

#include "cli.h"
#include "fuzz_common.h"

namespace {

// The parser reports why it refuses on standard error; a fuzzer run has
// no use for millions of those lines.
int parse_quietly(const std::string &text, const char *scheme, cli::RawRequest *r) {
  static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = dup(2);
  dup2(null_fd, 2);
  int status = cli::parse_raw_request(text.data(), text.size(), scheme, r);
  dup2(saved, 2);
  close(saved);
  return status;
}

std::string written_out(const cli::RawRequest &r) {
  std::string out = std::string(r.method) + " " + r.url + " HTTP/1.1\r\nHost: ignored\r\n";
  if (r.authorization != nullptr) {
    out += std::string("Authorization: ") + r.authorization + "\r\n";
    if (r.repeated_authorization) out += std::string("Authorization: x\r\n");
  }
  if (r.content_type != nullptr) out += std::string("Content-Type: ") + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body_len) + "\r\n\r\n";
  if (r.body_len > 0) out.append(r.body, r.body_len);
  return out;
}

bool same(const char *a, const char *b) {
  return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  const char *scheme = (data[0] & 1) != 0 ? "https" : "http";
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  cli::RawRequest r;
  memset(&r, 0, sizeof r);
  if (parse_quietly(input, scheme, &r) != cli::kExitOk) {
    FUZZ_CHECK(r.method == nullptr && r.url == nullptr && r.body == nullptr);
    return 0;
  }
  FUZZ_CHECK(r.method != nullptr && r.method[0] != '\0' && r.url != nullptr);
  for (const char *p = r.method; *p != '\0'; ++p) FUZZ_CHECK(*p > 0x20 && *p < 0x7f);
  FUZZ_CHECK(strncasecmp(r.url, "http://", 7) == 0 || strncasecmp(r.url, "https://", 8) == 0);
  for (const char *p = r.url; *p != '\0'; ++p)
    FUZZ_CHECK(static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f);
  FUZZ_CHECK(r.body_len <= input.size());
  FUZZ_CHECK((r.body == nullptr) == (r.body_len == 0) || r.body != nullptr);

  cli::RawRequest again;
  memset(&again, 0, sizeof again);
  FUZZ_CHECK(parse_quietly(written_out(r), "http", &again) == cli::kExitOk);
  FUZZ_CHECK(same(r.method, again.method) && same(r.url, again.url));
  FUZZ_CHECK(same(r.authorization, again.authorization));
  FUZZ_CHECK(r.repeated_authorization == again.repeated_authorization);
  FUZZ_CHECK(same(r.content_type, again.content_type));
  FUZZ_CHECK(r.body_len == again.body_len);
  FUZZ_CHECK(r.body_len == 0 || memcmp(r.body, again.body, r.body_len) == 0);
  cli::release_raw_request(&again);
  cli::release_raw_request(&r);
  return 0;
}
