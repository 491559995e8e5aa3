/* SPDX-License-Identifier: MIT */
/*
 * verify_server: a small HTTP server on 127.0.0.1 (libmicrohttpd) that
 * verifies every request with oauth_verify_request() and answers 200
 * "verified" or 401 with the verdict ("bad signature", "replayed nonce",
 * ...), or 503 when the replay check cannot answer. It knows one consumer
 * and one token, from the environment, and keeps the nonces it has seen in
 * the library's in-process store (oauth_nonce_store_new).
 *
 *   KELVORIN_CONSUMER_KEY=... KELVORIN_CONSUMER_SECRET=... \
 *   KELVORIN_TOKEN=... KELVORIN_TOKEN_SECRET=... \
 *     ./verify_server [PORT [PORT_FILE]]
 *
 * PORT 0 (the default) takes a free port; the port in use is printed, or
 * written to PORT_FILE. The server stops on SIGINT or SIGTERM. Build with:
 *
 *   cc verify_server.c $(pkg-config --cflags --libs kelvorin libmicrohttpd)
 */
#define _POSIX_C_SOURCE 200809L

#include <kelvorin.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define MAX_BODY (1024 * 1024)
#define MAX_SKEW 600

/* The server's knowledge: one consumer, one token, the nonces seen. */
struct Server {
  const char *consumer_key, *consumer_secret, *token, *token_secret;
  OAuthNonceStore *nonces;
};

/* One request as it arrives: the raw request target and the body. */
struct Exchange {
  char *target;
  char *body;
  size_t body_len;
  int started;
  int too_large;
};

static char *copy(const char *text) {
  size_t n = strlen(text) + 1;
  char *c = malloc(n);
  if (c != NULL) memcpy(c, text, n);
  return c;
}

static char *consumer_secret(void *context, const char *consumer_key, int method) {
  struct Server *s = context;
  (void)method;
  return strcmp(consumer_key, s->consumer_key) == 0 ? copy(s->consumer_secret) : NULL;
}

static char *token_secret(void *context, const char *consumer_key, const char *token) {
  struct Server *s = context;
  (void)consumer_key;
  return s->token != NULL && strcmp(token, s->token) == 0 ? copy(s->token_secret) : NULL;
}

/* The server's own nonce_is_new: its context is the Server, so it hands
 * the check to its store (oauth_nonce_store_check can also be the callback
 * itself, with the store as the context). */
static int nonce_is_new(void *context, const char *consumer_key, const char *token,
                        const char *nonce, long long timestamp) {
  struct Server *s = context;
  return oauth_nonce_store_check(s->nonces, consumer_key, token, nonce, timestamp);
}

/* libmicrohttpd hands the handler a decoded path; the signature covers the
 * request target as sent, which this callback sees first. */
static void *keep_target(void *cls, const char *uri, struct MHD_Connection *connection) {
  struct Exchange *x = calloc(1, sizeof *x);
  (void)cls;
  (void)connection;
  if (x != NULL) x->target = copy(uri);
  return x;
}

static void forget_exchange(void *cls, struct MHD_Connection *connection, void **con_cls,
                            enum MHD_RequestTerminationCode code) {
  struct Exchange *x = *con_cls;
  (void)cls;
  (void)connection;
  (void)code;
  if (x == NULL) return;
  free(x->target);
  free(x->body);
  free(x);
  *con_cls = NULL;
}

