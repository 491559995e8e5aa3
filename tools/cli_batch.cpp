// SPDX-License-Identifier: MIT
//
// kelvorin batch [FILE|-]: many signed requests at once, as JSON lines.
//
// Map: reading the requests (one JSON object per line, checked whole
// before anything is sent); the options of the batch; writing the replies
// (one JSON object per request, in the order of the input, a body that is
// not UTF-8 in Base64); run_batch(), the main path, at the end: read,
// check, oauth_send_many(), write, exit status.
//
// Input lines:
//   {"method": "PUT", "url": "https://...", "headers": ["Name: value"],
//    "content_type": "application/json", "body": "..."}
// with "body_file": "PATH" instead of "body" for a body read from a file;
// only "url" is required. Blank lines are skipped. Output lines:
//   {"index": 0, "status": 200, "headers": "HTTP/2 200\r\n...", "body": "..."}
// or "body_base64" for a body that is not valid UTF-8, and
//   {"index": 3, "error": "connection refused", "code": 7}
// for a request that got no reply (the code as oauth_send() returns it).
//
// JSON is read and written by nlohmann-json, without exceptions (this
// command is built without them): a line that does not parse is reported,
// a value of the wrong type too, and nothing is sent.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {
namespace {

using nlohmann::json;

constexpr int kMaxParallel = 1024;

// One request as read, with the texts its OAuthRequest points to.
struct BatchItem {
  std::string method;  // empty: GET, or POST with a body
  std::string url;
  std::vector<std::string> headers;
  std::vector<const char *> header_lines;  // into headers, then null
  std::string content_type;
  bool has_type = false;
  std::string body;
  bool has_body = false;
};

// ---------------------------------------------------------------------------
// Reading the requests
// ---------------------------------------------------------------------------

bool blank(const std::string &line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

// A text member: absent is fine (false, *out untouched); anything but a
// string is a usage error, reported.
int text_member(const json &object, const char *name, size_t line, std::string *out,
                bool *present) {
  auto member = object.find(name);
  *present = member != object.end() && !member->is_null();
  if (!*present) return kExitOk;
  if (!member->is_string())
    return fail(kExitUsage, "batch: line %zu: \"%s\" must be a string", line, name);
  *out = member->get<std::string>();
  if (out->find('\0') != std::string::npos)
    return fail(kExitUsage, "batch: line %zu: \"%s\" holds a NUL character", line, name);
  return kExitOk;
}

int parse_item(const std::string &text, size_t line, BatchItem *item) {
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded())
    return fail(kExitUsage, "batch: line %zu is not valid JSON", line);
  if (!object.is_object())
    return fail(kExitUsage, "batch: line %zu is not a JSON object", line);
  static const char *const kKnown[] = {"method", "url", "headers", "content_type", "body",
                                       "body_file"};
  for (auto member = object.begin(); member != object.end(); ++member) {
    bool known = false;
    for (const char *name : kKnown) known = known || member.key() == name;
    if (!known)
      return fail(kExitUsage, "batch: line %zu: unknown member \"%.60s\"", line,
                  member.key().c_str());
  }
  bool present = false;
  int status = text_member(object, "url", line, &item->url, &present);
  if (status != kExitOk) return status;
  if (!present) return fail(kExitUsage, "batch: line %zu: no \"url\"", line);
  if (!is_absolute_url(item->url.c_str()))
    return fail(kExitUsage, "batch: line %zu: the URL needs a scheme (https://...)", line);
  status = text_member(object, "method", line, &item->method, &present);
  if (status != kExitOk) return status;
  if (present && item->method.empty())
    return fail(kExitUsage, "batch: line %zu: empty \"method\"", line);
  status = text_member(object, "content_type", line, &item->content_type, &item->has_type);
  if (status != kExitOk) return status;
  status = text_member(object, "body", line, &item->body, &item->has_body);
  if (status != kExitOk) return status;
  std::string body_file;
  bool has_file = false;
  status = text_member(object, "body_file", line, &body_file, &has_file);
  if (status != kExitOk) return status;
  if (has_file && item->has_body)
    return fail(kExitUsage, "batch: line %zu: give \"body\" or \"body_file\", not both", line);
  if (has_file) {
    TextBuilder bytes{nullptr, 0, 0};
    if (!read_file(body_file.c_str(), &bytes)) {
      int err = errno;
      text_release(&bytes);
      return fail(kExitUsage, "batch: line %zu: cannot read body file '%s': %s", line,
                  body_file.c_str(), std::strerror(err));
    }
    item->body.assign(bytes.text != nullptr ? bytes.text : "", bytes.length);
    item->has_body = true;
    text_release(&bytes);
  }
  auto headers = object.find("headers");
  if (headers != object.end() && !headers->is_null()) {
    if (!headers->is_array())
      return fail(kExitUsage, "batch: line %zu: \"headers\" must be a list of strings", line);
    for (const json &h : *headers) {
      if (!h.is_string())
        return fail(kExitUsage, "batch: line %zu: \"headers\" must be a list of strings", line);
      std::string header = h.get<std::string>();
      if (header.find('\0') != std::string::npos || header.find(':') == std::string::npos)
        return fail(kExitUsage, "batch: line %zu: a header is not \"Name: value\"", line);
      item->headers.push_back(std::move(header));
    }
  }
  return kExitOk;
}

// Every request of the input, or a usage error reported (nothing is sent
// then: a batch goes out whole or not at all).
int read_items(const char *path, std::vector<BatchItem> *items) {
  TextBuilder input{nullptr, 0, 0};
  if (!read_file(path, &input)) {
    int err = errno;
    text_release(&input);
    return fail(kExitUsage, "batch: cannot read '%s': %s", path, std::strerror(err));
  }
  std::string all(input.text != nullptr ? input.text : "", input.length);
  text_release(&input);
  size_t line = 0;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string text = all.substr(at, end - at);
    at = end + 1;
    ++line;
    if (blank(text)) continue;
    BatchItem item;
    int status = parse_item(text, line, &item);
    if (status != kExitOk) return status;
    items->push_back(std::move(item));
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// The options of the batch
// ---------------------------------------------------------------------------

int parse_parallel(const Options *o, int *parallel) {
  *parallel = 16;
  if (!given(o, kOptionParallel)) return kExitOk;
  const char *text = o->value[kOptionParallel];
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 1 || value > kMaxParallel)
    return fail(kExitUsage, "--parallel takes a number from 1 to %d, not '%s'", kMaxParallel, text);
  *parallel = static_cast<int>(value);
  return kExitOk;
}

// Whole seconds above 0, as --max-time and --connect-timeout take them, in
// milliseconds; *ms stays 0 (the library's default) when not given.
int parse_seconds_ms(const Options *o, OptionId id, long *ms) {
  if (!given(o, id)) return kExitOk;
  const char *text = o->value[id];
  char *end = nullptr;
  errno = 0;
  long seconds = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || seconds < 1 || seconds > 86400L * 365)
    return fail(kExitUsage, "option '%s' needs a whole number of seconds above 0, not '%.40s'",
                option_name(id), text);
  *ms = seconds * 1000;
  return kExitOk;
}

