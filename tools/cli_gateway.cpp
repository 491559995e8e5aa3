// SPDX-License-Identifier: MIT
//
// `kelvorin gateway`: answers nginx auth_request subrequests. nginx asks
// with the original request's method and URI in X-Original-Method and
// X-Original-URI, its Host and Authorization headers as they came; the
// gateway verifies the request with oauth_verify_request() against the
// credentials file and a replay store, and answers
//   204  X-OAuth-Consumer-Key, X-OAuth-Token  (nginx lets the request through)
//   401  WWW-Authenticate: OAuth realm="R", oauth_problem="..."
//   503  the replay check is unavailable (nginx shows the client a 500)
//
//   Sections: the verdict as an answer (problem names, responses), one
//   request (judge(), answer_request()), the log line, the server's life
//   (run_gateway(): options, libmicrohttpd with a thread pool, signals).
//
// The main path: run_gateway() starts the daemon and waits for signals;
// each request runs answer_request() -> judge() -> oauth_verify_request()
// on one of the pool's threads. SIGHUP swaps in a new credentials snapshot
// (requests in flight keep the one they started with); SIGTERM stops
// accepting, lets the requests in flight finish and ends.
#include "cli_gateway.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cli.h"

namespace cli {
namespace {

// ---------------------------------------------------------------------------
// The verdict as an answer
// ---------------------------------------------------------------------------

// The OAuth Problem Reporting names, one per verdict (index: OAuthVerdict).
constexpr const char *kProblems[] = {
    nullptr,                      // OAUTH_VERIFIED
    "parameter_rejected",         // OAUTH_MALFORMED
    "parameter_absent",           // OAUTH_MISSING_PARAMETER (and no Authorization at all)
    "signature_method_rejected",  // OAUTH_UNSUPPORTED_METHOD
    "consumer_key_unknown",       // OAUTH_UNKNOWN_CONSUMER
    "token_rejected",             // OAUTH_UNKNOWN_TOKEN
    "timestamp_refused",          // OAUTH_STALE_TIMESTAMP
    "nonce_used",                 // OAUTH_REPLAYED_NONCE
    "signature_invalid",          // OAUTH_BAD_SIGNATURE
};
constexpr int kProblemCount = sizeof kProblems / sizeof kProblems[0];
static_assert(kProblemCount == OAUTH_BAD_SIGNATURE + 1, "one problem name per verdict");

// Shared answers, made once: libmicrohttpd counts the references of a
// response queued by many connections at once.
struct Answers {
  MHD_Response *refused[kProblemCount] = {};  // 401, by verdict
  MHD_Response *unavailable = nullptr;        // 503
  MHD_Response *misconfigured = nullptr;      // 500

  bool make(const char *realm) {
    for (int v = 1; v < kProblemCount; ++v) {
      refused[v] = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      if (refused[v] == nullptr) return false;
      std::string challenge =
          std::string("OAuth realm=\"") + realm + "\", oauth_problem=\"" + kProblems[v] + "\"";
      if (MHD_add_response_header(refused[v], MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                  challenge.c_str()) != MHD_YES)
        return false;
    }
    unavailable = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    misconfigured = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    return unavailable != nullptr && misconfigured != nullptr;
  }
  ~Answers() {
    for (MHD_Response *r : refused)
      if (r != nullptr) MHD_destroy_response(r);
    if (unavailable != nullptr) MHD_destroy_response(unavailable);
    if (misconfigured != nullptr) MHD_destroy_response(misconfigured);
  }
};

// ---------------------------------------------------------------------------
// The gateway's state
// ---------------------------------------------------------------------------

using CredentialsPtr = std::shared_ptr<const GatewayCredentials>;

struct Gateway {
  const char *credentials_path;
  OAuthNonceStore *store;
  long long max_skew;
  bool trust_forwarded;
  Answers answers;
  std::atomic<int> in_flight{0};

