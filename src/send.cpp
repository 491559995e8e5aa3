// SPDX-License-Identifier: MIT
// oauth_send(): sign, send, follow and retry, one call.
//
// Map: options (the caller's, the environment, the defaults); preparing the
// request (checks, the body file and its hash); signing one attempt (the
// Authorization line, or the protocol parameters in the query or the form
// body); configuring a libcurl handle for it (callbacks for the reply, the
// sink, the body file and progress); judging its outcome (retry after
// 429/503 or a failed connection, the next hop of a redirect); the result.
// The main path starts at oauth_send(), at the end of the file: one leased
// handle, then sign, configure, perform, judge, for each attempt.
//
// Every attempt is signed right before it goes out, through the library's
// one signing pipeline (sign_request(), as oauth_sign_header() and the URL
// functions are), so that each carries a nonce and timestamp of its own and
// a signature over its own method and URL.
#include "send.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hash.h"
#include "pipeline.h"
#include "transport.h"
#include "xmalloc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kUserAgent[] = "kelvorin-agent/1.0.1";
constexpr const char kFormType[] = "application/x-www-form-urlencoded";
constexpr int kEnvRedirects = 30;
constexpr long long kDefaultReplyLimit = 1LL << 30;
// A Retry-After beyond this is not waited for: the reply is the result.
constexpr long kMaxRetryWaitMs = 60L * 1000;
// The body of a reply that may yet be retried or followed is held until the
// next step is known; beyond this much it goes to the sink, and the reply
// is final.
constexpr size_t kHeldBodyLimit = 64 * 1024;
// Timeouts counted in milliseconds must fit a long everywhere.
constexpr long kMaxTimeoutSeconds = 1L << 20;

// ======================================================================
// Options
// ======================================================================

// Whether options holds the field at offset `offset` of `size` bytes.
bool has_field(const OAuthRequestOptions *options, size_t offset, size_t size) {
  return options != nullptr && options->size >= offset + size;
}
#define SEND_FIELD(options, field)                                                        \
  (has_field(options, offsetof(OAuthRequestOptions, field), sizeof(OAuthRequestOptions::field)) \
       ? options->field                                                                   \
       : decltype(OAuthRequestOptions::field){})

// Seconds (the environment's unit) in milliseconds; longer timeouts are not
// worth counting in milliseconds, and would not fit a long everywhere.
long seconds_to_ms(long seconds) {
  return seconds > kMaxTimeoutSeconds ? kMaxTimeoutSeconds * 1000 : seconds * 1000;
}

}  // namespace

void send_settings(const OAuthRequestOptions *options, SendSettings *out) {
  *out = SendSettings{};
  out->placement = SEND_FIELD(options, placement);
  out->omit_body_hash = SEND_FIELD(options, omit_body_hash) != 0;

  // The environment's timeouts (0 there: none), else the transport's
  // defaults, unless the option sets one.
  TransportTimeouts fallback = transport_timeouts();
  long timeout = SEND_FIELD(options, timeout_ms);
  out->timeout_ms = timeout > 0 ? timeout : seconds_to_ms(fallback.whole);
  long connect = SEND_FIELD(options, connect_timeout_ms);
  out->connect_timeout_ms = connect > 0 ? connect : seconds_to_ms(fallback.connect);

  int follow = SEND_FIELD(options, follow_redirects);
  if (follow > 0) {
    out->max_redirects = follow;
  } else if (follow == 0) {
    long value = 0;
    out->max_redirects =
        env_whole_number("CURLOPT_FOLLOWLOCATION", &value) && value != 0 ? kEnvRedirects : 0;
  }

  out->ca_file = SEND_FIELD(options, ca_file);
  if (!out->ca_file) out->ca_file = getenv("CURLOPT_CAINFO");
  out->ca_path = SEND_FIELD(options, ca_path);
  out->insecure = SEND_FIELD(options, insecure) == 1;
  out->has_verify_peer = env_whole_number("CURLOPT_SSL_VERIFYPEER", &out->verify_peer);
  out->proxy_any = getenv("CURLOPT_PROXYAUTH") != nullptr;
  out->has_fail_on_error = env_whole_number("CURLOPT_FAILONERROR", &out->fail_on_error);

  long long limit = SEND_FIELD(options, max_reply_bytes);
  if (limit == 0) {
    long value = 0;
    limit = env_whole_number("CURLOPT_MAXFILESIZE", &value) && value >= 0 ? value
                                                                           : kDefaultReplyLimit;
  }
  out->max_reply_bytes = limit < 0 ? 0 : limit;

  int retries = SEND_FIELD(options, retries);
  out->retries = retries > 0 ? retries : 0;
  out->body_file = SEND_FIELD(options, body_file);
  out->sink = SEND_FIELD(options, sink);
  out->sink_user = SEND_FIELD(options, sink_user);
  out->progress = SEND_FIELD(options, progress);
  out->progress_user = SEND_FIELD(options, progress_user);
  out->user_agent = SEND_FIELD(options, user_agent);
  if (!out->user_agent) out->user_agent = kUserAgent;
}