static enum MHD_Result reply(struct MHD_Connection *connection, unsigned status, const char *text) {
  char line[64];
  struct MHD_Response *response;
  enum MHD_Result result;
  snprintf(line, sizeof line, "%s\n", text);
  response = MHD_create_response_from_buffer(strlen(line), line, MHD_RESPMEM_MUST_COPY);
  if (response == NULL) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  if (status == MHD_HTTP_UNAUTHORIZED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "OAuth realm=\"example\"");
  result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

static enum MHD_Result handle(void *cls, struct MHD_Connection *connection, const char *url,
                              const char *method, const char *version, const char *upload_data,
                              size_t *upload_data_size, void **con_cls) {
  struct Server *server = cls;
  struct Exchange *x = *con_cls;
  const char *host, *authorization, *content_type;
  OAuthVerifier verifier;
  char *full_url;
  size_t length;
  int verdict;
  (void)url;
  (void)version;
  if (x == NULL || x->target == NULL) return MHD_NO;
  /* The first call brings the headers only; the body follows in further
   * calls, and the last call has no data left. */
  if (!x->started) {
    x->started = 1;
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    if (x->body_len + *upload_data_size > MAX_BODY) {
      x->too_large = 1;
    } else if (!x->too_large) {
      char *grown = realloc(x->body, x->body_len + *upload_data_size + 1);
      if (grown == NULL) return MHD_NO;
      memcpy(grown + x->body_len, upload_data, *upload_data_size);
      x->body = grown;
      x->body_len += *upload_data_size;
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (x->too_large) return reply(connection, MHD_HTTP_CONTENT_TOO_LARGE, "body too large");

  /* The URL as the client addressed it. A server behind a proxy or with
   * several names would use its own configured scheme and host here. */
  host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (host == NULL) return reply(connection, MHD_HTTP_BAD_REQUEST, "no Host header");
  length = strlen("http://") + strlen(host) + strlen(x->target) + 1;
  full_url = malloc(length);
  if (full_url == NULL) return MHD_NO;
  snprintf(full_url, length, "http://%s%s", host, x->target);

  authorization =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  content_type =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  memset(&verifier, 0, sizeof verifier);
  verifier.context = server;
  verifier.consumer_secret = consumer_secret;
  verifier.token_secret = token_secret;
  verifier.nonce_is_new = nonce_is_new;
  verifier.max_skew = MAX_SKEW;
  verdict = oauth_verify_request(&verifier, method, full_url, authorization, content_type,
                                 x->body != NULL ? x->body : "", x->body_len);
  free(full_url);
  if (verdict == OAUTH_UNAVAILABLE)
    return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, oauth_verdict_text(verdict));
  return reply(connection, verdict == OAUTH_VERIFIED ? MHD_HTTP_OK : MHD_HTTP_UNAUTHORIZED,
               oauth_verdict_text(verdict));
}

int main(int argc, char **argv) {
  struct Server server;
  struct sockaddr_in address;
  struct MHD_Daemon *daemon;
  const union MHD_DaemonInfo *info;
  sigset_t stop;
  int signal_number = 0;

  memset(&server, 0, sizeof server);
  server.consumer_key = getenv("KELVORIN_CONSUMER_KEY");
  server.consumer_secret = getenv("KELVORIN_CONSUMER_SECRET");
  server.token = getenv("KELVORIN_TOKEN");
  server.token_secret = getenv("KELVORIN_TOKEN_SECRET");
  if (argc > 3 || server.consumer_key == NULL || server.consumer_secret == NULL ||
      (server.token != NULL && server.token_secret == NULL)) {
    fprintf(stderr,
            "usage: verify_server [PORT [PORT_FILE]] with KELVORIN_CONSUMER_KEY,\n"
            "KELVORIN_CONSUMER_SECRET (and KELVORIN_TOKEN, KELVORIN_TOKEN_SECRET) set\n");
    return 2;
  }

  /* Each nonce is remembered for twice the timestamp window: a timestamp
   * passes for MAX_SKEW seconds either side of the clock. */
  server.nonces = oauth_nonce_store_new(2 * MAX_SKEW, 0);
  if (server.nonces == NULL) {
    fprintf(stderr, "verify_server: no nonce store\n");
    return 1;
  }

  /* The server thread inherits the blocked signals; main waits for them. */
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)(argc > 1 ? atoi(argv[1]) : 0));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  daemon =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, NULL, NULL, handle, &server,
                       MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&address,
                       MHD_OPTION_URI_LOG_CALLBACK, keep_target, NULL, MHD_OPTION_NOTIFY_COMPLETED,
                       forget_exchange, NULL, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  if (daemon == NULL) {
    fprintf(stderr, "verify_server: cannot listen on 127.0.0.1\n");
    oauth_nonce_store_free(server.nonces);
    return 1;
  }
  info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (argc > 2) {
    /* Written whole under another name, then renamed: a reader never sees
     * half a port number. */
    char temporary[4096];
    FILE *file;
    snprintf(temporary, sizeof temporary, "%s.tmp", argv[2]);
    file = fopen(temporary, "w");
    if (file == NULL || fprintf(file, "%u\n", (unsigned)info->port) < 0 || fclose(file) != 0 ||
        rename(temporary, argv[2]) != 0) {
      fprintf(stderr, "verify_server: cannot write %s\n", argv[2]);
      MHD_stop_daemon(daemon);
      oauth_nonce_store_free(server.nonces);
      return 1;
    }
  } else {
    printf("%u\n", (unsigned)info->port);
    fflush(stdout);
  }

  sigwait(&stop, &signal_number);
  MHD_stop_daemon(daemon);
  oauth_nonce_store_free(server.nonces);
  return 0;
}
