// SPDX-License-Identifier: MIT
// The libcurl transport core: the per-thread easy handle, the options every
// request takes (from the environment and the safe defaults), redirects
// followed hop by hop, and failures named in plain words. The main path
// starts at transport_perform(), at the end of the file.
#include "transport.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

#include "handles.h"
#include "xmalloc.h"

namespace {

constexpr const char kUserAgent[] = "kelvorin-agent/1.0.1";
// libcurl before 8.3 follows redirects without limit; 30 is the limit later
// libcurl applies by default.
constexpr int kMaxRedirects = 30;
constexpr long kDefaultReplyLimit = 1L << 30;
// A server that accepts and never answers must not hold a request for ever.
constexpr long kDefaultTimeoutSeconds = 300;
constexpr long kDefaultConnectTimeoutSeconds = 30;

constexpr const char kErrLineBreakInHeader[] = "header line holds a line break";
constexpr const char kErrLineBreakInMethod[] = "method holds a line break";
constexpr const char kErrNoUrl[] = "no URL given";
constexpr const char kErrNoMemory[] = "not enough memory";
constexpr const char kErrReplyNoMemory[] = "not enough memory for the reply";
constexpr const char kErrTooLarge[] = "reply larger than the limit";
constexpr const char kErrProtocol[] = "protocol not allowed (only http and https)";
constexpr const char kErrTooManyRedirects[] = "too many redirects";
constexpr const char kErrTimedOut[] = "timed out";
// Longer timeouts are not worth counting down in milliseconds (and would
// not fit them in a long on every platform).
constexpr long kMaxTimeoutSeconds = 1L << 20;

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

}  // namespace