namespace {

// ======================================================================
// Preparing the request
// ======================================================================

bool has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

// Whether line is a header line called name (any case).
bool names_header(const char *line, const char *name) {
  size_t length = strlen(name);
  return strncasecmp(line, name, length) == 0 && line[length] == ':';
}

// The value of the first header line called name, blanks before it
// skipped; null when there is none.
const char *line_value(const char *const *lines, const char *name) {
  if (!lines) return nullptr;
  for (const char *const *line = lines; *line; ++line) {
    if (!names_header(*line, name)) continue;
    const char *value = *line + strlen(name) + 1;
    while (*value == ' ' || *value == '\t') ++value;
    return value;
  }
  return nullptr;
}

// "application/x-www-form-urlencoded" in any case, with parameters after a
// ';' (as oauth_sign_header() reads it).
bool is_form_type(const char *type) {
  if (!type) return false;
  std::string_view text(type);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  text = text.substr(0, text.find(';'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text.size() == strlen(kFormType) && strncasecmp(text.data(), kFormType, text.size()) == 0;
}

// RFC 9110, 5.6.2: a method is a token (the signature upper-cases it).
bool is_token(const char *text) {
  if (!*text) return false;
  for (const char *p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && !strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return true;
}

// The realm stands between double quotes as it is (RFC 5849, 3.5.1).
bool is_quotable(const char *text) {
  for (const char *p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

int refuse(const char **error, const char *why) {
  *error = why;
  return -1;
}

// Opens the body file: a regular file, so that its length can be announced
// and it can be read again for a retry or a redirect.
int open_body_file(SendRequest *request, const char **error) {
  request->file.reset(fopen(request->settings.body_file, "rb"));
  struct stat info;
  if (!request->file || fstat(fileno(request->file.get()), &info) != 0)
    return refuse(error, "body file cannot be opened");
  if (!S_ISREG(info.st_mode)) return refuse(error, "body file is not a regular file");
  request->file_size = static_cast<curl_off_t>(info.st_size);
  const OAuthCredentials *keys = request->credentials;
  // The body hash is read from the file once, before the first attempt; a
  // method without body hash (PLAINTEXT) gets none.
  if (keys && !request->settings.omit_body_hash && keys->method != METHOD_PLAINTEXT) {
    request->file_hash.reset(body_hash_of_stream(request->file.get(), keys->method));
    if (!request->file_hash) return refuse(error, "body file cannot be read");
  }
  return 0;
}

}  // namespace

int send_prepare(const OAuthCredentials *credentials, const char *http_method, const char *url,
                 const char *const *header_lines, const char *content_type, const char *body,
                 size_t body_len, const OAuthRequestOptions *options, SendRequest *request,
                 const char **error) {
  request->start = Clock::now();
  send_settings(options, &request->settings);
  const SendSettings &settings = request->settings;
  request->credentials = credentials;
  request->url = url;
  request->header_lines = header_lines;
  request->content_type = content_type;
  request->body = body;
  request->body_len = body_len;
  if (!url) return refuse(error, "no URL given");
  if (!body && body_len) return refuse(error, "body missing");
  if (body && settings.body_file) return refuse(error, "both a body and a body file given");
  if (has_line_break(http_method)) return refuse(error, "method holds a line break");
  if (has_line_break(content_type)) return refuse(error, "content type holds a line break");
  if (has_line_break(settings.user_agent)) return refuse(error, "user agent holds a line break");
  if (header_lines)
    for (const char *const *line = header_lines; *line; ++line)
      if (has_line_break(*line)) return refuse(error, "header line holds a line break");
  if (settings.placement < OAUTH_IN_HEADER || settings.placement > OAUTH_IN_BODY)
    return refuse(error, "unknown placement");
  if (credentials) {
    if (!credentials->consumer_key) return refuse(error, "no consumer key given");
    if (!is_sign_method(credentials->method)) return refuse(error, "unknown signature method");
    if (settings.placement == OAUTH_IN_HEADER && line_value(header_lines, "Authorization"))
      return refuse(error, "an Authorization line beside the signature");
  }
  const char *type_line = line_value(header_lines, "Content-Type");
  if (content_type && type_line) return refuse(error, "Content-Type given twice");
  request->has_body = body != nullptr || settings.body_file != nullptr;
  request->method = http_method ? http_method : request->has_body ? "POST" : "GET";
  if (credentials && !is_token(request->method)) return refuse(error, "method is not a token");
  if (credentials && settings.placement == OAUTH_IN_HEADER && credentials->realm &&
      !is_quotable(credentials->realm))
    return refuse(error, "realm holds a quote, a backslash or a control character");
  request->signed_type = content_type ? content_type : type_line;
  if (credentials && settings.placement == OAUTH_IN_BODY) {
    if (request->signed_type && !is_form_type(request->signed_type))
      return refuse(error, "only a form body can carry the signature");
    if (!request->signed_type) request->content_type = request->signed_type = kFormType;
  }
  request->form = is_form_type(request->signed_type);
  if (settings.body_file) {
    if (credentials && request->form)
      return refuse(error, "a form body cannot be signed from a file");
    if (open_body_file(request, error) != 0) return -1;
  }
  return 0;
}

namespace {

// ======================================================================
// Signing one attempt
// ======================================================================

constexpr Placement kPlacements[] = {kPlaceAuthorization, kPlaceQuery, kPlaceBody};

// Whether one field of a query or form body ("name=value", as written) is
// a protocol parameter: its name, decoded ('+' a space), begins with
// "oauth_". The pipeline signs those and sends them where the signature
// goes.
bool is_protocol_field(std::string_view field) {
  constexpr std::string_view prefix = "oauth_";
  std::string_view name = field.substr(0, field.find('='));
  size_t n = 0;
  for (size_t i = 0; i < name.size() && n < prefix.size(); ++i, ++n) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      const char hex[3] = {name[i + 1], name[i + 2], '\0'};
      c = static_cast<char>(strtol(hex, nullptr, 16));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (c != prefix[n]) return false;
  }
  return n == prefix.size();
}

// Appends the fields of text ('&'-separated) that are no protocol
// parameters, as written; true when one was left out.
bool append_plain_fields(TextBuilder *out, std::string_view text) {
  bool dropped = false, first = true;
  for (;;) {
    size_t end = text.find('&');
    std::string_view field = text.substr(0, end);
    if (is_protocol_field(field)) {
      dropped = true;
    } else {
      if (!first) text_append(out, "&", 1);
      text_append(out, field.data(), field.size());
      first = false;
    }
    if (end == std::string_view::npos) return dropped;
    text.remove_prefix(end + 1);
  }
}

// The URL as the caller wrote it, without its fragment and without the
// protocol parameters of its query (they travel with the signature):
// header and body placement send the rest of the query as it is, in its
// own order.
char *url_as_written(const char *url) {
  std::string_view text(url);
  text = text.substr(0, text.find('#'));
  const size_t mark = text.find('?');
  TextBuilder out{nullptr, 0, 0};
  text_append(&out, text.data(), mark == std::string_view::npos ? text.size() : mark);
  if (mark != std::string_view::npos) {
    TextBuilder query{nullptr, 0, 0};
    append_plain_fields(&query, text.substr(mark + 1));
    if (query.length > 0 || text.size() == mark + 1) text_append(&out, "?", 1);
    if (query.length > 0) text_append(&out, query.text, query.length);
    text_release(&query);
  }
  return out.text;
}

// A form body as the caller wrote it, without its protocol parameters.
char *form_as_written(const char *body, size_t body_len) {
  TextBuilder out{nullptr, 0, 0};
  if (body_len > 0) append_plain_fields(&out, std::string_view(body, body_len));
  if (!out.text) text_append(&out, "", 0);
  return out.text;
}

// The oauth_body_hash element of the attempt's body: made once for a body
// file, for a body in memory here; none for a form (its fields are signed),
// for PLAINTEXT, or when the caller leaves it out.
char *body_hash_element(const SendAttempt *attempt, bool *owned) {
  const SendRequest *request = attempt->request;
  *owned = false;
  if (!attempt->with_body || request->form || request->settings.omit_body_hash) return nullptr;
  if (request->file) return request->file_hash.get();
  *owned = true;
  return oauth_body_hash_data2(request->body_len, request->body ? request->body : "",
                               request->credentials->method);
}

}  // namespace

void send_attempt_start(const SendRequest *request, SendAttempt *attempt) {
  attempt->request = request;
  attempt->method = request->method;
  attempt->with_body = request->has_body;
  // Body placement with a method that has no body: the body is the
  // signature's alone (an empty form otherwise).
  if (request->credentials && request->settings.placement == OAUTH_IN_BODY && !request->has_body &&
      strcasecmp(request->method, "GET") != 0 && strcasecmp(request->method, "HEAD") != 0)
    attempt->with_body = true;
}

const char *send_hop_url(const SendAttempt *attempt) {
  return attempt->hop_url ? attempt->hop_url.get() : attempt->request->url;
}

bool send_sign_attempt(SendAttempt *attempt, const char **error) {
  const SendRequest *request = attempt->request;
  attempt->auth_line.reset();
  attempt->form_body.reset();
  attempt->send_url.reset();
  if (!request->credentials || !attempt->signed_hop) {
    attempt->send_url.reset(xstrdup(send_hop_url(attempt)));
    return true;
  }
  const OAuthCredentials *keys = request->credentials;
  int placement = request->settings.placement;
  // A hop without a body (a GET, or what a 303 made) carries the signature
  // of body placement in its query.
  if (placement == OAUTH_IN_BODY && !attempt->with_body) placement = OAUTH_IN_QUERY;
  const bool form = request->form && attempt->with_body;
  bool owned = false;
  char *hash = body_hash_element(attempt, &owned);
  SignedRequest out;
  unsigned want = 0;
  if (placement == OAUTH_IN_QUERY) want |= kWantUrl;
  if (placement == OAUTH_IN_BODY) want |= kWantBody;
  if (placement == OAUTH_IN_HEADER) want |= kWantHeader;
  bool ok = sign_request(attempt->method, send_hop_url(attempt),
                         form ? (request->body ? request->body : "") : nullptr,
                         form ? request->body_len : 0, hash, kPlacements[placement],
                         placement == OAUTH_IN_HEADER ? keys->realm : nullptr,
                         Signer{keys->method, keys->consumer_key, keys->consumer_secret ? keys->consumer_secret : "",
                                keys->token, keys->token_secret ? keys->token_secret : ""},
                         want, &out);
  if (owned) free(hash);
  if (!ok) {
    *error = "the request cannot be signed (URL, body or key)";
    return false;
  }
  // Query placement sends the URL the pipeline wrote (the query normalised,
  // the signature in it), as the URL signing functions do; the others keep
  // the caller's text. Likewise for a form body and body placement.
  if (placement == OAUTH_IN_QUERY) attempt->send_url.reset(out.url);
  else attempt->send_url.reset(url_as_written(send_hop_url(attempt)));
  if (placement == OAUTH_IN_BODY) attempt->form_body.reset(out.body);
  else if (form) attempt->form_body.reset(form_as_written(request->body, request->body_len));
  if (out.header) {
    TextBuilder line{nullptr, 0, 0};
    text_append_cstr(&line, "Authorization: ");
    text_append_cstr(&line, out.header);
    attempt->auth_line.reset(line.text);
    wipe_and_free(out.header);
  }
  return true;
}

namespace {

// ======================================================================
// Callbacks
// ======================================================================

bool may_go_on(const SendAttempt *attempt, long status);

// Hands bytes to the caller's sink; false when it took fewer.
bool to_sink(SendAttempt *attempt, const char *data, size_t len) {
  const SendSettings &settings = attempt->request->settings;
  if (len == 0) return true;
  attempt->committed = true;
  if (settings.sink(settings.sink_user, data, len) != len) {
    attempt->failure = kSendSinkRefused;
    return false;
  }
  attempt->delivered += len;
  return true;
}

// Holds bytes of the reply in the attempt's buffer; false (with the
// failure set) when the limit or the memory does not allow it.
bool hold(SendAttempt *attempt, const char *data, size_t len) {
  ReplyBuffer *body = &attempt->body;
  body->limit = 0;
  if (WriteMemoryCallback(const_cast<char *>(data), 1, len, body) != len) {
    attempt->failure = kSendNoMemory;
    return false;
  }
  return true;
}

size_t write_body(char *data, size_t size, size_t nmemb, void *user) {
  SendAttempt *attempt = static_cast<SendAttempt *>(user);
  const SendSettings &settings = attempt->request->settings;
  size_t len = size * nmemb;
  if (settings.max_reply_bytes > 0 &&
      attempt->taken + len > static_cast<unsigned long long>(settings.max_reply_bytes)) {
    attempt->failure = kSendTooLarge;
    return 0;
  }
  attempt->taken += len;
  if (!settings.sink) return hold(attempt, data, len) ? len : 0;
  if (attempt->status_seen < 0) {
    long status = 0;
    curl_easy_getinfo(attempt->curl, CURLINFO_RESPONSE_CODE, &status);
    attempt->status_seen = status;
    // The body of a reply that may be retried or followed is held, so that
    // only the final reply's body reaches the sink.
    attempt->streaming = !may_go_on(attempt, status);
  }
  if (!attempt->streaming && attempt->body.size + len > kHeldBodyLimit) {
    // Too much to hold: this reply is the final one.
    attempt->streaming = true;
    if (!to_sink(attempt, attempt->body.data, attempt->body.size)) return 0;
    free(attempt->body.data);
    attempt->body = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  }
  if (attempt->streaming) return to_sink(attempt, data, len) ? len : 0;
  return hold(attempt, data, len) ? len : 0;
}

// Keeps the header block of the last reply (an interim 1xx or a proxy's
// answer to CONNECT comes first, each starting with its status line).
size_t write_header(char *data, size_t size, size_t nmemb, void *user) {
  SendAttempt *attempt = static_cast<SendAttempt *>(user);
  size_t len = size * nmemb;
  ReplyBuffer *block = &attempt->header_block;
  if (len >= 5 && memcmp(data, "HTTP/", 5) == 0) block->size = 0;
  const SendSettings &settings = attempt->request->settings;
  block->limit = settings.max_reply_bytes > 0 ? static_cast<size_t>(settings.max_reply_bytes) : 0;
  size_t taken = WriteMemoryCallback(data, 1, len, block);
  if (taken != len)
    attempt->failure = block->failure == kReplyTooLarge ? kSendTooLarge : kSendNoMemory;
  return taken;
}

size_t read_file(char *buffer, size_t size, size_t nmemb, void *user) {
  SendAttempt *attempt = static_cast<SendAttempt *>(user);
  FILE *file = attempt->request->file.get();
  curl_off_t left = attempt->request->file_size - attempt->file_sent;
  size_t want = size * nmemb;
  if (left <= 0) return 0;
  if (static_cast<curl_off_t>(want) > left) want = static_cast<size_t>(left);
  size_t got = fread(buffer, 1, want, file);
  if (got == 0) {
    // Shorter than announced, or a read error: the request cannot be
    // completed as signed.
    attempt->failure = kSendFileUnreadable;
    return CURL_READFUNC_ABORT;
  }
  attempt->file_sent += static_cast<curl_off_t>(got);
  return got;
}

// libcurl rewinds the body itself when it must send it again on a new
// connection.
int seek_file(void *user, curl_off_t offset, int origin) {
  SendAttempt *attempt = static_cast<SendAttempt *>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (fseeko(attempt->request->file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
    return CURL_SEEKFUNC_FAIL;
  attempt->file_sent = offset;
  return CURL_SEEKFUNC_OK;
}

int report_progress(void *user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                    curl_off_t up_now) {
  SendAttempt *attempt = static_cast<SendAttempt *>(user);
  const SendSettings &settings = attempt->request->settings;
  return settings.progress(settings.progress_user, down_total, down_now, up_total, up_now) != 0;
}

// ======================================================================
// Configuring a handle
// ======================================================================

bool is_method(const char *method, const char *word) { return strcasecmp(method, word) == 0; }

// The header list: the caller's lines, the Content-Type line, the
// Authorization line, and empty values that keep libcurl from adding a
// Content-Type or "Expect: 100-continue" of its own.
bool build_headers(SendAttempt *attempt) {
  const SendRequest *request = attempt->request;
  HeaderList *list = &attempt->headers;
  list->reset();
  bool ok = true;
  auto add = [&](const char *line) {
    if (!ok) return;
    curl_slist *grown = curl_slist_append(list->get(), line);
    if (!grown) ok = false;
    else if (!list->get()) list->reset(grown);
  };
  if (request->header_lines)
    for (const char *const *line = request->header_lines; *line; ++line) add(*line);
  if (request->content_type && attempt->with_body) {
    TextBuilder line{nullptr, 0, 0};
    text_append_cstr(&line, "Content-Type: ");
    text_append_cstr(&line, request->content_type);
    add(line.text);
    text_release(&line);
  } else if (!line_value(request->header_lines, "Content-Type")) {
    add("Content-Type:");
  }
  if (!line_value(request->header_lines, "Expect")) add("Expect:");
  if (attempt->auth_line) add(attempt->auth_line.get());
  return ok;
}

long remaining_ms(const SendRequest *request) {
  const long total = request->settings.timeout_ms;
  if (total <= 0) return LONG_MAX;
  auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request->start).count();
  return total - static_cast<long>(spent);
}

}  // namespace

void send_attempt_clear_reply(SendAttempt *attempt) {
  free(attempt->body.data);
  attempt->body = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  free(attempt->header_block.data);
  attempt->header_block = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  attempt->status_seen = -1;
  attempt->streaming = false;
  attempt->committed = false;
  attempt->delivered = 0;
  attempt->taken = 0;
  attempt->file_sent = 0;
  attempt->failure = kSendNoFailure;
}

bool send_configure(CURL *curl, SendAttempt *attempt, const char **error) {
  const SendRequest *request = attempt->request;
  const SendSettings &settings = request->settings;
  attempt->curl = curl;
  send_attempt_clear_reply(attempt);
  if (!build_headers(attempt)) {
    *error = "not enough memory";
    return false;
  }
  transport_set_safe_options(curl);
  curl_easy_setopt(curl, CURLOPT_URL, attempt->send_url.get());
  // Every option is set whichever way it goes, so that a handle that was
  // not reset since its last transfer (a batch reuses its handles) carries
  // nothing over: first back to a plain GET, then the attempt's method.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
  const char *method = attempt->method;
  if (attempt->with_body) {
    if (request->file) {
      if (fseeko(request->file.get(), 0, SEEK_SET) != 0) {
        *error = "body file cannot be read";
        return false;
      }
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<char *>(nullptr));
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, request->file_size);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
      curl_easy_setopt(curl, CURLOPT_READDATA, attempt);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_file);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, attempt);
    } else {
      const char *data = attempt->form_body ? attempt->form_body.get() : request->body;
      size_t len = attempt->form_body ? strlen(data) : request->body_len;
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data ? data : "");
    }
    if (strcmp(method, "POST") != 0) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  } else if (is_method(method, "HEAD")) {
    // As a custom word libcurl would wait for a body that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (strcmp(method, "GET") != 0) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, attempt->headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, attempt);
  if (settings.progress) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, attempt);
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, settings.progress ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent);
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH,
                   static_cast<long>(settings.proxy_any ? CURLAUTH_ANY : CURLAUTH_BASIC));
  long verify_peer = settings.has_verify_peer ? settings.verify_peer : 1L;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings.insecure ? 0L : verify_peer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings.insecure ? 0L : 2L);
  if (settings.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file);
  if (settings.ca_path) curl_easy_setopt(curl, CURLOPT_CAPATH, settings.ca_path);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, settings.has_fail_on_error ? settings.fail_on_error : 0L);
  // For HEAD the length announced is that of a body which does not come.
  const bool limited = settings.max_reply_bytes > 0 && !is_method(method, "HEAD");
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(limited ? settings.max_reply_bytes : 0));
  long left = 0;  // 0: no limit
  if (settings.timeout_ms > 0) {
    left = remaining_ms(request);
    if (left <= 0) left = 1;
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  return true;
}