  // The current snapshot; a request copies the pointer once and keeps its
  // snapshot to the end, so a reload never changes a judgement midway.
  CredentialsPtr current() {
    std::lock_guard<std::mutex> hold(lock_);
    return credentials_;
  }
  void replace(GatewayCredentials *next) {
    CredentialsPtr fresh(next, free_gateway_credentials);
    std::lock_guard<std::mutex> hold(lock_);
    credentials_.swap(fresh);
  }  // the old snapshot goes (wiped) with its last request

 private:
  std::mutex lock_;
  CredentialsPtr credentials_;
};

// One line on standard error in one write, so lines from the pool's
// threads never mix.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "kelvorin gateway: ");
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, ap);
  va_end(ap);
  size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
  if (len > sizeof line - 2) len = sizeof line - 2;
  line[len++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, len);
  (void)ignored;
}

// A text from the request as the log may show it: printable ASCII, at most
// 128 bytes; anything else as '?', so no line can be forged.
std::string shown(const char *text) {
  if (text == nullptr || *text == '\0') return "-";
  std::string out;
  for (const char *p = text; *p != '\0' && out.size() < 128; ++p)
    out.push_back(*p > 0x20 && *p < 0x7f && *p != '"' ? *p : '?');
  return out;
}

// ---------------------------------------------------------------------------
// One request
// ---------------------------------------------------------------------------

// What the verifier's callbacks see of one request: the snapshot it is
// judged by, the store, and the consumer key and token they were asked
// about (for the answer's headers and the log).
struct Judgement {
  Gateway *gateway;
  const GatewayCredentials *credentials;
  std::string consumer_key;
  std::string token;
};

char *consumer_secret(void *context, const char *consumer_key, int method) {
  Judgement *j = static_cast<Judgement *>(context);
  j->consumer_key = consumer_key;
  return gateway_consumer_secret(j->credentials, consumer_key, method);
}

char *token_secret(void *context, const char *consumer_key, const char *token) {
  Judgement *j = static_cast<Judgement *>(context);
  j->token = token;
  return gateway_token_secret(j->credentials, consumer_key, token);
}

// The secret callbacks need the context for the snapshot, so the store is
// called from here with its own pointer.
int nonce_is_new(void *context, const char *consumer_key, const char *token, const char *nonce,
                 long long timestamp) {
  Judgement *j = static_cast<Judgement *>(context);
  return oauth_nonce_store_check(j->gateway->store, consumer_key, token, nonce, timestamp);
}

