// SPDX-License-Identifier: MIT
// Many signed requests at once: oauth_send_many() on one libcurl multi
// handle, driven by the calling thread.
//
// Map:
//   the settings of a call    options over the CURLOPT_* environment over
//                             the defaults, read once per call
//   Retry-After and headers   send_many_retry_after_ms, send_many_header_value
//   signing one attempt       sign_attempt: the Authorization line, the
//                             signed URL or the signed form body
//   a job                     one request's state across its attempts
//   starting an attempt       start_attempt: sign, describe it as a
//                             TransportRequest, set the easy handle, add it
//   a finished transfer       finish_transfer: the reply, a redirect to
//                             follow, a retry to wait for, or the failure
//   the loop                  run_batch: keeps every lane busy
//   oauth_send_many()         at the end of the file: the main path
//
// Why the signature is made when the transfer starts, not for all requests
// up front: with 16 lanes and 5,000 requests the last one leaves long after
// the first, and a service refuses a timestamp outside its window (often a
// few minutes) or a nonce it has seen. A redirect and a retry are signed
// afresh for the same reasons (RFC 5849, 3.3).
#include "send_many.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "handles.h"
#include "kelvorin.h"
#include "text.h"
#include "transport.h"
#include "xmalloc.h"

namespace {

constexpr int kDefaultLanes = 16;
// libcurl before 8.3 follows redirects without limit; 30 is what later
// libcurl applies by default, and transport_perform() too.
constexpr int kEnvRedirectHops = 30;
constexpr long kDefaultTimeoutMs = 300L * 1000L;
constexpr long kDefaultConnectTimeoutMs = 30L * 1000L;
constexpr long long kDefaultReplyLimit = 1LL << 30;
constexpr long kMaxRetryWaitMs = 60L * 1000L;
// A retry that names no wait (a 503 without Retry-After, a refused
// connection) waits one second, as curl --retry does first.
constexpr long kDefaultRetryWaitMs = 1000L;
// Longer waits for a socket are cut to this, so that the loop looks at its
// deadlines and retries at least this often.
constexpr int kMaxPollMs = 1000;

constexpr const char kErrRefusedOptions[] =
    "a sink, a progress callback or a body file cannot apply to many requests";
constexpr const char kErrNoUrl[] = "no URL given";
constexpr const char kErrBodyMissing[] = "body missing";
constexpr const char kErrLineBreakInHeader[] = "header line holds a line break";
constexpr const char kErrLineBreakInMethod[] = "method holds a line break";
constexpr const char kErrLineBreakInType[] = "content type holds a line break";
constexpr const char kErrNoConsumerKey[] = "no consumer key given";
constexpr const char kErrCannotSign[] =
    "request cannot be signed (bad method word, realm, body or key)";
constexpr const char kErrPlacement[] = "unknown placement of the protocol parameters";
constexpr const char kErrBodyPlacement[] = "only a form body can carry the signature";
constexpr const char kErrQueryWithForm[] =
    "a form body cannot go with the signature in the query";
constexpr const char kErrNoMemory[] = "not enough memory";
constexpr const char kErrTimedOut[] = "timed out";
constexpr const char kErrTooManyRedirects[] = "too many redirects";
constexpr const char kFormType[] = "application/x-www-form-urlencoded";

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// ======================================================================
// The settings of a call
// ======================================================================

// What every request of the call takes: the caller's options over the
// environment's CURLOPT_* variables over the defaults.
struct Settings {
  int placement;
  bool omit_body_hash;
  long timeout_ms;
  long connect_timeout_ms;
  int max_hops;  // redirects followed; 0: none
  const char *ca_file;
  const char *ca_path;
  bool insecure;
  long long reply_limit;  // 0: none
  int retries;
  const char *user_agent;
};

// The options as far as the caller's struct holds them; the rest zero.
OAuthRequestOptions options_that_fit(const OAuthRequestOptions *options) {
  OAuthRequestOptions fitted;
  std::memset(&fitted, 0, sizeof fitted);
  if (options && options->size > 0) {
    size_t bytes = options->size < sizeof fitted ? options->size : sizeof fitted;
    std::memcpy(&fitted, options, bytes);
  }
  return fitted;
}

bool refuses(const OAuthRequestOptions &o) { return o.sink || o.progress || o.body_file; }

long env_milliseconds(const char *name, long fallback) {
  long seconds = 0;
  if (!env_whole_number(name, &seconds) || seconds <= 0) return fallback;
  // More than a few weeks is as good as none, and must not overflow.
  constexpr long kMaxSeconds = 1L << 20;
  return (seconds > kMaxSeconds ? kMaxSeconds : seconds) * 1000L;
}

Settings settings_of(const OAuthRequestOptions &o) {
  Settings s{};
  s.placement = o.placement;
  s.omit_body_hash = o.omit_body_hash == 1;
  s.timeout_ms = o.timeout_ms > 0 ? o.timeout_ms : env_milliseconds("CURLOPT_TIMEOUT", kDefaultTimeoutMs);
  s.connect_timeout_ms = o.connect_timeout_ms > 0
                             ? o.connect_timeout_ms
                             : env_milliseconds("CURLOPT_CONNECTTIMEOUT", kDefaultConnectTimeoutMs);
  if (o.follow_redirects > 0) {
    s.max_hops = o.follow_redirects;
  } else if (o.follow_redirects == 0) {
    long follow = 0;
    s.max_hops = env_whole_number("CURLOPT_FOLLOWLOCATION", &follow) && follow != 0
                     ? kEnvRedirectHops
                     : 0;
  }
  s.ca_file = o.ca_file;
  s.ca_path = o.ca_path;
  s.insecure = o.insecure == 1;
  long limit = 0;
  if (o.max_reply_bytes > 0) s.reply_limit = o.max_reply_bytes;
  else if (o.max_reply_bytes < 0) s.reply_limit = 0;
  else if (env_whole_number("CURLOPT_MAXFILESIZE", &limit) && limit >= 0) s.reply_limit = limit;
  else s.reply_limit = kDefaultReplyLimit;
  s.retries = o.retries > 0 ? o.retries : 0;
  s.user_agent = o.user_agent;
  return s;
}

// ======================================================================
// Signing one attempt
// ======================================================================

// "application/x-www-form-urlencoded" in any case, parameters after ';'.
bool is_form_type(const char *type) {
  if (!type) return false;
  while (*type == ' ' || *type == '\t') ++type;
  size_t length = sizeof kFormType - 1;
  if (strncasecmp(type, kFormType, length) != 0) return false;
  const char *rest = type + length;
  while (*rest == ' ' || *rest == '\t') ++rest;
  return *rest == '\0' || *rest == ';';
}

// What one attempt sends beside the caller's request: each null when the
// placement does not change that part. All may hold the secrets
// (PLAINTEXT), so all are wiped.
struct Signature {
  SecretText url;        // query placement: the URL with the protocol parameters
  SecretText line;       // header placement: "Authorization: OAuth ..."
  SecretText body;       // body placement: the form with the protocol parameters
};

// The URL with name=value added to its query (before any fragment).
char *with_query_parameter(const char *url, const char *name, const char *value) {
  const char *fragment = strchr(url, '#');
  size_t head = fragment ? static_cast<size_t>(fragment - url) : strlen(url);
  bool has_query = memchr(url, '?', head) != nullptr;
  TextBuilder out{nullptr, 0, 0};
  text_append(&out, url, head);
  text_append_cstr(&out, has_query ? "&" : "?");
  text_append_cstr(&out, name);
  text_append_cstr(&out, "=");
  text_append_cstr(&out, value);
  if (fragment) text_append_cstr(&out, fragment);
  return out.text;
}

// Signs the attempt of method_word to url with body. Returns null, or the
// static text that says why it cannot be signed.
const char *sign_attempt(const OAuthCredentials *c, const Settings &s, const char *method_word,
                         const char *url, const char *content_type, const char *body,
                         size_t body_len, Signature *out) {
  bool form = body && is_form_type(content_type);
  // With the body hash left out, a non-form body is not signed at all.
  bool hash_body = body && !form && !s.omit_body_hash;
  switch (s.placement) {
    case OAUTH_IN_HEADER: {
      SecretText value(oauth_sign_header(method_word, url, form || hash_body ? content_type : nullptr,
                                         form || hash_body ? body : nullptr,
                                         form || hash_body ? body_len : 0, c->method, c->realm,
                                         c->consumer_key, c->consumer_secret, c->token,
                                         c->token_secret));
      if (!value) return kErrCannotSign;
      TextBuilder line{nullptr, 0, 0};
      text_append_cstr(&line, "Authorization: ");
      text_append_cstr(&line, value.get());
      out->line.reset(line.text);
      return nullptr;
    }
    case OAUTH_IN_QUERY: {
      if (form) return kErrQueryWithForm;
      SecretText target;
      if (hash_body) {
        HeapText hash(oauth_body_hash_data2(body_len, body, c->method));
        // PLAINTEXT has no digest: its body goes unhashed.
        if (hash) {
          const char *value = strchr(hash.get(), '=');
          HeapText escaped(oauth_url_escape(value ? value + 1 : ""));
          target.reset(with_query_parameter(url, "oauth_body_hash", escaped.get()));
        }
      }
      out->url.reset(oauth_sign_url2(target ? target.get() : url, nullptr, c->method, method_word,
                                     c->consumer_key, c->consumer_secret, c->token,
                                     c->token_secret));
      return out->url ? nullptr : kErrCannotSign;
    }
    case OAUTH_IN_BODY: {
      if (body && !form) return kErrBodyPlacement;
      // The form's fields join the URL's query for signing; the protocol
      // parameters come back with them as the body to send.
      TextBuilder joined{nullptr, 0, 0};
      text_append_cstr(&joined, url);
      if (body && body_len) {
        text_append_cstr(&joined, strchr(url, '?') ? "&" : "?");
        text_append(&joined, body, body_len);
      }
      SecretText target(joined.text);
      char *post = nullptr;
      out->url.reset(oauth_sign_url2(target.get(), &post, c->method, method_word, c->consumer_key,
                                     c->consumer_secret, c->token, c->token_secret));
      out->body.reset(post);
      return out->url && out->body ? nullptr : kErrCannotSign;
    }
    default: return kErrPlacement;
  }
}

// ======================================================================
// A job: one request across its attempts
// ======================================================================

struct Job {
  const OAuthRequest *request;
  size_t index;
  // The hop to send next: its URL (null: the request's), method word (null:
  // libcurl's own) and whether the body goes.
  HeapText hop_url;
  const char *method;
  bool with_body;
  int hops;
  int retries;
  bool started;
  Clock::time_point first_start;  // the whole request's timeout counts from here
  Clock::time_point due;          // a retry waits until then
  // The attempt in flight.
  ReplyBuffer reply;
  ReplyBuffer headers;
  Signature signature;
  HeaderList header_list;
  const char **lines;  // the caller's lines, then the Content-Type line, then null
  HeapText type_line;
  TransportRequest transfer;
};

void reply_reset(ReplyBuffer *reply) {
  transport_reply_clear(reply);
  *reply = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
}

// The lines every attempt of the job sends: the caller's and Content-Type.
void job_lines(Job *job) {
  const OAuthRequest *r = job->request;
  size_t count = 0;
  if (r->header_lines)
    while (r->header_lines[count]) ++count;
  job->lines = static_cast<const char **>(xcalloc(count + 2, sizeof *job->lines));
  for (size_t i = 0; i < count; ++i) job->lines[i] = r->header_lines[i];
  if (r->content_type) {
    TextBuilder line{nullptr, 0, 0};
    text_append_cstr(&line, "Content-Type: ");
    text_append_cstr(&line, r->content_type);
    job->type_line.reset(line.text);
    job->lines[count] = job->type_line.get();
  }
}

// Why the request cannot go out at all, or null.
const char *refusal(const OAuthCredentials *credentials, const OAuthRequest *r) {
  if (!r->url) return kErrNoUrl;
  if (!r->body && r->body_len) return kErrBodyMissing;
  if (transport_has_line_break(r->http_method)) return kErrLineBreakInMethod;
  if (transport_has_line_break(r->content_type)) return kErrLineBreakInType;
  if (r->header_lines)
    for (const char *const *line = r->header_lines; *line; ++line)
      if (transport_has_line_break(*line)) return kErrLineBreakInHeader;
  if (credentials && !credentials->consumer_key) return kErrNoConsumerKey;
  return nullptr;
}

// ======================================================================
// The call's state
// ======================================================================

struct Lane {
  CURL *curl;
  Job *job;  // null: free
};

void release_multi(CURLM *multi) { curl_multi_cleanup(multi); }
void release_share(CURLSH *share) { curl_share_cleanup(share); }
using MultiHandle = std::unique_ptr<CURLM, Release<release_multi>>;
using ShareHandle = std::unique_ptr<CURLSH, Release<release_share>>;

struct Batch {
  const OAuthCredentials *credentials;
  Settings settings;
  const OAuthRequest *requests;
  size_t count;
  OAuthResponse *responses;
  int *results;
  Job *jobs;
  size_t next;  // the first request not started yet
  Lane *lanes;
  int lane_count;
  int busy;  // lanes in flight
  Job **waiting;  // retries waiting for their time
  size_t waiting_count;
  size_t replies;
  CURLM *multi;
};

void finish_job(Batch *b, Job *job, int result, const char *error, long status) {
  OAuthResponse *response = &b->responses[job->index];
  b->results[job->index] = result;
  response->status = status;
  if (result == 0) {
    transport_reply_fit(&job->reply);
    transport_reply_fit(&job->headers);
    response->body = job->reply.data ? job->reply.data : xstrdup("");
    response->body_len = job->reply.size;
    response->headers = job->headers.data ? job->headers.data : xstrdup("");
    job->reply = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
    job->headers = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
    ++b->replies;
  } else {
    response->error = xstrdup(error);
    reply_reset(&job->reply);
    reply_reset(&job->headers);
  }
  // What the job held for its attempts goes now, not at the end of the
  // call: a long batch holds only what its lanes are sending.
  job->signature = Signature{};
  job->header_list.reset();
  job->hop_url.reset();
  job->type_line.reset();
  free(job->lines);
  job->lines = nullptr;
}

// ======================================================================
// Starting an attempt
// ======================================================================

// The options every transfer of the call takes, set once on each lane's
// handle: the transport core's (the environment's variables among them),
// then the caller's options over them.
void lane_options(CURL *curl, const Settings &s, CURLSH *share) {
  bool env_follow = false;
  long env_limit = 0;
  transport_set_common(curl, &env_follow, &env_limit);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  if (s.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file);
  if (s.ca_path) curl_easy_setopt(curl, CURLOPT_CAPATH, s.ca_path);
  if (s.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (s.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent);
  // HTTP/2 where TLS offers it; a transfer waits for a connection that
  // may multiplex rather than open one more of its own.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
}

// Signs the job's next hop and puts it on the lane's easy handle into the
// multi handle. False when it could not start: the job is then finished.
bool start_attempt(Batch *b, Lane *lane, Job *job) {
  const OAuthRequest *r = job->request;
  const Settings &s = b->settings;
  auto now = Clock::now();
  if (!job->started) {
    job->started = true;
    job->first_start = now;
    job->method = r->http_method;
    job->with_body = r->body != nullptr;
    job_lines(job);
  }
  long long left = s.timeout_ms - ms_since(job->first_start, now);
  if (left <= 0) {
    finish_job(b, job, CURLE_OPERATION_TIMEDOUT, kErrTimedOut, 0);
    return false;
  }
  const char *url = job->hop_url ? job->hop_url.get() : r->url;
  const char *body = job->with_body ? r->body : nullptr;
  size_t body_len = job->with_body ? r->body_len : 0;
  job->signature = Signature{};
  if (b->credentials) {
    const char *word = job->method ? job->method : (body ? "POST" : "GET");
    const char *why = sign_attempt(b->credentials, s, word, url, job->with_body ? r->content_type : nullptr,
                                   body, body_len, &job->signature);
    if (why) {
      finish_job(b, job, -1, why, 0);
      return false;
    }
  }
  if (job->signature.body) {
    body = job->signature.body.get();
    body_len = strlen(body);
  }

  TransportRequest *t = &job->transfer;
  *t = TransportRequest{};
  t->method = job->method;
  t->url = job->signature.url ? job->signature.url.get() : url;
  t->header_lines = job->lines;
  t->header_line = job->signature.line.get();
  t->exact_headers = true;
  t->body_kind = body ? kBodyBytes : kNoBody;
  t->body = body;
  t->body_len = body_len;
  t->reply = &job->reply;
  t->headers = &job->headers;
  job->header_list.reset();
  if (!transport_header_list(t, &job->header_list)) {
    finish_job(b, job, CURLE_OUT_OF_MEMORY, kErrNoMemory, 0);
    return false;
  }

  CURL *curl = lane->curl;
  // The lane's handle keeps the options of the call (lane_options); what
  // the previous transfer set for its request goes back to a plain GET.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  TransportHop hop{t->url, job->method, body != nullptr};
  transport_set_hop(curl, t, &hop, job->header_list.get());
  job->reply.limit = static_cast<size_t>(s.reply_limit);
  job->headers.limit = static_cast<size_t>(s.reply_limit);
  bool head = job->method && strcmp(job->method, "HEAD") == 0;
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(head ? 0 : s.reply_limit));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(curl, CURLOPT_PRIVATE, lane);
  if (curl_multi_add_handle(b->multi, curl) != CURLM_OK) {
    finish_job(b, job, CURLE_OUT_OF_MEMORY, kErrNoMemory, 0);
    return false;
  }
  lane->job = job;
  ++b->busy;
  return true;
}

// ======================================================================
// A finished transfer
// ======================================================================

// The wait before a retry of the reply on lane, in milliseconds; -1 when
// the reply is not one to retry.
long retry_wait(const Job *job, long status) {
  if (status != 429 && status != 503) return -1;
  char value[64];
  if (!job->headers.data ||
      !send_many_header_value(job->headers.data, "Retry-After", value, sizeof value))
    return kDefaultRetryWaitMs;
  long wait = send_many_retry_after_ms(value, static_cast<long long>(time(nullptr)));
  return wait < 0 ? kDefaultRetryWaitMs : wait;
}

// Puts the job aside until its retry may start (wait_ms from now), or
// gives up when the wait would pass its timeout: false then.
bool schedule_retry(Batch *b, Job *job, long wait_ms) {
  auto now = Clock::now();
  if (ms_since(job->first_start, now) + wait_ms >= b->settings.timeout_ms) return false;
  ++job->retries;
  job->due = now + std::chrono::milliseconds(wait_ms);
  reply_reset(&job->reply);
  reply_reset(&job->headers);
  b->waiting[b->waiting_count++] = job;
  return true;
}

// What the transfer on lane ended in. Returns true when the job goes on
// at once on the same lane (a redirect hop).
bool finish_transfer(Batch *b, Lane *lane, CURLcode result) {
  Job *job = lane->job;
  CURL *curl = lane->curl;
  const Settings &s = b->settings;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    // A connection refused never carried the request: sending it again,
    // newly signed, cannot do it twice.
    if (result == CURLE_COULDNT_CONNECT && job->retries < s.retries &&
        schedule_retry(b, job, kDefaultRetryWaitMs))
      return false;
    finish_job(b, job, result, transport_failure_text(curl, result, &job->transfer), status);
    return false;
  }
  if (s.max_hops > 0 && transport_is_redirect(status)) {
    char *location = nullptr, *effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const char *error = nullptr;
    TransportNext next = kTransportStay;
    if (location && effective)
      next = transport_judge_redirect(effective, location, &job->transfer, &error);
    if (next == kTransportRefuse) {
      bool memory = error && strcmp(error, kErrNoMemory) == 0;
      finish_job(b, job, memory ? CURLE_OUT_OF_MEMORY : CURLE_UNSUPPORTED_PROTOCOL,
                 error ? error : kErrNoMemory, status);
      return false;
    }
    if (next == kTransportFollow) {
      if (job->hops == s.max_hops) {
        finish_job(b, job, CURLE_TOO_MANY_REDIRECTS, kErrTooManyRedirects, status);
        return false;
      }
      TransportHop hop{location, job->method, job->with_body};
      if (transport_next_hop(status, &job->transfer, &hop)) {
        // The location lives in the handle until it is reset.
        job->hop_url.reset(xstrdup(location));
        job->method = hop.method;
        job->with_body = hop.with_body;
        ++job->hops;
        reply_reset(&job->reply);
        reply_reset(&job->headers);
        return true;
      }
    }
  }
  if (job->retries < s.retries) {
    long wait = retry_wait(job, status);
    if (wait >= 0 && schedule_retry(b, job, wait)) return false;
  }
  finish_job(b, job, 0, nullptr, status);
  return false;
}