namespace {

// ======================================================================
// Judging an attempt
// ======================================================================

bool retryable_status(long status) { return status == 429 || status == 503; }

// Whether a reply with this status may be followed by another attempt,
// before its Location or Retry-After is read.
bool may_go_on(const SendAttempt *attempt, long status) {
  const SendSettings &settings = attempt->request->settings;
  if (retryable_status(status)) return attempt->retries < settings.retries;
  return is_redirect(status) && settings.max_redirects > 0;
}

// A failure that came before the request went out: nothing reached the
// server, so sending it again (signed afresh) cannot do anything twice.
bool failed_before_sending(CURL *curl, CURLcode result) {
  if (result == CURLE_COULDNT_CONNECT) return true;
  if (result != CURLE_OPERATION_TIMEDOUT) return false;
  curl_off_t connected = 0;
  long sent = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
  return connected == 0 && sent == 0;
}

// The wait a Retry-After header asks for (RFC 9110, 10.2.3: seconds, or an
// HTTP date), in milliseconds; -1 without one (or an unreadable one).
long retry_after_ms(const ReplyBuffer *block) {
  if (!block->data) return -1;
  const char *line = block->data;
  while ((line = strchr(line, '\n')) != nullptr) {
    ++line;
    if (strncasecmp(line, "Retry-After:", 12) != 0) continue;
    const char *value = line + 12;
    while (*value == ' ' || *value == '\t') ++value;
    size_t length = strcspn(value, "\r\n");
    char text[64];
    if (length == 0 || length >= sizeof text) return -1;
    memcpy(text, value, length);
    text[length] = '\0';
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t'))
      text[--length] = '\0';
    char *end = nullptr;
    errno = 0;
    long long seconds = strtoll(text, &end, 10);
    if (end != text && *end == '\0' && errno == 0) {
      if (seconds < 0) return -1;
      return seconds > kMaxRetryWaitMs / 1000 ? kMaxRetryWaitMs + 1 : static_cast<long>(seconds) * 1000;
    }
    time_t when = curl_getdate(text, nullptr);
    if (when < 0) return -1;
    long long delta = static_cast<long long>(when) - static_cast<long long>(time(nullptr));
    if (delta <= 0) return 0;
    return delta > kMaxRetryWaitMs / 1000 ? kMaxRetryWaitMs + 1 : static_cast<long>(delta) * 1000;
  }
  return -1;
}

// Without Retry-After: 1 s, then twice as long each time, at most 60 s.
long backoff_ms(int retries_made) {
  long wait = 1000;
  for (int i = 0; i < retries_made && wait < kMaxRetryWaitMs; ++i) wait *= 2;
  return wait < kMaxRetryWaitMs ? wait : kMaxRetryWaitMs;
}

// Whether there is time for a wait of ms and one more attempt.
bool time_for(const SendRequest *request, long ms) { return remaining_ms(request) > ms; }

// The code and text of a failed transfer, the attempt's own failures
// first (they show as a write or callback error in libcurl's code).
SendVerdict failed(CURL *curl, CURLcode result, const SendAttempt *attempt, int *code,
                   const char **error) {
  switch (attempt->failure) {
    case kSendTooLarge:
      *code = CURLE_FILESIZE_EXCEEDED;
      *error = "reply larger than the limit";
      return kSendFailed;
    case kSendNoMemory:
      *code = CURLE_OUT_OF_MEMORY;
      *error = "not enough memory for the reply";
      return kSendFailed;
    case kSendSinkRefused:
      *code = CURLE_WRITE_ERROR;
      *error = "the sink refused the reply";
      return kSendFailed;
    case kSendFileUnreadable:
      *code = CURLE_READ_ERROR;
      *error = "body file could not be read to its end";
      return kSendFailed;
    default: break;
  }
  *code = result;
  *error = result == CURLE_ABORTED_BY_CALLBACK ? "stopped by the progress callback"
                                               : transport_failure_text(curl, result);
  return kSendFailed;
}

}  // namespace