// atol would read "yes", "true" or "" as 0 and so, for
// CURLOPT_SSL_VERIFYPEER, switch peer verification off by accident; anything
// but a whole number keeps libcurl's default.
bool env_whole_number(const char *name, long *value) {
  const char *text = getenv(name);
  if (!text) return false;
  const char *p = text;
  while (is_blank(*p)) ++p;
  const char *digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char *end = nullptr;
  long parsed = strtol(p, &end, 10);
  if (errno == ERANGE) return false;
  while (is_blank(*end)) ++end;
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

TransportTimeouts transport_timeouts() {
  TransportTimeouts limits{kDefaultTimeoutSeconds, kDefaultConnectTimeoutSeconds};
  long value = 0;
  if (env_whole_number("CURLOPT_TIMEOUT", &value) && value >= 0) limits.whole = value;
  if (env_whole_number("CURLOPT_CONNECTTIMEOUT", &value) && value >= 0) limits.connect = value;
  return limits;
}

namespace {

// ======================================================================
// The per-thread handle
// ======================================================================

// A handle inherited through fork() holds the parent's connections: cleaning
// it up would write (a TLS close_notify) on sockets the parent still uses.
// The child keeps such handles here, reachable and never touched again.
struct AbandonedHandle {
  CURL *curl;
  AbandonedHandle *next;
};
std::atomic<AbandonedHandle *> g_abandoned{nullptr};

void abandon(CURL *curl) {
  AbandonedHandle *node = static_cast<AbandonedHandle *>(xmalloc(sizeof *node));
  node->curl = curl;
  node->next = g_abandoned.load(std::memory_order_relaxed);
  while (!g_abandoned.compare_exchange_weak(node->next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
}

// The process that made this thread's handle.
thread_local pid_t t_owner = 0;
// True while a transfer runs on this thread: a request made from inside one
// of its callbacks gets a handle of its own.
thread_local bool t_busy = false;

void release_thread_handle(CURL *curl) {
  if (t_owner == getpid()) curl_easy_cleanup(curl);
  else abandon(curl);
}

// Released when the thread ends (for the main thread: at exit).
thread_local std::unique_ptr<CURL, Release<release_thread_handle>> t_handle;

CURL *thread_handle() {
  pid_t self = getpid();
  if (t_handle && t_owner != self) abandon(t_handle.release());
  if (!t_handle) {
    t_handle.reset(curl_easy_init());
    t_owner = self;
  }
  return t_handle.get();
}

}  // namespace

bool transport_lease(TransportLease *lease) {
  // A request from inside a callback of this thread's transfer gets a
  // handle of its own; the thread's handle is busy.
  lease->nested = t_busy;
  lease->own.reset(lease->nested ? curl_easy_init() : nullptr);
  lease->curl = lease->nested ? lease->own.get() : thread_handle();
  if (!lease->curl) return false;
  t_busy = true;
  return true;
}

void transport_return(TransportLease *lease) {
  if (!lease->curl) return;
  curl_easy_reset(lease->curl);
  t_busy = lease->nested;
  lease->curl = nullptr;
  lease->own.reset();
}

namespace {

// ======================================================================
// Checks and header list
// ======================================================================

bool has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

// Whether line names the header name (case-insensitively), ':' or ';' after
// it, as libcurl matches its own headers against the caller's.
bool names_header(const char *line, const char *name) {
  size_t length = strlen(name);
  return strncasecmp(line, name, length) == 0 && (line[length] == ':' || line[length] == ';');
}

bool lines_name(const TransportRequest *request, const char *name) {
  if (request->header_line && names_header(request->header_line, name)) return true;
  if (request->header_lines)
    for (const char *const *line = request->header_lines; *line; ++line)
      if (names_header(*line, name)) return true;
  return false;
}

bool carries_header_line(const TransportRequest *request) {
  return request->header_line || (request->header_lines && request->header_lines[0]);
}

// The request's header list; true with an empty list when there is none.
// False when libcurl could not take a line: the request must not go out
// without it (it may be the Authorization line).
bool build_header_list(const TransportRequest *request, HeaderList *list) {
  bool ok = true;
  auto add = [&](const char *line) {
    curl_slist *grown = curl_slist_append(list->get(), line);
    if (!grown) ok = false;
    else if (!list->get()) list->reset(grown);
  };
  if (request->header_lines)
    for (const char *const *line = request->header_lines; *line && ok; ++line) add(*line);
  if (request->header_line && ok) add(request->header_line);
  // A name with an empty value removes the header libcurl would add.
  if (request->exact_headers && ok) {
    if (!lines_name(request, "Content-Type")) add("Content-Type:");
    if (!lines_name(request, "Expect") && ok) add("Expect:");
  }
  return ok;
}

// ======================================================================
// Options
// ======================================================================

void set_numeric_option(CURL *curl, CURLoption option, const char *name) {
  long value = 0;
  if (env_whole_number(name, &value)) curl_easy_setopt(curl, option, value);
}

// Connections outlive the call that made them: a program the application
// starts with exec() must not inherit them (it would hold them open, or
// write on them).
curl_socket_t open_socket(void *, curlsocktype, curl_sockaddr *address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void transport_set_safe_options(CURL *curl) {
  // Requests may run on several threads at once: keep libcurl away from
  // process-wide signal dispositions (it would otherwise swap the SIGPIPE
  // handler around each transfer, which races between threads). The
  // threaded resolver needs no SIGALRM for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // file://, gopher://, dict:// and the rest would read local files or send
  // raw bytes to any port.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
}

namespace {

// The options every request sets last, read from the environment each time
// so that a change applies to the next request. Redirects are followed by
// follow_hops(), so CURLOPT_FOLLOWLOCATION is read into *follow.
void set_common_options(CURL *curl, bool *follow, long *limit, long *whole_timeout) {
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  if (getenv("CURLOPT_PROXYAUTH"))
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  set_numeric_option(curl, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER");
  if (const char *ca_file = getenv("CURLOPT_CAINFO"))
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
  long value = 0;
  *follow = env_whole_number("CURLOPT_FOLLOWLOCATION", &value) && value != 0;
  set_numeric_option(curl, CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR");
  TransportTimeouts timeouts = transport_timeouts();
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeouts.whole);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeouts.connect);
  *whole_timeout = timeouts.whole;
  // 0 lifts the limit, as for libcurl's option; a negative number keeps the
  // default.
  *limit = kDefaultReplyLimit;
  if (env_whole_number("CURLOPT_MAXFILESIZE", &value) && value >= 0) *limit = value;
  transport_set_safe_options(curl);
}

// What one hop sends: the URL, the method word and whether the body goes.
struct Hop {
  const char *url;
  const char *method;  // null: libcurl's own (GET, or POST with a body)
  bool with_body;
};

size_t gather_body(char *bytes, size_t size, size_t nmemb, void *user) {
  return WriteMemoryCallback(bytes, size, nmemb, user);
}

bool is_head(const char *method) { return method && strcmp(method, "HEAD") == 0; }

void set_hop_options(CURL *curl, const TransportRequest *request, const Hop *hop,
                     curl_slist *headers) {
  curl_easy_setopt(curl, CURLOPT_URL, hop->url);
  if (hop->with_body) {
    switch (request->body_kind) {
      case kNoBody: break;
      case kBodyFormText: curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->body); break;
      case kBodyBytes:
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request->body_len));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->body ? request->body : "");
        break;
      case kBodyReader:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request->body_len));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, request->read_function);
        curl_easy_setopt(curl, CURLOPT_READDATA, request->read_data);
        break;
    }
  }
  // HEAD takes libcurl's own form: as a custom word libcurl would wait for
  // a body that never comes.
  if (is_head(hop->method)) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (hop->method) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop->method);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_write_callback write = request->write_function ? request->write_function : gather_body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, request->reply);
}