// ======================================================================
// The loop
// ======================================================================

// The next job to start: a retry whose time has come, else the next
// request not started; null when there is none now.
Job *next_job(Batch *b, Clock::time_point now) {
  for (size_t i = 0; i < b->waiting_count; ++i) {
    Job *job = b->waiting[i];
    if (job->due <= now) {
      b->waiting[i] = b->waiting[--b->waiting_count];
      return job;
    }
  }
  while (b->next < b->count) {
    size_t index = b->next++;
    Job *job = &b->jobs[index];
    const char *why = refusal(b->credentials, job->request);
    if (!why) return job;
    finish_job(b, job, -1, why, 0);
  }
  return nullptr;
}

// Milliseconds until the first waiting retry is due (0 when one is), or
// kMaxPollMs when none waits.
int poll_timeout(const Batch *b, Clock::time_point now) {
  long long soonest = kMaxPollMs;
  for (size_t i = 0; i < b->waiting_count; ++i) {
    long long until = -ms_since(b->waiting[i]->due, now);
    if (until < soonest) soonest = until < 0 ? 0 : until;
  }
  return static_cast<int>(soonest);
}

void fill_lanes(Batch *b) {
  auto now = Clock::now();
  for (int i = 0; i < b->lane_count && b->busy < b->lane_count; ++i) {
    Lane *lane = &b->lanes[i];
    while (!lane->job) {
      Job *job = next_job(b, now);
      if (!job) return;
      if (start_attempt(b, lane, job)) break;
    }
  }
}

