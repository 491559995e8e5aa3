// SPDX-License-Identifier: MIT
// Many signed requests at once: oauth_send_many() on one libcurl multi
// handle, driven by the calling thread.
//
// Map: a job (one request and its attempt, the steps of the send unit);
// the lanes (one easy handle each, kept with the call's options); starting
// an attempt (sign, configure, add to the multi handle); a finished
// transfer (the reply, a redirect to follow at once, a retry to wait for,
// a failure); the loop that keeps every lane busy; oauth_send_many() at
// the end of the file, the main path.
//
// Each request goes through the steps oauth_send() takes (send.h):
// prepared when its turn comes, signed right before each transfer starts,
// judged when it ends. So a batch signs nothing up front: with 16 lanes and
// 5,000 requests the last one leaves long after the first, and a service
// refuses a timestamp outside its window (often a few minutes) or a nonce
// it has seen. A redirect and a retry are signed afresh (RFC 5849, 3.3).
#include "send_many.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "handles.h"
#include "kelvorin.h"
#include "send.h"
#include "xmalloc.h"

namespace {

constexpr int kDefaultLanes = 16;
// Longer waits for a socket are cut to this, so that the loop looks at its
// retries at least this often.
constexpr int kMaxPollMs = 1000;

constexpr const char kErrRefusedOptions[] =
    "a sink, a progress callback or a body file cannot serve many requests";
constexpr const char kErrNoMemory[] = "not enough memory";

using Clock = std::chrono::steady_clock;

// ======================================================================
// A job: one request across its attempts
// ======================================================================

// Made when the request's turn comes and released when it is finished, so
// that a batch of a million requests holds the state of those in flight
// (and waiting for a retry) only.
struct Job {
  const OAuthRequest *request = nullptr;
  size_t index = 0;
  bool started = false;
  bool sent = false;      // an attempt went out
  Clock::time_point due;  // a retry waits until then
  SendRequest prepared;
  SendAttempt attempt;
};

// The options of a call as far as the caller's struct holds them: whether
// they ask for what cannot serve many requests at once.
bool refuses(const OAuthRequestOptions *options) {
  SendSettings settings;
  send_settings(options, &settings);
  return settings.sink || settings.progress || settings.body_file;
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
  const OAuthRequestOptions *options;
  size_t count;
  const OAuthRequest *requests;
  OAuthResponse *responses;
  int *results;
  size_t next;  // the first request not started yet
  Lane *lanes;
  int lane_count;
  int busy;       // lanes in flight
  Job **waiting;  // retries waiting for their time
  size_t waiting_count;
  size_t replies;
  CURLM *multi;
};

void finish_job(Batch *b, Job *job, SendVerdict verdict, int code, const char *error) {
  int result = send_finish(&job->attempt, verdict, code, error, &b->responses[job->index]);
  b->results[job->index] = result;
  if (result == 0) ++b->replies;
  job->attempt.curl = nullptr;
  job->~Job();
  free(job);
}

// ======================================================================
// Lanes and attempts
// ======================================================================

// What every transfer of the call takes beyond send_configure(), set once
// on each lane's handle: HTTP/2 where TLS offers it, a transfer waiting for
// a connection that may multiplex rather than opening one of its own, and
// the TLS sessions of the call shared between the lanes.
void lane_options(CURL *curl, CURLSH *share, Lane *lane) {
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_PRIVATE, lane);
}

// Back to a plain GET for the next transfer on the lane. Every request of
// a call has the same options, so send_configure() sets the rest to what
// it was; only the options that follow the request's method and body
// could linger (a full curl_easy_reset() costs more than the signature).
void lane_clear_request(CURL *curl) {
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
}

// Signs the job's next attempt and puts it on the lane's handle into the
// multi handle. False when it could not start: the job is then finished.
bool start_attempt(Batch *b, Lane *lane, Job *job) {
  const char *error = nullptr;
  if (!job->started) {
    job->started = true;
    const OAuthRequest *r = job->request;
    if (send_prepare(b->credentials, r->http_method, r->url, r->header_lines, r->content_type,
                     r->body, r->body_len, b->options, &job->prepared, &error) != 0) {
      finish_job(b, job, kSendFailed, -1, error);
      return false;
    }
    send_attempt_start(&job->prepared, &job->attempt);
  }
  if (!send_sign_attempt(&job->attempt, &error)) {
    // A redirect to a URL that cannot be signed is not followed: its
    // reply, still held, is the result.
    finish_job(b, job, job->sent ? kSendDone : kSendFailed, -1, error);
    return false;
  }
  lane_clear_request(lane->curl);
  if (!send_configure(lane->curl, &job->attempt, &error)) {
    finish_job(b, job, kSendFailed, job->sent ? CURLE_OUT_OF_MEMORY : -1, error);
    return false;
  }
  if (curl_multi_add_handle(b->multi, lane->curl) != CURLM_OK) {
    finish_job(b, job, kSendFailed, job->sent ? CURLE_OUT_OF_MEMORY : -1, kErrNoMemory);
    return false;
  }
  job->sent = true;
  lane->job = job;
  ++b->busy;
  return true;
}