// ======================================================================
// Replies
// ======================================================================

// Each reply (an interim 1xx, a proxy's answer to CONNECT, the final one)
// starts with its status line: only the last reply's block is kept.
size_t gather_header(char *bytes, size_t size, size_t nmemb, void *user) {
  ReplyBuffer *headers = static_cast<ReplyBuffer *>(user);
  if (size * nmemb >= 5 && memcmp(bytes, "HTTP/", 5) == 0) headers->size = 0;
  return WriteMemoryCallback(bytes, size, nmemb, user);
}

void reply_clear(ReplyBuffer *reply) {
  if (!reply) return;
  free(reply->data);
  reply->data = nullptr;
  reply->size = 0;
  reply->capacity = 0;
  reply->failure = kReplyComplete;
}

// A block grown ahead is cut to its bytes before it passes to the caller;
// should that fail, the larger block serves as well.
void reply_fit(ReplyBuffer *reply) {
  if (!reply->data || reply->capacity <= reply->size + 1) return;
  if (void *fitted = realloc(reply->data, reply->size + 1)) {
    reply->data = static_cast<char *>(fitted);
    reply->capacity = reply->size + 1;
  }
}

const char *connect_failure(CURL *curl) {
  long os_error = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
  return os_error == ECONNREFUSED ? "connection refused" : "could not connect";
}

// What failed, in plain words: never a URL (it may hold user and password),
// a header or a body. libcurl's own texts are fixed sentences.
const char *failure_text(CURL *curl, CURLcode result, const TransportRequest *request) {
  for (const ReplyBuffer *buffer : {request->reply, request->headers}) {
    if (!buffer) continue;
    if (buffer->failure == kReplyTooLarge) return kErrTooLarge;
    if (buffer->failure == kReplyOutOfMemory) return kErrReplyNoMemory;
  }
  return transport_failure_text(curl, result);
}

}  // namespace

const char *transport_failure_text(CURL *curl, CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT: return connect_failure(curl);
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION: return "TLS certificate not trusted";
    case CURLE_SSL_CACERT_BADFILE: return "CA certificate file cannot be read";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case CURLE_COULDNT_RESOLVE_HOST: return "host name not found";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxy host name not found";
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrProtocol;
    case CURLE_URL_MALFORMAT: return "malformed URL";
    case CURLE_FILESIZE_EXCEEDED: return kErrTooLarge;
    case CURLE_TOO_MANY_REDIRECTS: return kErrTooManyRedirects;
    case CURLE_HTTP_RETURNED_ERROR: return "server answered with an error status";
    case CURLE_GOT_NOTHING: return "server closed the connection without a reply";
    case CURLE_PARTIAL_FILE: return "reply cut short";
    case CURLE_WEIRD_SERVER_REPLY: return "reply is not HTTP";
    case CURLE_SEND_ERROR: return "connection lost while sending";
    case CURLE_RECV_ERROR: return "connection lost while receiving";
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR: return "request body could not be read";
    case CURLE_OUT_OF_MEMORY: return kErrNoMemory;
    default: return curl_easy_strerror(result);
  }
}