void free_lane(Batch *b, Lane *lane) {
  curl_multi_remove_handle(b->multi, lane->curl);
  lane->job = nullptr;
  --b->busy;
}

void run_batch(Batch *b) {
  for (;;) {
    fill_lanes(b);
    if (b->busy == 0 && b->waiting_count == 0 && b->next >= b->count) return;
    int running = 0;
    curl_multi_perform(b->multi, &running);
    bool finished = false;
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(b->multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Lane *lane = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&lane));
      CURLcode result = message->data.result;
      Job *job = lane->job;
      bool again = finish_transfer(b, lane, result);
      free_lane(b, lane);
      // A redirect hop goes on at once; should it not start, it finished.
      if (again) start_attempt(b, lane, job);
      finished = true;
    }
    if (finished) continue;
    int timeout = poll_timeout(b, Clock::now());
    if (b->busy > 0) curl_multi_poll(b->multi, nullptr, 0, timeout, nullptr);
    else if (timeout > 0) curl_multi_poll(b->multi, nullptr, 0, timeout, nullptr);
  }
}

}  // namespace

// ======================================================================
// Retry-After and header values
// ======================================================================

int send_many_lanes(int max_parallel, size_t count) {
  size_t lanes = max_parallel > 0 ? static_cast<size_t>(max_parallel) : kDefaultLanes;
  if (lanes > count) lanes = count;
  return lanes < 1 ? 1 : static_cast<int>(lanes);
}