SendVerdict send_judge(CURL *curl, CURLcode result, SendAttempt *attempt, long *wait_ms,
                       int *code, const char **error) {
  const SendRequest *request = attempt->request;
  const SendSettings &settings = request->settings;
  *wait_ms = 0;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  attempt->status = status;
  const bool retries_left = attempt->retries < settings.retries && !attempt->committed;

  if (result != CURLE_OK) {
    bool again = attempt->failure == kSendNoFailure &&
                 (failed_before_sending(curl, result) ||
                  (result == CURLE_HTTP_RETURNED_ERROR && retryable_status(status)));
    if (again && retries_left) {
      long wait = result == CURLE_HTTP_RETURNED_ERROR ? retry_after_ms(&attempt->header_block) : -1;
      if (wait < 0) wait = backoff_ms(attempt->retries);
      if (wait <= kMaxRetryWaitMs && time_for(request, wait)) {
        ++attempt->retries;
        *wait_ms = wait;
        return kSendRetry;
      }
    }
    return failed(curl, result, attempt, code, error);
  }

  if (retryable_status(status) && retries_left) {
    long wait = retry_after_ms(&attempt->header_block);
    if (wait < 0) wait = backoff_ms(attempt->retries);
    if (wait <= kMaxRetryWaitMs && time_for(request, wait)) {
      ++attempt->retries;
      *wait_ms = wait;
      return kSendRetry;
    }
    return kSendDone;
  }

  if (!is_redirect(status) || settings.max_redirects <= 0 || attempt->committed) return kSendDone;
  char *location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (!location) return kSendDone;
  const char *from = send_hop_url(attempt);
  bool caller_data = (request->header_lines && request->header_lines[0]) || request->has_body;
  switch (judge_redirect_to(from, location, caller_data, error)) {
    case kRefuse:
      *code = CURLE_UNSUPPORTED_PROTOCOL;
      return kSendFailed;
    case kStay: return kSendDone;
    case kFollow: break;
  }
  if (attempt->redirects >= settings.max_redirects) {
    *code = CURLE_TOO_MANY_REDIRECTS;
    *error = "too many redirects";
    return kSendFailed;
  }
  // Credentials stay with the origin the caller addressed; a hop elsewhere
  // goes out unsigned (as curl drops an Authorization line there).
  bool home = transport_same_origin(request->url, location);
  HeapText next(xstrdup(location));
  if (redirect_turns_to_get(status, attempt->method, attempt->with_body)) {
    attempt->method = "GET";
    attempt->with_body = false;
  }
  attempt->hop_url = std::move(next);
  attempt->signed_hop = attempt->signed_hop && home;
  ++attempt->redirects;
  return kSendFollow;
}