const char *header(MHD_Connection *c, const char *name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

// A form body carries signed parameters, and nginx hands an auth_request
// subrequest no body: such a request cannot be judged here.
bool is_form(const char *content_type) {
  if (content_type == nullptr) return false;
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  std::string_view t(content_type);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  if (t.size() < kForm.size() || strncasecmp(t.data(), kForm.data(), kForm.size()) != 0)
    return false;
  t.remove_prefix(kForm.size());
  return t.empty() || t.front() == ';' || t.front() == ' ' || t.front() == '\t';
}

bool is_plain_host(const char *host) {
  if (host == nullptr || *host == '\0') return false;
  for (const char *p = host; *p != '\0'; ++p)
    if (*p <= 0x20 || *p >= 0x7f || std::strchr("/?#@\\\"", *p) != nullptr) return false;
  return true;
}

// The status, and for 401 the verdict behind it.
struct Outcome {
  unsigned status;
  int verdict;           // an OAuthVerdict, or -1 before the verifier ran
  const char *why;       // for the log when the verifier did not run
};

Outcome judge(MHD_Connection *c, const char *own_method, Judgement *j) {
  Gateway *g = j->gateway;
  const char *uri = header(c, "X-Original-URI");
  const char *host = header(c, MHD_HTTP_HEADER_HOST);
  if (uri == nullptr || uri[0] != '/')
    return {MHD_HTTP_INTERNAL_SERVER_ERROR, -1, "no X-Original-URI (see the nginx example)"};
  if (!is_plain_host(host)) return {MHD_HTTP_UNAUTHORIZED, OAUTH_MALFORMED, "invalid Host"};
  const char *method = header(c, "X-Original-Method");
  if (method == nullptr) method = own_method;
  const char *scheme = "http";
  if (g->trust_forwarded) {
    const char *proto = header(c, "X-Forwarded-Proto");
    if (proto != nullptr && strcasecmp(proto, "https") == 0) scheme = "https";
    else if (proto != nullptr && strcasecmp(proto, "http") != 0)
      return {MHD_HTTP_UNAUTHORIZED, OAUTH_MALFORMED, "invalid X-Forwarded-Proto"};
  }
  const char *content_type = header(c, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (is_form(content_type))
    return {MHD_HTTP_UNAUTHORIZED, OAUTH_MISSING_PARAMETER, "form body (not seen here)"};
  const char *authorization = header(c, MHD_HTTP_HEADER_AUTHORIZATION);

  std::string url = std::string(scheme) + "://" + host + uri;
  OAuthVerifier verifier;
  std::memset(&verifier, 0, sizeof verifier);
  verifier.context = j;
  verifier.consumer_secret = consumer_secret;
  verifier.token_secret = token_secret;
  verifier.nonce_is_new = nonce_is_new;
  verifier.max_skew = g->max_skew;
  // Every method: a shared secret serves HMAC and PLAINTEXT, a certificate
  // the RSA methods (the callback tells them apart), and the library takes
  // PLAINTEXT only over https (with --trust-forwarded and nginx's
  // X-Forwarded-Proto), since its signature is the secret itself.
  verifier.accepted = 1u << METHOD_HMAC_SHA1 | 1u << METHOD_HMAC_SHA256 |
                      1u << METHOD_HMAC_SHA512 | 1u << METHOD_RSA_SHA1 |
                      1u << METHOD_RSA_SHA256 | 1u << METHOD_RSA_SHA512 | 1u << METHOD_PLAINTEXT;
  // nginx passes no body: a body hash can only match an empty body, so a
  // request with a body and oauth_body_hash fails closed here.
  int verdict =
      oauth_verify_request(&verifier, method, url.c_str(), authorization, content_type, "", 0);
  // A PLAINTEXT signature in the query is the secret itself.
  OPENSSL_cleanse(&url[0], url.size());
  if (verdict == OAUTH_VERIFIED) return {MHD_HTTP_NO_CONTENT, verdict, nullptr};
  if (verdict == OAUTH_UNAVAILABLE) return {MHD_HTTP_SERVICE_UNAVAILABLE, verdict, nullptr};
  if (verdict < 0 || verdict >= kProblemCount) verdict = OAUTH_MALFORMED;
  return {MHD_HTTP_UNAUTHORIZED, verdict, nullptr};
}

// The client as the log shows it: the peer (nginx), or with
// --trust-forwarded the X-Real-IP nginx sets.
std::string client_of(MHD_Connection *c, const Gateway *g) {
  if (g->trust_forwarded) {
    const char *real = header(c, "X-Real-IP");
    if (real != nullptr) return shown(real);
  }
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char host[NI_MAXHOST];
  if (info == nullptr || info->client_addr == nullptr) return "-";
  socklen_t len = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                           : sizeof(sockaddr_in);
  if (getnameinfo(info->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "-";
  return host;
}

// Marks a connection's request between its first call and its completion.
char gRequestMark;

MHD_Result answer_request(void *cls, MHD_Connection *c, const char *, const char *method,
                          const char *, const char *, size_t *upload_data_size, void **request) {
  Gateway *g = static_cast<Gateway *>(cls);
  if (*request == nullptr) {
    // The first call has the headers only; the answer comes with the next.
    *request = &gRequestMark;
    g->in_flight.fetch_add(1);
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;  // nginx sends none; anything else is dropped
    return MHD_YES;
  }
  CredentialsPtr credentials = g->current();
  Judgement j{g, credentials.get(), std::string(), std::string()};
  Outcome o = judge(c, method, &j);
  MHD_Response *response = nullptr;
  bool own = false;
  if (o.status == MHD_HTTP_NO_CONTENT) {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    own = true;
    // Both values were found in the credentials file: plain tokens, safe
    // in a header. A two-legged request has no token (and libmicrohttpd
    // takes no empty header value): nginx's variable is then empty.
    if (response == nullptr ||
        MHD_add_response_header(response, "X-OAuth-Consumer-Key", j.consumer_key.c_str()) !=
            MHD_YES ||
        (!j.token.empty() &&
         MHD_add_response_header(response, "X-OAuth-Token", j.token.c_str()) != MHD_YES)) {
      if (response != nullptr) MHD_destroy_response(response);
      return MHD_NO;
    }
  } else if (o.status == MHD_HTTP_UNAUTHORIZED) {
    response = g->answers.refused[o.verdict];
  } else if (o.status == MHD_HTTP_SERVICE_UNAVAILABLE) {
    response = g->answers.unavailable;
  } else {
    response = g->answers.misconfigured;
  }
  const char *verdict = o.why != nullptr  ? o.why
                        : o.verdict >= 0 ? oauth_verdict_text(o.verdict)
                                          : "-";
  log_line("%u consumer=%s verdict=\"%s\" client=%s", o.status,
           shown(j.consumer_key.c_str()).c_str(), verdict, client_of(c, g).c_str());
  MHD_Result queued = MHD_queue_response(c, o.status, response);
  if (own) MHD_destroy_response(response);
  return queued;
}

void request_completed(void *cls, MHD_Connection *, void **request,
                       MHD_RequestTerminationCode) {
  if (*request == nullptr) return;
  *request = nullptr;
  static_cast<Gateway *>(cls)->in_flight.fetch_sub(1);
}

void mhd_log(void *, const char *format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
  log_line("libmicrohttpd: %s", text);
}

// ---------------------------------------------------------------------------
// The server's life
// ---------------------------------------------------------------------------

// "127.0.0.1:9180", "[::1]:9180", "0.0.0.0:9180".
bool parse_listen(const char *text, sockaddr_storage *addr, socklen_t *len) {
  std::string_view t(text);
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == t.size()) return false;
  std::string host(t.substr(0, colon));
  std::string_view port_text = t.substr(colon + 1);
  unsigned port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9' || port > 65535) return false;
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535) return false;
  std::memset(addr, 0, sizeof *addr);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a;
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
  }
  sockaddr_in *a = reinterpret_cast<sockaddr_in *>(addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  *len = sizeof *a;
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

void reload(Gateway *g) {
  std::string error;
  GatewayCredentials *next = load_gateway_credentials(g->credentials_path, &error);
  if (next == nullptr) {
    log_line("credentials not reloaded, the previous ones stay: %s", error.c_str());
    return;
  }
  size_t consumers = gateway_consumer_count(next), tokens = gateway_token_count(next);
  g->replace(next);
  log_line("credentials reloaded: %zu consumers, %zu tokens", consumers, tokens);
}

// A pool thread per processor, within bounds: the work is short and CPU
// bound (one HMAC or RSA verification), a Redis store adds a round trip.
unsigned pool_size() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 2) n = 2;
  if (n > 32) n = 32;
  return static_cast<unsigned>(n);
}

// A count above 0, at most 2^40 (the store refuses what no memory holds).
bool parse_count(const char *text, size_t *out) {
  size_t v = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9' && v <= (size_t{1} << 40); ++p)
    v = v * 10 + static_cast<size_t>(*p - '0');
  if (p == text || *p != '\0' || v == 0 || v > (size_t{1} << 40)) return false;
  *out = v;
  return true;
}

struct DaemonOwner {
  MHD_Daemon *daemon = nullptr;
  ~DaemonOwner() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
};

struct StoreOwner {
  OAuthNonceStore *store = nullptr;
  ~StoreOwner() { oauth_nonce_store_free(store); }
};

}  // namespace