long send_many_retry_after_ms(const char *value, long long now) {
  if (!value) return -1;
  while (*value == ' ' || *value == '\t') ++value;
  if (*value >= '0' && *value <= '9') {
    long long seconds = 0;
    const char *p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
      seconds = seconds * 10 + (*p - '0');
      if (seconds > kMaxRetryWaitMs / 1000) seconds = kMaxRetryWaitMs / 1000;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return -1;
    return static_cast<long>(seconds * 1000);
  }
  // An HTTP-date: libcurl reads the three forms RFC 9110, 5.6.7 names.
  time_t when = curl_getdate(value, nullptr);
  if (when == static_cast<time_t>(-1)) return -1;
  long long seconds = static_cast<long long>(when) - now;
  if (seconds <= 0) return 0;
  if (seconds > kMaxRetryWaitMs / 1000) seconds = kMaxRetryWaitMs / 1000;
  return static_cast<long>(seconds * 1000);
}

bool send_many_header_value(const char *headers, const char *name, char *out, size_t size) {
  if (!headers || !name || size == 0) return false;
  size_t length = strlen(name);
  for (const char *line = headers; *line;) {
    const char *end = strchr(line, '\n');
    size_t line_length = end ? static_cast<size_t>(end - line) : strlen(line);
    if (line_length > length && strncasecmp(line, name, length) == 0 && line[length] == ':') {
      const char *value = line + length + 1;
      const char *stop = line + line_length;
      while (value < stop && (*value == ' ' || *value == '\t')) ++value;
      while (stop > value && (stop[-1] == ' ' || stop[-1] == '\t' || stop[-1] == '\r')) --stop;
      size_t n = static_cast<size_t>(stop - value);
      if (n >= size) n = size - 1;
      std::memcpy(out, value, n);
      out[n] = '\0';
      return true;
    }
    if (!end) break;
    line = end + 1;
  }
  return false;
}

