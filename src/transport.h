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

#endif