// A count from 0 up to limit (--retry, --max-redirs).
int parse_count(const Options *o, OptionId id, int limit, int *out) {
  const char *text = o->value[id];
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > limit)
    return fail(kExitUsage, "option '%s' takes a number from 0 to %d, not '%.40s'",
                option_name(id), limit, text);
  *out = static_cast<int>(value);
  return kExitOk;
}

// The options every request of the batch is sent with, as oauth_send()
// takes them: what is not given stays 0, the environment's or the default.
int batch_options(const Options *o, OAuthRequestOptions *options) {
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  if (given(o, kOptionInQuery)) options->placement = OAUTH_IN_QUERY;
  if (given(o, kOptionInBody)) options->placement = OAUTH_IN_BODY;
  options->omit_body_hash = given(o, kOptionNoBodyHash) ? 1 : 0;
  int status = parse_seconds_ms(o, kOptionTimeout, &options->timeout_ms);
  if (status == kExitOk)
    status = parse_seconds_ms(o, kOptionConnectTimeout, &options->connect_timeout_ms);
  if (status == kExitOk && given(o, kOptionLocation)) {
    int hops = 30;
    if (given(o, kOptionMaxRedirs)) status = parse_count(o, kOptionMaxRedirs, 1000, &hops);
    // --max-redirs 0: a redirect is the reply.
    options->follow_redirects = hops > 0 ? hops : -1;
  }
  if (status == kExitOk && given(o, kOptionRetry))
    status = parse_count(o, kOptionRetry, 100, &options->retries);
  if (status == kExitOk && given(o, kOptionCacert)) {
    // Standard input holds the requests.
    if (std::strcmp(o->value[kOptionCacert], "-") == 0)
      return fail(kExitUsage, "batch: --cacert cannot read standard input");
    options->ca_file = o->value[kOptionCacert];
  }
  options->ca_path = o->value[kOptionCapath];
  options->insecure = given(o, kOptionInsecure) ? 1 : 0;
  return status;
}