// ======================================================================
// Redirects
// ======================================================================

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// Scheme, host and port of url (default ports filled in), in url_handle.
bool parse_origin(CURLU *url_handle, const char *url) {
  return curl_url_set(url_handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

bool same_part(CURLU *a, CURLU *b, CURLUPart part) {
  char *pa = nullptr, *pb = nullptr;
  unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
  bool same = curl_url_get(a, part, &pa, flags) == CURLUE_OK &&
              curl_url_get(b, part, &pb, flags) == CURLUE_OK && strcasecmp(pa, pb) == 0;
  curl_free(pa);
  curl_free(pb);
  return same;
}

bool same_origin_parsed(CURLU *a, CURLU *b) {
  return same_part(a, b, CURLUPART_SCHEME) && same_part(a, b, CURLUPART_HOST) &&
         same_part(a, b, CURLUPART_PORT);
}

bool scheme_is(CURLU *url, const char *scheme) {
  char *text = nullptr;
  bool is =
      curl_url_get(url, CURLUPART_SCHEME, &text, 0) == CURLUE_OK && strcasecmp(text, scheme) == 0;
  curl_free(text);
  return is;
}

}  // namespace

bool transport_same_origin(const char *a, const char *b) {
  UrlHandle first(curl_url()), second(curl_url());
  return first && second && parse_origin(first.get(), a) && parse_origin(second.get(), b) &&
         same_origin_parsed(first.get(), second.get());
}

// Only to http or https (anything else fails the request), never from https
// down to http, and to another origin only for a request that carries no
// header line of the caller's and no body, which must not reach a host
// they were not meant for.
NextHop judge_redirect_to(const char *from, const char *to, bool carries_caller_data,
                          const char **error) {
  UrlHandle source(curl_url()), target(curl_url());
  if (!source || !target) {
    *error = kErrNoMemory;
    return kRefuse;
  }
  if (!parse_origin(source.get(), from) || !parse_origin(target.get(), to)) return kStay;
  if (!scheme_is(target.get(), "http") && !scheme_is(target.get(), "https")) {
    *error = kErrProtocol;
    return kRefuse;
  }
  if (scheme_is(source.get(), "https") && !scheme_is(target.get(), "https")) return kStay;
  if (!same_origin_parsed(source.get(), target.get()) && carries_caller_data) return kStay;
  return kFollow;
}

// RFC 9110, 15.4: 303 turns anything but GET and HEAD into a GET without
// body, 301 and 302 do so for a POST, 307 and 308 send the request again as
// it was.
bool redirect_turns_to_get(long status, const char *method, bool with_body) {
  bool post = with_body ? (!method || strcmp(method, "POST") == 0)
                        : (method && strcmp(method, "POST") == 0);
  if (status == 303)
    return !(method && strcmp(method, "HEAD") == 0) &&
           !(method && strcmp(method, "GET") == 0 && !with_body);
  if (status == 301 || status == 302) return post;
  return false;
}

namespace {

NextHop judge_redirect(const char *from, const char *to, const TransportRequest *request,
                       const char **error) {
  return judge_redirect_to(from, to,
                           carries_header_line(request) || request->body_kind != kNoBody, error);
}

// The method and body of the next hop; false when its body cannot be sent
// again.
bool next_hop_shape(long status, const TransportRequest *request, Hop *hop) {
  if (redirect_turns_to_get(status, hop->method, hop->with_body)) {
    hop->method = nullptr;
    hop->with_body = false;
    return true;
  }
  if (hop->with_body && request->body_kind == kBodyReader)
    return request->rewind && request->rewind(request->read_data);
  return true;
}

// ======================================================================
// Transfers
// ======================================================================

int perform_hops(CURL *curl, const TransportRequest *request, long *status, const char **error) {
  HeaderList headers;
  if (!build_header_list(request, &headers)) {
    *error = kErrNoMemory;
    return -1;
  }
  Hop hop{request->url, request->method, request->body_kind != kNoBody};
  HeapText next_url;  // the URL of a redirect, once followed
  auto start = std::chrono::steady_clock::now();
  for (int redirects = 0;; ++redirects) {
    set_hop_options(curl, request, &hop, headers.get());
    if (request->headers) {
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, gather_header);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, request->headers);
    }
    bool follow = false;
    long limit = 0, timeout = 0;
    set_common_options(curl, &follow, &limit, &timeout);
    request->reply->limit = static_cast<size_t>(limit);
    if (request->headers) request->headers->limit = static_cast<size_t>(limit);
    // For HEAD the length announced is that of a body which does not come.
    if (limit > 0 && !is_head(hop.method))
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    // CURLOPT_TIMEOUT bounds the whole request, its redirects included: a
    // later hop gets what the earlier ones left.
    if (redirects > 0 && timeout > 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      long left = timeout > kMaxTimeoutSeconds ? kMaxTimeoutSeconds * 1000L
                                               : timeout * 1000L - static_cast<long>(spent);
      if (left <= 0) {
        *error = kErrTimedOut;
        curl_easy_reset(curl);
        return -1;
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left);
    }

    CURLcode result = curl_easy_perform(curl);
    *status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    if (result != CURLE_OK) {
      *error = failure_text(curl, result, request);
      curl_easy_reset(curl);
      return -1;
    }
    char *location = nullptr, *effective = nullptr;
    NextHop next = kStay;
    if (follow && is_redirect(*status)) {
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
      if (location && effective) next = judge_redirect(effective, location, request, error);
    }
    if (next == kFollow && redirects == kMaxRedirects) {
      *error = kErrTooManyRedirects;
      next = kRefuse;
    }
    // The handle keeps no pointer to this request's memory past this point.
    HeapText copied(next == kFollow ? xstrdup(location) : nullptr);
    curl_easy_reset(curl);
    if (next == kRefuse) return -1;
    if (next == kStay || !next_hop_shape(*status, request, &hop)) return 0;
    next_url = std::move(copied);
    hop.url = next_url.get();
    reply_clear(request->reply);
    reply_clear(request->headers);
  }
}

}  // namespace