int send_finish(SendAttempt *attempt, SendVerdict verdict, int code, const char *error,
                OAuthResponse *response) {
  // Before send_attempt_start() (a request refused at once) there is no
  // reply to give.
  const OAuthSink sink = attempt->request ? attempt->request->settings.sink : nullptr;
  if (verdict == kSendDone && sink && !attempt->streaming && attempt->body.size > 0) {
    // The held body of the final reply.
    bool taken = to_sink(attempt, attempt->body.data, attempt->body.size);
    if (!taken) {
      verdict = kSendFailed;
      code = CURLE_WRITE_ERROR;
      error = "the sink refused the reply";
    }
  }
  if (verdict != kSendDone) {
    long status = code == -1 ? 0 : attempt->status;
    send_attempt_clear_reply(attempt);
    *response = OAuthResponse{status, nullptr, nullptr, 0, xstrdup(error ? error : "failed")};
    return code;
  }
  response->status = attempt->status;
  response->headers = attempt->header_block.data ? attempt->header_block.data : xstrdup("");
  attempt->header_block = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  if (sink) {
    response->body = nullptr;
    response->body_len = static_cast<size_t>(attempt->delivered);
  } else {
    ReplyBuffer *body = &attempt->body;
    // A block grown ahead is cut to its bytes; should that fail, the larger
    // block serves as well.
    if (body->data && body->capacity > body->size + 1)
      if (void *fitted = realloc(body->data, body->size + 1)) body->data = static_cast<char *>(fitted);
    response->body = body->data ? body->data : xstrdup("");
    response->body_len = body->size;
    *body = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  }
  response->error = nullptr;
  send_attempt_clear_reply(attempt);
  return 0;
}