// ======================================================================
// oauth_send_many
// ======================================================================

extern "C" size_t oauth_send_many(const OAuthCredentials *credentials,
                                  const OAuthRequest *requests, size_t count,
                                  const OAuthRequestOptions *options, int max_parallel,
                                  OAuthResponse *responses, int *results) {
  if (!responses || !results || (!requests && count)) return 0;
  for (size_t i = 0; i < count; ++i) {
    responses[i] = OAuthResponse{0, nullptr, nullptr, 0, nullptr};
    results[i] = -1;
  }
  if (count == 0) return 0;
  OAuthRequestOptions fitted = options_that_fit(options);
  if (refuses(fitted)) {
    for (size_t i = 0; i < count; ++i) responses[i].error = xstrdup(kErrRefusedOptions);
    return 0;
  }

  Batch b{};
  b.credentials = credentials;
  b.settings = settings_of(fitted);
  b.requests = requests;
  b.count = count;
  b.responses = responses;
  b.results = results;
  b.lane_count = send_many_lanes(max_parallel, count);
  MultiHandle multi(curl_multi_init());
  // TLS sessions shared by the lanes: a second connection to a host
  // resumes the first one's session. Connections and DNS results are the
  // multi handle's own, shared by its transfers already.
  ShareHandle share(curl_share_init());
  if (share) curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  b.jobs = static_cast<Job *>(xmalloc(count * sizeof(Job)));
  for (size_t i = 0; i < count; ++i) {
    Job *job = new (&b.jobs[i]) Job();
    job->request = &requests[i];
    job->index = i;
    job->reply = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
    job->headers = ReplyBuffer{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  }
  b.lanes = static_cast<Lane *>(xcalloc(static_cast<size_t>(b.lane_count), sizeof(Lane)));
  b.waiting = static_cast<Job **>(xcalloc(count, sizeof(Job *)));
  bool ready = multi != nullptr;
  for (int i = 0; i < b.lane_count && ready; ++i) {
    b.lanes[i].curl = curl_easy_init();
    ready = b.lanes[i].curl != nullptr;
    if (ready) lane_options(b.lanes[i].curl, b.settings, share.get());
  }
  if (ready) {
    b.multi = multi.get();
    curl_multi_setopt(b.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(b.multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(b.lane_count));
    curl_multi_setopt(b.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(b.lane_count));
    if (b.lane_count > 100)
      curl_multi_setopt(b.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(b.lane_count));
    run_batch(&b);
  } else {
    for (size_t i = 0; i < count; ++i) {
      results[i] = -1;
      responses[i].error = xstrdup(kErrNoMemory);
    }
  }
  // The easy handles go before the multi handle and the share they use.
  for (int i = 0; i < b.lane_count; ++i)
    if (b.lanes[i].curl) {
      if (b.lanes[i].job) curl_multi_remove_handle(b.multi, b.lanes[i].curl);
      curl_easy_cleanup(b.lanes[i].curl);
    }
  multi.reset();
  share.reset();
  for (size_t i = 0; i < count; ++i) {
    free(b.jobs[i].lines);
    reply_reset(&b.jobs[i].reply);
    reply_reset(&b.jobs[i].headers);
    b.jobs[i].~Job();
  }
  free(b.jobs);
  free(b.lanes);
  free(b.waiting);
  return b.replies;
}