int transport_perform(const TransportRequest *request, long *status, const char **error) {
  *status = 0;
  *error = nullptr;
  int result = -1;
  if (!request->url) {
    *error = kErrNoUrl;
  } else if (has_line_break(request->method)) {
    *error = kErrLineBreakInMethod;
  } else {
    bool broken = has_line_break(request->header_line);
    if (request->header_lines)
      for (const char *const *line = request->header_lines; *line && !broken; ++line)
        broken = has_line_break(*line);
    if (broken) {
      *error = kErrLineBreakInHeader;
    } else {
      // A request from inside a callback of this thread's transfer gets a
      // handle of its own; the thread's handle is busy.
      bool nested = t_busy;
      CurlHandle own(nested ? curl_easy_init() : nullptr);
      CURL *curl = nested ? own.get() : thread_handle();
      if (!curl) {
        *error = kErrNoMemory;
      } else {
        t_busy = true;
        result = perform_hops(curl, request, status, error);
        t_busy = nested;
      }
    }
  }
  if (result != 0) {
    reply_clear(request->reply);
    reply_clear(request->headers);
  } else {
    reply_fit(request->reply);
    if (request->headers) reply_fit(request->headers);
  }
  return result;
}

// ======================================================================
// Request with status, headers and body
// ======================================================================

extern "C" {

int oauth_http_request(const char *http_method, const char *url, const char *const *header_lines,
                       const char *body, size_t body_len, OAuthResponse *response) {
  if (!response) return -1;
  *response = OAuthResponse{0, nullptr, nullptr, 0, nullptr};
  if (!body && body_len) {
    response->error = xstrdup("body missing");
    return -1;
  }
  ReplyBuffer reply{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  ReplyBuffer headers{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  TransportRequest request{};
  request.method = http_method;
  request.url = url;
  request.header_lines = header_lines;
  request.exact_headers = true;
  request.body_kind = body ? kBodyBytes : kNoBody;
  request.body = body;
  request.body_len = body_len;
  request.reply = &reply;
  request.headers = &headers;
  const char *error = nullptr;
  int result = transport_perform(&request, &response->status, &error);
  if (result != 0) {
    response->error = xstrdup(error);
    return -1;
  }
  // An empty body is "", never null; so is a missing header block.
  response->body = reply.data ? reply.data : xstrdup("");
  response->body_len = reply.size;
  response->headers = headers.data ? headers.data : xstrdup("");
  return 0;
}

void oauth_response_free(OAuthResponse *response) {
  if (!response) return;
  free(response->headers);
  free(response->body);
  free(response->error);
  *response = OAuthResponse{0, nullptr, nullptr, 0, nullptr};
}

}  // extern "C"