// What the transfer on lane ended in; the lane is free again. Returns true
// when the job goes on at once (a redirect hop) and should take the lane.
bool finish_transfer(Batch *b, Lane *lane, CURLcode result) {
  Job *job = lane->job;
  curl_multi_remove_handle(b->multi, lane->curl);
  lane->job = nullptr;
  --b->busy;
  long wait = 0;
  int code = 0;
  const char *error = nullptr;
  SendVerdict verdict = send_judge(lane->curl, result, &job->attempt, &wait, &code, &error);
  switch (verdict) {
    case kSendFollow: return true;
    case kSendRetry:
      job->due = Clock::now() + std::chrono::milliseconds(wait);
      b->waiting[b->waiting_count++] = job;
      return false;
    case kSendDone:
    case kSendFailed: break;
  }
  finish_job(b, job, verdict, code, error);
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
  if (b->next >= b->count) return nullptr;
  Job *job = new (xmalloc(sizeof(Job))) Job();
  job->index = b->next++;
  job->request = &b->requests[job->index];
  return job;
}

// Milliseconds until the first waiting retry is due (0 when one is), or
// kMaxPollMs when none is sooner.
int poll_timeout(const Batch *b, Clock::time_point now) {
  long long soonest = kMaxPollMs;
  for (size_t i = 0; i < b->waiting_count; ++i) {
    long long until =
        std::chrono::duration_cast<std::chrono::milliseconds>(b->waiting[i]->due - now).count();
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

bool all_done(const Batch *b) {
  return b->busy == 0 && b->waiting_count == 0 && b->next >= b->count;
}

// As libcurl's own examples drive a multi handle: perform, take what
// finished, start what may start, then wait for the sockets. Starting a
// transfer needs no perform of its own (its timer is due at once, so the
// wait returns), and one more perform before the wait would only read
// sockets that have nothing yet.
void run_batch(Batch *b) {
  fill_lanes(b);
  while (!all_done(b)) {
    int running = 0;
    curl_multi_perform(b->multi, &running);
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(b->multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Lane *lane = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&lane));
      CURLcode result = message->data.result;
      Job *job = lane->job;
      // A redirect hop goes on at once on the same lane; should it not
      // start, it finished.
      if (finish_transfer(b, lane, result)) start_attempt(b, lane, job);
    }
    fill_lanes(b);
    if (all_done(b)) return;
    // With no transfer in flight this waits for the first retry's time.
    curl_multi_poll(b->multi, nullptr, 0, poll_timeout(b, Clock::now()), nullptr);
  }
}

}  // namespace

int send_many_lanes(int max_parallel, size_t count) {
  size_t lanes = max_parallel > 0 ? static_cast<size_t>(max_parallel) : kDefaultLanes;
  if (lanes > count) lanes = count;
  return lanes < 1 ? 1 : static_cast<int>(lanes);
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
  if (refuses(options)) {
    for (size_t i = 0; i < count; ++i) responses[i].error = xstrdup(kErrRefusedOptions);
    return 0;
  }

  Batch b{};
  b.credentials = credentials;
  b.options = options;
  b.count = count;
  b.responses = responses;
  b.results = results;
  b.lane_count = send_many_lanes(max_parallel, count);
  MultiHandle multi(curl_multi_init());
  // TLS sessions shared by the lanes: a second connection to a host
  // resumes the first one's session. Connections and DNS results are the
  // multi handle's own, shared by its transfers already. Only this thread
  // uses the share, so it needs no locks.
  ShareHandle share(curl_share_init());
  if (share) curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  b.requests = requests;
  b.lanes = static_cast<Lane *>(xcalloc(static_cast<size_t>(b.lane_count), sizeof(Lane)));
  b.waiting = static_cast<Job **>(xcalloc(count, sizeof(Job *)));
  bool ready = multi != nullptr;
  for (int i = 0; i < b.lane_count && ready; ++i) {
    b.lanes[i].curl = curl_easy_init();
    ready = b.lanes[i].curl != nullptr;
    if (ready) lane_options(b.lanes[i].curl, share.get(), &b.lanes[i]);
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
    for (size_t i = 0; i < count; ++i) responses[i].error = xstrdup(kErrNoMemory);
  }
  // The easy handles go before the multi handle and the share they use.
  for (int i = 0; i < b.lane_count; ++i)
    if (b.lanes[i].curl) curl_easy_cleanup(b.lanes[i].curl);
  multi.reset();
  share.reset();
  free(b.lanes);
  free(b.waiting);
  return b.replies;
}
