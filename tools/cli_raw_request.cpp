// SPDX-License-Identifier: MIT
//
// `kelvorin verify --raw`: one HTTP/1.1 request as it came over the wire
// (RFC 9112), read from standard input and taken apart into what the
// verifier needs.
//
//   parse_request_line()  method, request target, version (RFC 9112, 3)
//   parse_header_lines()  the fields the verifier reads; framing fields
//   read_body()           Content-Length or chunked (RFC 9112, 6 and 7.1)
//   parse_raw_request()   the main path: all three, then the URL
//   read_raw_request()    standard input, parsed (fuzz/fuzz_raw_request.cpp
//                         holds the parser to a round trip)
//
// The request may carry a PLAINTEXT signature, which is the secret itself:
// every copy lives in a wiped text.
#include "cli.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cli {
namespace {

// What a request may hold before we stop reading: 16 MiB, far above any
// request a verifier meets, low enough not to eat the machine.
constexpr size_t kRawLimit = 16u << 20;

bool is_tchar(unsigned char c) {
  // RFC 9110, 5.6.2: token characters.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);  // strchr finds the NUL
}

// One line of the head, without its CRLF (or a bare LF, which RFC 9112, 2.2
// lets a recipient accept).
bool next_line(const char *text, size_t length, size_t *at, std::string_view *line) {
  const void *lf = std::memchr(text + *at, '\n', length - *at);
  if (lf == nullptr) return false;
  size_t end = static_cast<size_t>(static_cast<const char *>(lf) - text);
  size_t stop = end > *at && text[end - 1] == '\r' ? end - 1 : end;
  *line = std::string_view(text + *at, stop - *at);
  *at = end + 1;
  return true;
}

char *copy_view(std::string_view v) {
  TextBuilder t = {nullptr, 0, 0};
  text_append(&t, v.data(), v.size());
  return t.text;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool has_control(std::string_view v) {
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// RFC 9112, 3: method SP request-target SP HTTP-version.
int parse_request_line(std::string_view line, RawRequest *r, std::string_view *target) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return fail(kExitUsage, "--raw: the first line is not 'METHOD TARGET HTTP/1.1'");
  std::string_view method = line.substr(0, sp1);
  *target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty()) return fail(kExitUsage, "--raw: empty method");
  for (char c : method)
    if (!is_tchar(static_cast<unsigned char>(c))) return fail(kExitUsage, "--raw: invalid method");
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return fail(kExitUsage, "--raw: not an HTTP/1.1 or HTTP/1.0 request");
  if (target->empty() || has_control(*target) || target->find('\t') != std::string_view::npos)
    return fail(kExitUsage, "--raw: invalid request target");
  r->method = copy_view(method);
  return kExitOk;
}

// Keeps the one value of a field that must not repeat.
int keep_single(const char *name, std::string_view value, char **slot, bool *repeated) {
  if (*slot != nullptr) {
    if (repeated != nullptr) {
      *repeated = true;
      return kExitOk;
    }
    return fail(kExitUsage, "--raw: more than one %s header", name);
  }
  *slot = copy_view(value);
  return kExitOk;
}

struct Framing {
  char *content_length;
  char *transfer_encoding;
};

int parse_header_lines(const char *text, size_t length, size_t *at, RawRequest *r,
                       char **host, Framing *framing) {
  std::string_view line;
  for (;;) {
    if (!next_line(text, length, at, &line))
      return fail(kExitUsage, "--raw: the headers do not end with an empty line");
    if (line.empty()) return kExitOk;
    // RFC 9112, 5.2: obsolete line folding is refused.
    if (line.front() == ' ' || line.front() == '\t')
      return fail(kExitUsage, "--raw: folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(kExitUsage, "--raw: a header line without 'Name:'");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_tchar(static_cast<unsigned char>(c)))
        return fail(kExitUsage, "--raw: invalid header name");
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (has_control(value)) return fail(kExitUsage, "--raw: control character in a header");
    auto is = [&](const char *want) {
      return name.size() == std::strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
    };
    int status = kExitOk;
    // Two Authorization headers are a malformed request, which the verdict
    // reports as a server's would; the framing fields must be unique.
    if (is("Authorization"))
      status = keep_single("Authorization", value, &r->authorization,
                           &r->repeated_authorization);
    else if (is("Content-Type")) status = keep_single("Content-Type", value, &r->content_type, nullptr);
    else if (is("Host")) status = keep_single("Host", value, host, nullptr);
    else if (is("Content-Length"))
      status = keep_single("Content-Length", value, &framing->content_length, nullptr);
    else if (is("Transfer-Encoding"))
      status = keep_single("Transfer-Encoding", value, &framing->transfer_encoding, nullptr);
    if (status != kExitOk) return status;
  }
}

bool parse_size(const char *text, int base, size_t *out) {
  if (text == nullptr || *text == '\0') return false;
  size_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (base == 16 && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (base == 16 && *p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return false;
    if (v > (kRawLimit - static_cast<size_t>(d)) / static_cast<size_t>(base)) return false;
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  *out = v;
  return true;
}

// RFC 9112, 7.1: chunk-size [; extensions] CRLF data CRLF ..., 0, trailers.
int read_chunked(const char *text, size_t length, size_t *at, TextBuilder *body) {
  text_append(body, "", 0);
  for (;;) {
    std::string_view line;
    if (!next_line(text, length, at, &line)) return fail(kExitUsage, "--raw: cut chunked body");
    std::string_view size_text = trim_ows(line.substr(0, line.find(';')));
    char digits[24];
    size_t size = 0;
    if (size_text.empty() || size_text.size() >= sizeof digits)
      return fail(kExitUsage, "--raw: invalid chunk size");
    std::memcpy(digits, size_text.data(), size_text.size());
    digits[size_text.size()] = '\0';
    if (!parse_size(digits, 16, &size)) return fail(kExitUsage, "--raw: invalid chunk size");
    if (size == 0) break;
    if (length - *at < size) return fail(kExitUsage, "--raw: cut chunked body");
    text_append(body, text + *at, size);
    *at += size;
    if (!next_line(text, length, at, &line) || !line.empty())
      return fail(kExitUsage, "--raw: a chunk does not end with a line break");
  }
  // Trailer fields, up to the empty line; none of them is read.
  for (;;) {
    std::string_view line;
    if (!next_line(text, length, at, &line)) return fail(kExitUsage, "--raw: cut chunked body");
    if (line.empty()) return kExitOk;
  }
}

int read_body(const char *text, size_t length, size_t *at, const Framing &f, RawRequest *r) {
  TextBuilder body = {nullptr, 0, 0};
  int status = kExitOk;
  if (f.transfer_encoding != nullptr) {
    // RFC 9112, 6.1: chunked must come last; and with Content-Length too the
    // request is a smuggling attempt.
    if (f.content_length != nullptr)
      status = fail(kExitUsage, "--raw: both Transfer-Encoding and Content-Length");
    else if (strcasecmp(f.transfer_encoding, "chunked") != 0)
      status = fail(kExitUsage, "--raw: unsupported Transfer-Encoding '%s'", f.transfer_encoding);
    else status = read_chunked(text, length, at, &body);
  } else if (f.content_length != nullptr) {
    size_t n = 0;
    if (!parse_size(f.content_length, 10, &n))
      status = fail(kExitUsage, "--raw: invalid Content-Length");
    else if (length - *at < n)
      status = fail(kExitUsage, "--raw: the body is shorter than its Content-Length (%zu of %zu)",
                    length - *at, n);
    else {
      text_append(&body, text + *at, n);
      *at += n;
    }
  }
  // RFC 9112, 6.3: without either, the request has no body.
  // Anything left must be line breaks (an editor's last newline); more is
  // a second request or a body without framing, and guessing would check
  // something other than what the server saw.
  for (size_t i = *at; status == kExitOk && i < length; ++i)
    if (text[i] != '\r' && text[i] != '\n')
      status = fail(kExitUsage,
                    "--raw: %zu bytes after the request (a body needs Content-Length)",
                    length - *at);
  if (status != kExitOk) {
    text_release(&body);
    return status;
  }
  r->body = body.text;
  r->body_len = body.length;
  return kExitOk;
}

// The host of an absolute URL or a Host header: no userinfo, path, query,
// space or control character (RFC 9110, 7.2).
bool is_plain_authority(const char *host) {
  if (host == nullptr || *host == '\0') return false;
  for (const char *p = host; *p != '\0'; ++p)
    if (*p == '/' || *p == '?' || *p == '#' || *p == '@' || *p == ' ' || *p == '\\' ||
        static_cast<unsigned char>(*p) < 0x21 || *p == 0x7f)
      return false;
  return true;
}

// An http or https URL with a plain authority (absolute-form, RFC 9112,
// 3.2.2).
bool is_http_url(std::string_view t) {
  size_t skip = 0;
  if (t.size() > 7 && strncasecmp(t.data(), "http://", 7) == 0) skip = 7;
  else if (t.size() > 8 && strncasecmp(t.data(), "https://", 8) == 0) skip = 8;
  if (skip == 0) return false;
  size_t end = t.find_first_of("/?#", skip);
  std::string authority(t.substr(skip, end == std::string_view::npos ? t.npos : end - skip));
  return is_plain_authority(authority.c_str());
}

int build_url(const char *scheme, std::string_view target, const char *host, RawRequest *r) {
  TextBuilder url = {nullptr, 0, 0};
  if (target.front() == '/') {
    // origin-form: the URL is the scheme, the Host header and the target
    // (RFC 9112, 3.3).
    if (host == nullptr) return fail(kExitUsage, "--raw: no Host header");
    if (!is_plain_authority(host)) return fail(kExitUsage, "--raw: invalid Host header");
    text_append_cstr(&url, scheme);
    text_append_cstr(&url, "://");
    text_append_cstr(&url, host);
    text_append(&url, target.data(), target.size());
  } else {
    // absolute-form: the target names the URL, and a Host header is
    // ignored (RFC 9112, 3.2.2).
    if (!is_http_url(target))
      return fail(kExitUsage, "--raw: the request target is neither a path nor an http(s) URL");
    text_append(&url, target.data(), target.size());
  }
  r->url = url.text;
  return kExitOk;
}

}  // namespace

int parse_raw_request(const char *text, size_t length, const char *scheme, RawRequest *r) {
  if (length > kRawLimit)
    return fail(kExitUsage, "--raw: the request is larger than %zu MiB", kRawLimit >> 20);
  size_t at = 0;
  std::string_view line;
  // RFC 9112, 2.2: empty lines before the request line are skipped.
  do {
    if (text == nullptr || !next_line(text, length, &at, &line))
      return fail(kExitUsage, "--raw: no request on standard input");
  } while (line.empty());
  std::string_view target;
  char *host = nullptr;
  Framing framing = {nullptr, nullptr};
  int status = parse_request_line(line, r, &target);
  if (status == kExitOk) status = parse_header_lines(text, length, &at, r, &host, &framing);
  if (status == kExitOk) status = read_body(text, length, &at, framing, r);
  if (status == kExitOk) status = build_url(scheme, target, host, r);
  std::free(host);
  std::free(framing.content_length);
  std::free(framing.transfer_encoding);
  if (status != kExitOk) release_raw_request(r);
  return status;
}

int read_raw_request(const char *scheme, RawRequest *r) {
  TextBuilder input = {nullptr, 0, 0};
  if (!read_file("-", &input)) {
    int err = errno;
    text_release(&input);
    return fail(kExitUsage, "--raw: cannot read standard input: %s", std::strerror(err));
  }
  int status = parse_raw_request(input.text, input.length, scheme, r);
  text_release(&input);
  return status;
}

void release_raw_request(RawRequest *r) {
  std::free(r->method);
  wipe_and_free(r->url);  // a query may carry a PLAINTEXT signature
  wipe_and_free(r->authorization);
  std::free(r->content_type);
  if (r->body != nullptr) {
    TextBuilder body = {r->body, r->body_len, r->body_len + 1};
    text_release(&body);
  }
  std::memset(r, 0, sizeof *r);
}

}  // namespace cli
