/* SPDX-License-Identifier: MIT */
/* oauth_send(), private side: a signed request in one call, as steps that
 * a caller driving its own libcurl handles (oauth_send() on the thread's
 * handle, a batch on a multi handle) runs for each attempt:
 *
 *   send_prepare()        checks the request, resolves its options (the
 *                         caller's, then the environment, then defaults),
 *                         opens and hashes a body file: once per call;
 *   send_attempt_start()  the first attempt of the call;
 *   send_sign_attempt()   signs the attempt for its own URL and method (a
 *                         new nonce and timestamp every time);
 *   send_configure()      puts the attempt on an easy handle;
 *   ... the transfer ...
 *   send_judge()          done, retry (after a wait), follow a redirect (the
 *                         attempt then holds the next hop), or failed;
 *   send_finish()         fills the caller's OAuthResponse.
 *
 * Nothing here keeps state beyond the SendRequest and SendAttempt of one
 * call. */
#ifndef KELVORIN_SEND_H
#define KELVORIN_SEND_H

#include <curl/curl.h>
#include <stddef.h>
#include <stdio.h>

#include <chrono>

#include "handles.h"
#include "kelvorin.h"
#include "oauth_http.h"
#include "text.h"

/* The options of one call, each from the caller's OAuthRequestOptions (as
 * far as its size reaches), else from its CURLOPT_* environment variable,
 * else the default. */
struct SendSettings {
  int placement = OAUTH_IN_HEADER;
  bool omit_body_hash = false;
  long timeout_ms = 0;         /* the whole call; 0: no limit */
  long connect_timeout_ms = 0; /* 0: libcurl's own */
  int max_redirects = 0;       /* hops followed at most; 0: none */
  const char *ca_file = nullptr;
  const char *ca_path = nullptr;
  bool insecure = false;
  bool has_verify_peer = false; /* CURLOPT_SSL_VERIFYPEER from the environment */
  long verify_peer = 1;
  bool proxy_any = false;        /* CURLOPT_PROXYAUTH is set */
  bool has_fail_on_error = false;
  long fail_on_error = 0;
  long long max_reply_bytes = 0; /* 0: no limit */
  int retries = 0;
  const char *body_file = nullptr;
  OAuthSink sink = nullptr;
  void *sink_user = nullptr;
  OAuthProgress progress = nullptr;
  void *progress_user = nullptr;
  const char *user_agent = nullptr;
};

/* Fills *settings from options (null, or size 0: every field unset). */
void send_settings(const OAuthRequestOptions *options, SendSettings *settings);

/* One call's request, checked. The texts are the caller's, borrowed for
 * the call. */
struct SendRequest {
  const OAuthCredentials *credentials = nullptr; /* null: unsigned */
  const char *method = nullptr;                  /* never null once prepared */
  const char *url = nullptr;
  const char *const *header_lines = nullptr;
  const char *content_type = nullptr; /* sent as the Content-Type line */
  const char *signed_type = nullptr;  /* the type the body is signed as */
  bool form = false;                  /* the body is form-encoded */
  const char *body = nullptr;
  size_t body_len = 0;
  bool has_body = false; /* a body in memory or from the file */
  SendSettings settings;
  FileStream file;       /* settings.body_file, opened */
  curl_off_t file_size = 0;
  SecretText file_hash;  /* its oauth_body_hash element, or null */
  std::chrono::steady_clock::time_point start;
};

/* Checks the call's arguments and prepares the request. Returns 0, or -1
 * with *error (a static text in plain words) for a request refused before
 * anything is sent. */
int send_prepare(const OAuthCredentials *credentials, const char *http_method, const char *url,
                 const char *const *header_lines, const char *content_type, const char *body,
                 size_t body_len, const OAuthRequestOptions *options, SendRequest *request,
                 const char **error);

/* ReplyBuffer-like state of one attempt's reply. */
enum SendFailure {
  kSendNoFailure = 0,
  kSendTooLarge,
  kSendNoMemory,
  kSendSinkRefused,
  kSendFileUnreadable
};

/* One attempt: the hop it goes to, its signed form and its reply. */
struct SendAttempt {
  const SendRequest *request = nullptr;
  /* The hop. */
  HeapText hop_url;             /* null: the request's URL */
  const char *method = nullptr; /* the method word of this hop */
  bool with_body = false;
  bool signed_hop = true;       /* false once a redirect left the origin */
  int redirects = 0;            /* hops followed so far */
  int retries = 0;              /* retries made so far */
  /* The signed form, made by send_sign_attempt(). */
  SecretText send_url;
  SecretText auth_line;
  SecretText form_body;
  HeaderList headers;
  /* The reply. */
  ReplyBuffer body{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  ReplyBuffer header_block{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  long status = 0;              /* the reply's status, set by send_judge() */
  long status_seen = -1;        /* the status the write callback saw first */
  bool streaming = false;       /* body bytes go to the sink as they come */
  bool committed = false;       /* bytes reached the sink: no retry, no redirect */
  unsigned long long delivered = 0; /* bytes handed to the sink */
  unsigned long long taken = 0;     /* body bytes of this attempt */
  curl_off_t file_sent = 0;
  int failure = kSendNoFailure;
  CURL *curl = nullptr;
};

/* The attempt for the request's own URL and method. */
void send_attempt_start(const SendRequest *request, SendAttempt *attempt);

/* The URL of the attempt's hop. */
const char *send_hop_url(const SendAttempt *attempt);

/* Signs the attempt for its hop (nothing for an unsigned request or a hop
 * on another origin). False with *error when it cannot be signed. */
bool send_sign_attempt(SendAttempt *attempt, const char **error);

/* Sets every option of the attempt's transfer on curl (a reset handle);
 * false with *error when the header list cannot be built. */
bool send_configure(CURL *curl, SendAttempt *attempt, const char **error);

enum SendVerdict { kSendDone, kSendRetry, kSendFollow, kSendFailed };

/* What the finished transfer means. kSendRetry: sign and send the attempt
 * again after *wait_ms; kSendFollow: the attempt now holds the next hop,
 * sign and send it; kSendDone: the reply is the result; kSendFailed: *code
 * (a CURLcode) and *error say why. The reply of a retried or followed
 * attempt is dropped. */
SendVerdict send_judge(CURL *curl, CURLcode result, SendAttempt *attempt, long *wait_ms,
                       int *code, const char **error);

/* Fills *response from a finished attempt: for kSendDone status, headers
 * and body (or body null and body_len the bytes delivered to the sink);
 * for a failure, error (and the status of a reply that came). Returns the
 * oauth_send() result: 0, the libcurl code, or -1. */
int send_finish(SendAttempt *attempt, SendVerdict verdict, int code, const char *error,
                OAuthResponse *response);

/* Releases the reply of the attempt (its next try starts empty). */
void send_attempt_clear_reply(SendAttempt *attempt);

#endif