namespace {

void wait_for(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ======================================================================
// The call
// ======================================================================

extern "C" int oauth_send(const OAuthCredentials *credentials, const char *http_method,
                          const char *url, const char *const *header_lines,
                          const char *content_type, const char *body, size_t body_len,
                          const OAuthRequestOptions *options, OAuthResponse *response) {
  if (!response) return -1;
  *response = OAuthResponse{0, nullptr, nullptr, 0, nullptr};
  SendRequest request;
  SendAttempt attempt;
  const char *error = nullptr;
  if (send_prepare(credentials, http_method, url, header_lines, content_type, body, body_len,
                   options, &request, &error) != 0)
    return send_finish(&attempt, kSendFailed, -1, error, response);
  send_attempt_start(&request, &attempt);
  TransportLease lease;
  if (!transport_lease(&lease)) return send_finish(&attempt, kSendFailed, -1, "not enough memory", response);
  bool sent = false;
  for (;;) {
    if (!send_sign_attempt(&attempt, &error)) {
      // A redirect to a URL that cannot be signed is not followed: its
      // reply, still held, is the result.
      int outcome = send_finish(&attempt, sent ? kSendDone : kSendFailed, -1, error, response);
      transport_return(&lease);
      return outcome;
    }
    if (!send_configure(lease.curl, &attempt, &error)) {
      transport_return(&lease);
      attempt.curl = nullptr;
      return send_finish(&attempt, kSendFailed, sent ? CURLE_OUT_OF_MEMORY : -1, error, response);
    }
    CURLcode result = curl_easy_perform(lease.curl);
    sent = true;
    long wait = 0;
    int code = 0;
    SendVerdict verdict = send_judge(lease.curl, result, &attempt, &wait, &code, &error);
    if (verdict == kSendDone || verdict == kSendFailed) {
      int outcome = send_finish(&attempt, verdict, code, error, response);
      attempt.curl = nullptr;
      transport_return(&lease);
      return outcome;
    }
    curl_easy_reset(lease.curl);
    if (verdict == kSendRetry) wait_for(wait);
  }
}