int run_gateway(const Options *o) {
  // Gateway is declared first so that it outlives the daemon below.
  Gateway g;
  g.credentials_path = o->value[kOptionCredentials];
  g.max_skew = 0;
  g.trust_forwarded = given(o, kOptionTrustForwarded);
  int status = parse_seconds("--max-skew", o->value[kOptionMaxSkew], &g.max_skew);
  if (status != kExitOk) return status;
  const char *realm = o->value[kOptionRealm] != nullptr ? o->value[kOptionRealm] : "kelvorin";
  status = check_realm(realm);
  if (status != kExitOk) return status;
  sockaddr_storage addr;
  socklen_t addr_len = 0;
  if (!parse_listen(o->value[kOptionListen], &addr, &addr_len))
    return fail(kExitUsage, "--listen: give ADDR:PORT, for instance 127.0.0.1:9180 or [::1]:9180");

  size_t max_nonces = 0;
  if (given(o, kOptionMaxNonces) && !parse_count(o->value[kOptionMaxNonces], &max_nonces))
    return fail(kExitUsage, "option '--max-nonces' needs a whole number above 0");
  if (max_nonces != 0 && given(o, kOptionNonceStore))
    return fail(kExitUsage, "--max-nonces sizes the in-process store, not Redis");

  std::string error;
  GatewayCredentials *first = load_gateway_credentials(g.credentials_path, &error);
  if (first == nullptr) return fail(kExitUsage, "%s", error.c_str());
  g.replace(first);
  StoreOwner store;
  store.store = open_nonce_store(o->value[kOptionNonceStore], g.max_skew,
                                 max_nonces, &error);
  if (store.store == nullptr) return fail(kExitUsage, "%s", error.c_str());
  g.store = store.store;
  if (!g.answers.make(realm)) return fail(kExitRequest, "cannot prepare the answers");

  // The signals are taken by sigwait() below; the pool's threads inherit
  // the mask and never see them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                   MHD_USE_ERROR_LOG;
  if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  DaemonOwner d;
  // Idle keep-alive connections from nginx's upstream pool are closed after
  // two minutes, longer than nginx's own keepalive_timeout of one.
  d.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &answer_request, &g, MHD_OPTION_EXTERNAL_LOGGER, &mhd_log,
      nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
      MHD_OPTION_THREAD_POOL_SIZE, pool_size(), MHD_OPTION_CONNECTION_TIMEOUT, 120u,
      MHD_OPTION_NOTIFY_COMPLETED, &request_completed, &g, MHD_OPTION_END);
  if (d.daemon == nullptr)
    return fail(kExitRequest, "cannot listen on %s", o->value[kOptionListen]);
  const MHD_DaemonInfo *bound = MHD_get_daemon_info(d.daemon, MHD_DAEMON_INFO_BIND_PORT);
  log_line("listening on %s (port %u), %u threads, %s nonce store, window %llds",
           o->value[kOptionListen], bound != nullptr ? bound->port : 0u, pool_size(),
           nonce_store_kind(o->value[kOptionNonceStore]), 2 * (g.max_skew > 0 ? g.max_skew : 600));

  for (;;) {
    int s = 0;
    if (sigwait(&signals, &s) != 0) continue;
    if (s == SIGHUP) {
      reload(&g);
      continue;
    }
    break;
  }
  // Stop accepting, let the requests in flight be answered (bounded: a
  // stuck client must not hold the shutdown), then close the rest.
  MHD_socket listener = MHD_quiesce_daemon(d.daemon);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  MHD_stop_daemon(d.daemon);
  d.daemon = nullptr;
  if (listener != MHD_INVALID_SOCKET) close(listener);
  log_line("stopped");
  return kExitOk;
}

}  // namespace cli