// ---------------------------------------------------------------------------
// Writing the replies
// ---------------------------------------------------------------------------

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF. JSON can carry such a text as a string; anything else goes in
// Base64.
bool is_utf8(const char *text, size_t length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + length;
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t more = 0;
    unsigned long min = 0, code = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      min = 0x80;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      min = 0x800;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      min = 0x10000;
      code = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= more) return false;
    for (size_t i = 1; i <= more; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    p += more + 1;
  }
  return true;
}

std::string base64(const char *data, size_t length) {
  if (length == 0) return "";
  char *encoded = oauth_encode_base64(static_cast<int>(length),
                                      reinterpret_cast<const unsigned char *>(data));
  std::string out = encoded != nullptr ? encoded : "";
  std::free(encoded);
  return out;
}

// The output line of one request. The header block, which may hold
// Latin-1, goes out with its bytes that are not UTF-8 as U+FFFD; the body
// goes in Base64 then, whole.
std::string reply_line(size_t index, const OAuthResponse &response, int result) {
  json line;
  line["index"] = index;
  if (result != 0) {
    line["error"] = response.error != nullptr ? response.error : "failed";
    line["code"] = result;
    if (response.status > 0) line["status"] = response.status;
  } else {
    line["status"] = response.status;
    line["headers"] = response.headers != nullptr ? response.headers : "";
    const char *body = response.body != nullptr ? response.body : "";
    if (is_utf8(body, response.body_len)) line["body"] = std::string(body, response.body_len);
    else line["body_base64"] = base64(body, response.body_len);
  }
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------
// The command
// ---------------------------------------------------------------------------

int run_batch(const Options *o, const Credentials *c) {
  int parallel = 0;
  OAuthRequestOptions options;
  int status = parse_parallel(o, &parallel);
  if (status == kExitOk) status = batch_options(o, &options);
  const char *realm = o->value[kOptionRealm];
  if (status == kExitOk && realm != nullptr) status = check_realm(realm);
  if (status != kExitOk) return status;
  std::vector<BatchItem> items;
  status = read_items(o->argument != nullptr ? o->argument : "-", &items);
  if (status != kExitOk) return status;

  std::vector<OAuthRequest> requests(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    BatchItem &item = items[i];
    for (const std::string &h : item.headers) item.header_lines.push_back(h.c_str());
    item.header_lines.push_back(nullptr);
    OAuthRequest &r = requests[i];
    r.http_method = item.method.empty() ? nullptr : item.method.c_str();
    r.url = item.url.c_str();
    r.header_lines = item.header_lines.data();
    r.content_type = item.has_type ? item.content_type.c_str() : nullptr;
    r.body = item.has_body ? item.body.data() : nullptr;
    r.body_len = item.has_body ? item.body.size() : 0;
  }
  OAuthCredentials keys{};
  keys.method = c->method;
  keys.consumer_key = c->consumer_key;
  keys.consumer_secret = c->consumer_secret;
  keys.token = c->token;
  keys.token_secret = c->token_secret;
  keys.realm = realm;
  std::vector<OAuthResponse> responses(items.size());
  std::vector<int> results(items.size());
  size_t replies = oauth_send_many(&keys, requests.data(), requests.size(), &options, parallel,
                                   responses.data(), results.data());
  bool http_error = false;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string line = reply_line(i, responses[i], results[i]);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (results[i] == 0 && responses[i].status >= 400) http_error = true;
    oauth_response_free(&responses[i]);
  }
  if (replies != items.size()) return kExitRequest;
  return given(o, kOptionFail) && http_error ? kExitHttpError : kExitOk;
}

}  // namespace cli
