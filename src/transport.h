/* SPDX-License-Identifier: MIT */
/* The libcurl transport core, private to the library: the one place that
 * builds and performs a libcurl request. Every libcurl function of the HTTP
 * unit and oauth_http_request() describe their request as a TransportRequest
 * and hand it to transport_perform().
 *
 * What every request gets here, whoever asks for it:
 * - only http and https, for the request and for every redirect;
 * - redirects (when CURLOPT_FOLLOWLOCATION asks for them) followed by us, hop
 *   by hop, at most 30: never from https to http, and never to another
 *   origin when the request carries a header line of the caller's or a body
 *   (the redirect reply is then the result);
 * - no method or header line holding CR or LF: refused before anything is
 *   sent;
 * - a reply limit (CURLOPT_MAXFILESIZE, default 1 GiB) and a reply block
 *   that grows with an allocation that may fail: either fails that request,
 *   never the process;
 * - the environment variables read at each request;
 * - one libcurl easy handle kept per thread, so that connections, TLS
 *   sessions and DNS results are reused by the next request on that
 *   thread. The handle is reset after every transfer, released when the
 *   thread ends, and left untouched (never closed) in a child after fork(),
 *   which starts a handle of its own. */
#ifndef KELVORIN_TRANSPORT_H
#define KELVORIN_TRANSPORT_H

#include <curl/curl.h>
#include <stddef.h>

#include "handles.h"
#include "oauth_http.h"

/* A numeric option takes effect only when its variable holds a whole decimal
 * number (blanks around it allowed) that fits a long. True and *value set
 * when it does; false (and *value untouched) when the variable is unset or
 * holds anything else. */
bool env_whole_number(const char *name, long *value);

/* The time limits of one request, in whole seconds: CURLOPT_TIMEOUT (the
 * whole request, its redirects included; default 300) and
 * CURLOPT_CONNECTTIMEOUT (each connect; default 30) from the environment
 * when they hold a whole number of 0 or more (0: no limit of our own, as
 * libcurl reads it), else the defaults. Read at each call; the libcurl and
 * the shell transports both take their limits from here. */
struct TransportTimeouts {
  long whole;
  long connect;
};
TransportTimeouts transport_timeouts();

/* How the body of a request reaches libcurl. */
enum TransportBody {
  kNoBody,       /* none: GET, HEAD, or a method word without a body */
  kBodyFormText, /* body up to its NUL, as libcurl's form fields (a POST) */
  kBodyBytes,    /* body_len bytes at body, sent in place */
  kBodyReader    /* body_len bytes announced, read by read_function */
};

/* One request. Nothing here is copied or kept beyond transport_perform(). */
struct TransportRequest {
  const char *method; /* the method word; null: GET, or POST
                         when there is a body */
  const char *url;
  const char *const *header_lines; /* null-terminated list, or null */
  const char *header_line;         /* one more line, or null */
  bool exact_headers;              /* no Content-Type or Expect of libcurl's
                                      own beside the caller's lines */
  TransportBody body_kind;
  const char *body;
  size_t body_len;
  curl_read_callback read_function; /* kBodyReader */
  void *read_data;
  /* kBodyReader: puts the source back to its first byte before a redirect
   * sends it again; false when it cannot (the redirect is then the result).
   * Null: the body cannot be sent twice. */
  bool (*rewind)(void *read_data);
  curl_write_callback write_function; /* null: WriteMemoryCallback */
  ReplyBuffer *reply;                 /* the body of the final reply */
  ReplyBuffer *headers;               /* its header block, or null */
};

/* Performs request. Returns 0 when a reply came (any status) and -1
 * otherwise. *status is the HTTP status of the final reply (0 when none
 * came); *error a static text in plain words naming what failed, null on
 * success. On -1 request->reply and request->headers are released and
 * empty; on 0 they hold the final reply (the reply's data may be null when
 * it had no body bytes). */
int transport_perform(const TransportRequest *request, long *status, const char **error);

/* ---- For the units that drive their transfers themselves (send) ---- */

/* The easy handle for one transfer: the calling thread's, or a handle of
 * its own (in own) for a request made from inside a callback of a transfer
 * running on this thread. */
struct TransportLease {
  CURL *curl = nullptr;
  CurlHandle own;
  bool nested = false;
};

/* Takes the handle; false (nothing taken) when none could be made. */
bool transport_lease(TransportLease *lease);
/* Resets the handle (it keeps its connections for the next request) and
 * gives it back; a lease without a handle is a no-op. */
void transport_return(TransportLease *lease);

/* The options every request gets whatever else it sets: http and https
 * only (for redirects too), no signals, sockets closed on exec. */
void transport_set_safe_options(CURL *curl);

/* A failed transfer in plain words (a static text): never a URL, a header
 * or a body. */
const char *transport_failure_text(CURL *curl, CURLcode result);

/* 301, 302, 303, 307 or 308. */
bool is_redirect(long status);

/* Whether a and b have the same scheme, host and port (default ports
 * filled in); false when either cannot be parsed. */
bool transport_same_origin(const char *a, const char *b);

enum NextHop { kStay, kFollow, kRefuse };

/* Whether the redirect from `from` to `to` is followed: kRefuse (with
 * *error) for a scheme other than http and https, kStay (the redirect is
 * the reply) from https down to http or, when carries_caller_data, to
 * another origin. */
NextHop judge_redirect_to(const char *from, const char *to, bool carries_caller_data,
                          const char **error);

/* Whether a redirect of this status sends the next hop as a GET without
 * body (RFC 9110, 15.4); method null is libcurl's own (GET, or POST with a
 * body). */
bool redirect_turns_to_get(long status, const char *method, bool with_body);

#endif
