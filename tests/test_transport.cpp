// SPDX-License-Identifier: MIT
// The transport core against real servers on loopback: oauth_http_request's
// replies and failures, the safe defaults every libcurl request gets
// (protocols, redirects, line breaks, the reply limit), and connection reuse
// (one connection for many requests, a new one for other TLS settings and
// in a forked child).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/provider.h"
#include "kelvorin.h"
#include "support/loopback_server.h"
#include "support/children.h"
#include "support/ports.h"
#include "transport.h"

namespace {

using loopback::Reply;
using loopback::Request;
using loopback::ScopedEnv;
using loopback::TempDir;

struct CleanEnvironment {
  ScopedEnv vars[14] = {
      {"CURLOPT_PROXYAUTH", nullptr},
      {"CURLOPT_SSL_VERIFYPEER", nullptr},
      {"CURLOPT_CAINFO", nullptr},
      {"CURLOPT_FOLLOWLOCATION", nullptr},
      {"CURLOPT_FAILONERROR", nullptr},
      {"CURLOPT_TIMEOUT", nullptr},
      {"CURLOPT_CONNECTTIMEOUT", nullptr},
      {"CURLOPT_MAXFILESIZE", nullptr},
      {"http_proxy", nullptr},
      {"https_proxy", nullptr},
      {"HTTPS_PROXY", nullptr},
      {"ALL_PROXY", nullptr},
      {"all_proxy", nullptr},
      {"no_proxy", nullptr},
  };
};

// Owns an OAuthResponse for one scope.
struct Response {
  OAuthResponse r{};
  int rc = 0;
  ~Response() { oauth_response_free(&r); }
  std::string body() const { return r.body ? std::string(r.body, r.body_len) : "<null>"; }
  std::string error() const { return r.error ? r.error : "<null>"; }
  std::string headers() const { return r.headers ? r.headers : "<null>"; }
};

void request(Response *out, const char *method, const std::string &url,
             std::vector<const char *> lines = {}, const char *body = nullptr,
             size_t body_len = 0) {
  lines.push_back(nullptr);
  out->rc = oauth_http_request(method, url.c_str(), lines.size() > 1 ? lines.data() : nullptr, body,
                               body_len, &out->r);
}

// A listener that only counts the connections made to it.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
  int accepted() const {
    int count = 0;
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++count) close(c);
    return count;
  }
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start({"--keep-alive"})); }
  CleanEnvironment clean;
  loopback::Server server;
};

// ----------------------------------------------------------------------
// oauth_http_request: replies of every kind
// ----------------------------------------------------------------------

TEST_F(Transport, RequestReturnsStatusHeadersAndBodyForEveryKindOfReply) {
  const std::string nul_body("a\0b\0\0c", 6);
  const std::string big_json = "{\"v\":\"" + std::string(2 << 20, 'j') + "\"}";
  const char *json = "Content-Type: application/json";
  const char *auth = "Authorization: OAuth oauth_nonce=\"n\", oauth_signature=\"s%3D\"";
  struct Case {
    const char *name, *method, *path;
    std::vector<const char *> lines;
    std::string body;
    bool with_body;
    long status;
    std::string reply;
    const char *sent_method;
  };
  const Case cases[] = {
      {"GET", "GET", "/echo?a=1", {}, "", false, 200, "/echo?a=1", "GET"},
      {"null method", nullptr, "/echo", {}, "", false, 200, "/echo", "GET"},
      {"204", "GET", "/status/204", {}, "", false, 204, "", "GET"},
      {"404 with body", "GET", "/status/404", {}, "", false, 404, "status 404 body", "GET"},
      {"HEAD", "HEAD", "/echo", {}, "", false, 200, "", "HEAD"},
      {"PUT", "PUT", "/echo", {}, "put body", true, 200, "put body", "PUT"},
      {"PATCH", "PATCH", "/echo", {}, "patch body", true, 200, "patch body", "PATCH"},
      {"DELETE with body",
       "DELETE",
       "/echo",
       {},
       "delete body",
       true,
       200,
       "delete body",
       "DELETE"},
      {"DELETE", "DELETE", "/echo", {}, "", false, 200, "/echo", "DELETE"},
      {"POST by default", nullptr, "/echo", {}, "p=1", true, 200, "p=1", "POST"},
      {"empty POST", "POST", "/echo", {}, "", true, 200, "/echo", "POST"},
      {"JSON", "POST", "/echo", {json, auth}, big_json, true, 200, big_json, "POST"},
      {"NUL in body",
       "PUT",
       "/echo",
       {"Content-Type: application/octet-stream"},
       nul_body,
       true,
       200,
       nul_body,
       "PUT"},
  };
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Response out;
    request(&out, c.method, server.url(c.path), c.lines, c.with_body ? c.body.data() : nullptr,
            c.body.size());
    ASSERT_EQ(out.rc, 0) << out.error();
    EXPECT_EQ(out.r.error, nullptr);
    EXPECT_EQ(out.r.status, c.status);
    EXPECT_EQ(out.body(), c.reply);
    EXPECT_EQ(out.r.body[out.r.body_len], '\0');
    std::string head = out.headers();
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");

    auto all = server.requests();
    ASSERT_EQ(all.size(), seen + 1);
    const Request &r = all[seen++];
    EXPECT_EQ(r.method, c.sent_method);
    EXPECT_EQ(r.body, c.with_body ? c.body : "");
    EXPECT_EQ(r.header("User-Agent"), "kelvorin-agent/1.0.1");
    if (c.with_body) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
    // Header lines go out exactly as given; libcurl adds no Content-Type
    // and no Expect of its own.
    std::vector<std::string> types;
    for (const char *line : c.lines)
      if (strncmp(line, "Content-Type: ", 14) == 0) types.push_back(line + 14);
    EXPECT_EQ(r.all("Content-Type"), types);
    EXPECT_FALSE(r.has("Expect"));
    for (const char *line : c.lines) {
      std::string text = line;
      size_t colon = text.find(": ");
      EXPECT_EQ(r.all(text.substr(0, colon)), std::vector<std::string>{text.substr(colon + 2)});
    }
  }
}

TEST_F(Transport, RequestNamesWhatFailedInPlainWords) {
  loopback::Server silent;
  ASSERT_TRUE(silent.start({"--mode", "hang"}));
  std::string refused = "http://user:s3cret@127.0.0.1:" + std::to_string(ports::free_loopback_port()) + "/";
  struct Case {
    const char *name;
    std::string url;
    const char *timeout;
    const char *error;
  };
  const Case cases[] = {
      {"refused", refused, nullptr, "connection refused"},
      {"silent server", silent.url("/"), "1", "timed out"},
      {"file", "file:///etc/hostname", nullptr, "protocol not allowed (only http and https)"},
      {"no scheme libcurl knows", "nope://127.0.0.1/", nullptr,
       "protocol not allowed (only http and https)"},
  };
  alarm(120);  // watchdog: a request that hangs kills the test, not the run
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv timeout("CURLOPT_TIMEOUT", c.timeout);
    Response out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    request(&out, "GET", c.url, {"Authorization: OAuth oauth_signature=\"secret-sig\""});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(out.r.status, 0);
    EXPECT_EQ(out.r.headers, nullptr);
    EXPECT_EQ(out.r.body, nullptr);
  }
  alarm(0);

  // Arguments that cannot make a request.
  Response no_url;
  no_url.rc = oauth_http_request("GET", nullptr, nullptr, nullptr, 0, &no_url.r);
  EXPECT_EQ(no_url.rc, -1);
  EXPECT_EQ(no_url.error(), "no URL given");
  Response no_body;
  no_body.rc = oauth_http_request("PUT", server.url("/").c_str(), nullptr, nullptr, 5, &no_body.r);
  EXPECT_EQ(no_body.rc, -1);
  EXPECT_EQ(no_body.error(), "body missing");
  EXPECT_EQ(oauth_http_request("GET", server.url("/").c_str(), nullptr, nullptr, 0, nullptr), -1);
  EXPECT_TRUE(server.requests().empty());

  // Freeing zeroes the struct and takes null.
  Response freed;
  request(&freed, "GET", server.url("/echo"));
  oauth_response_free(&freed.r);
  EXPECT_EQ(freed.r.body, nullptr);
  EXPECT_EQ(freed.r.headers, nullptr);
  EXPECT_EQ(freed.r.status, 0);
  EXPECT_EQ(freed.r.body_len, 0u);
  oauth_response_free(nullptr);
}

// With CURLOPT_FAILONERROR an error status fails the request, as for the
// other libcurl functions.
TEST_F(Transport, RequestHonoursFailOnError) {
  ScopedEnv fail("CURLOPT_FAILONERROR", "1");
  Response out;
  request(&out, "GET", server.url("/status/404"));
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.r.status, 404);
  EXPECT_EQ(out.error(), "server answered with an error status");
  Response ok;
  request(&ok, "GET", server.url("/status/201"));
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.r.status, 201);
}

// An Authorization header and a JSON body, checked by oauthlib.
TEST(TransportPeer, SignedRequestsWithJsonBodiesAreVerifiedByOauthlib) {
  CleanEnvironment clean;
  e2e::Provider provider;
  std::string error;
  ASSERT_TRUE(e2e::start_provider(&provider, &error)) << error;
  for (const char *method : {"POST", "PUT", "GET"}) {
    SCOPED_TRACE(method);
    std::string url = provider.base + "/items?x=caf%C3%A9";
    char **params = nullptr;
    int count = oauth_split_url_parameters(url.c_str(), &params);
    oauth_sign_array2_process(&count, &params, nullptr, METHOD_HMAC_SHA1, method, e2e::CONSUMER_KEY,
                              e2e::CONSUMER_SECRET, e2e::TOKEN, e2e::TOKEN_SECRET);
    std::string auth =
        "Authorization: OAuth " + e2e::take(oauth_serialize_url_sep(
                                      count, 1, params, ", ", SER_ONLY_OAUTH | SER_QUOTE_VALUES));
    oauth_free_array(&count, &params);
    const std::string body = "{\"name\":\"a&b=c\"}";
    bool with_body = strcmp(method, "GET") != 0;
    Response out;
    request(&out, method, url, {"Content-Type: application/json", auth.c_str()},
            with_body ? body.c_str() : nullptr, with_body ? body.size() : 0);
    ASSERT_EQ(out.rc, 0) << out.error();
    EXPECT_EQ(out.r.status, 200) << out.body();
    EXPECT_EQ(e2e::json_field(out.body(), "verdict"), "verified") << out.body();
    EXPECT_EQ(e2e::json_field(out.body(), "method"), method);
    EXPECT_EQ(e2e::json_field(out.body(), "placement"), "header");
  }
  e2e::stop_provider(&provider);
}

// ----------------------------------------------------------------------
// Safe defaults, for every libcurl request
// ----------------------------------------------------------------------

// Each entry point sends a request shaped as the case says; the table's
// cases run through all of them.
struct Sender {
  const char *name;
  // Returns whether a reply came; *body gets it.
  bool (*send)(const std::string &url, const char *method, const char *header, std::string *body);
};

bool take_reply(char *reply, std::string *body) {
  *body = reply ? reply : "";
  free(reply);
  return reply != nullptr;
}

const Sender kSenders[] = {
    {"oauth_http_request",
     [](const std::string &url, const char *method, const char *header, std::string *body) {
       const char *lines[] = {header, nullptr};
       OAuthResponse r{};
       int rc = oauth_http_request(method, url.c_str(), header ? lines : nullptr, "b=1", 3, &r);
       *body = r.body ? r.body : "";
       oauth_response_free(&r);
       return rc == 0;
     }},
    {"oauth_http_get2",
     [](const std::string &url, const char *, const char *header, std::string *body) {
       return take_reply(oauth_http_get2(url.c_str(), nullptr, header), body);
     }},
    {"oauth_http_post2",
     [](const std::string &url, const char *, const char *header, std::string *body) {
       return take_reply(oauth_http_post2(url.c_str(), "b=1", header), body);
     }},
    {"oauth_send_data",
     [](const std::string &url, const char *method, const char *header, std::string *body) {
       return take_reply(oauth_send_data(url.c_str(), "b=1", 3, header, method), body);
     }},
};

TEST_F(Transport, LineBreaksInMethodsAndHeaderLinesAreRefusedBeforeSending) {
  struct Case {
    const char *name;
    const char *method;
    const char *header;
  };
  static const Case cases[] = {
      {"CRLF in a header line", "PUT", "X-A: 1\r\nX-Injected: 2"},
      {"LF in a header line", "PUT", "X-A: 1\nX-Injected: 2"},
      {"CR in a header line", "PUT", "X-A: 1\rX-Injected: 2"},
      {"second request in a header line", "PUT", "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x"},
      {"CRLF in the method", "PUT /x HTTP/1.1\r\nX-Injected: 2\r\n\r\nGET", nullptr},
      {"LF in the method", "GET\n", nullptr},
  };
  for (const Sender &s : kSenders) {
    for (const Case &c : cases) {
      // Fronts without a method word cannot carry one.
      if (c.header == nullptr && (s.send == kSenders[1].send || s.send == kSenders[2].send))
        continue;
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      std::string body;
      EXPECT_FALSE(s.send(server.url("/echo"), c.method, c.header, &body)) << body;
    }
  }
  EXPECT_TRUE(server.requests().empty());
  Response out;
  request(&out, "GET", server.url("/echo"), {"X-Fine: 1", "X-A: 1\r\nX-B: 2"});
  EXPECT_EQ(out.error(), "header line holds a line break");
  Response method;
  request(&method, "GET\r\n", server.url("/echo"));
  EXPECT_EQ(method.error(), "method holds a line break");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Transport, OnlyHttpAndHttpsAreSpoken) {
  // A bound, so that a protocol spoken to the silent listener fails the
  // test instead of hanging it.
  ScopedEnv timeout("CURLOPT_TIMEOUT", "5");
  Listener raw;
  const std::string port = std::to_string(raw.port);
  const std::string urls[] = {
      "file:///etc/hostname",
      "gopher://127.0.0.1:" + port + "/_RAW",
      "dict://127.0.0.1:" + port + "/d:x",
      "ftp://127.0.0.1:" + port + "/",
      "telnet://127.0.0.1:" + port + "/",
      "smtp://127.0.0.1:" + port + "/",
      "ldap://127.0.0.1:" + port + "/",
      "tftp://127.0.0.1:" + port + "/x",
  };
  for (const std::string &url : urls) {
    SCOPED_TRACE(url);
    for (const Sender &s : kSenders) {
      SCOPED_TRACE(s.name);
      std::string body;
      EXPECT_FALSE(s.send(url, "PUT", nullptr, &body)) << body;
    }
    Reply get(oauth_http_get(url.c_str(), nullptr));
    EXPECT_TRUE(get.null()) << get.str();
  }
  EXPECT_EQ(raw.accepted(), 0);
}

// Redirects under CURLOPT_FOLLOWLOCATION=1: to http and https only, never
// down from https, and to another origin only for a request without a
// header line of the caller's and without a body.
TEST_F(Transport, RedirectsAreFollowedOnlyWhereNothingLeaks) {
  ScopedEnv follow("CURLOPT_FOLLOWLOCATION", "1");
  loopback::Server other;
  ASSERT_TRUE(other.start({"--keep-alive"}));
  Listener raw;
  const std::string elsewhere = other.url("/echo");
  const std::string here = server.url("/echo");
  const std::string by_name = "http://localhost:" + std::to_string(server.port) + "/echo";
  enum Send { kGet, kGetWithHeader, kPostForm, kPutUpload, kPostFile, kRequestPut, kRequestGet };
  TempDir dir;
  const std::string file = dir.file("body");
  loopback::write_file(file, "secret=s");
  enum Outcome { kFollowed, kNotFollowed, kFailed };
  struct Case {
    const char *name;
    int code;
    std::string location;
    Send send;
    Outcome outcome;
    const char *landed_method;  // the method that reached the target
    bool body_kept;
  };
  const Case cases[] = {
      {"plain GET to another origin", 302, elsewhere, kGet, kFollowed, "GET", false},
      {"GET with a header to another origin", 302, elsewhere, kGetWithHeader, kNotFollowed, nullptr,
       false},
      {"GET with a header to another host name", 302, by_name, kGetWithHeader, kNotFollowed,
       nullptr, false},
      {"POST to another origin", 302, elsewhere, kPostForm, kNotFollowed, nullptr, false},
      {"POST 307 to another origin", 307, elsewhere, kPostForm, kNotFollowed, nullptr, false},
      {"request with a header line to another origin", 302, elsewhere, kRequestGet, kNotFollowed,
       nullptr, false},
      {"GET with a header, same origin", 302, here, kGetWithHeader, kFollowed, "GET", false},
      {"POST 302 same origin", 302, here, kPostForm, kFollowed, "GET", false},
      {"POST 303 same origin", 303, here, kPostForm, kFollowed, "GET", false},
      {"POST 307 same origin", 307, here, kPostForm, kFollowed, "POST", true},
      {"POST 308 same origin", 308, here, kPostForm, kFollowed, "POST", true},
      {"PUT upload 307 same origin", 307, here, kPutUpload, kFollowed, "PUT", true},
      {"PUT upload 303 same origin", 303, here, kPutUpload, kFollowed, "GET", false},
      {"file upload 308 same origin", 308, here, kPostFile, kFollowed, "POST", true},
      {"file upload 307 to another origin", 307, elsewhere, kPostFile, kNotFollowed, nullptr,
       false},
      {"PUT request 302 same origin", 302, here, kRequestPut, kFollowed, "PUT", true},
      {"PUT request 303 same origin", 303, here, kRequestPut, kFollowed, "GET", false},
      {"to ftp", 302, "ftp://127.0.0.1:" + std::to_string(raw.port) + "/", kGet, kFailed, nullptr,
       false},
      {"to file", 302, "file:///etc/hostname", kGet, kFailed, nullptr, false},
      {"to gopher", 301, "gopher://127.0.0.1:" + std::to_string(raw.port) + "/_x", kGet, kFailed,
       nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t here_before = server.requests().size(), other_before = other.requests().size();
    std::string url = server.url("/to/" + std::to_string(c.code) + "?" + c.location);
    const char *header_lines[] = {"X-Api-Key: k", nullptr};
    std::string body;
    bool replied = false;
    switch (c.send) {
      case kGet: replied = take_reply(oauth_http_get(url.c_str(), nullptr), &body); break;
      case kGetWithHeader:
        replied = take_reply(oauth_http_get2(url.c_str(), nullptr, "X-Api-Key: k"), &body);
        break;
      case kPostForm: replied = take_reply(oauth_http_post(url.c_str(), "secret=s"), &body); break;
      case kPutUpload:
        replied = take_reply(oauth_send_data(url.c_str(), "secret=s", 8, nullptr, "PUT"), &body);
        break;
      case kPostFile:
        replied = take_reply(oauth_post_file(url.c_str(), file.c_str(), 0, nullptr), &body);
        break;
      case kRequestPut:
      case kRequestGet: {
        OAuthResponse r{};
        bool put = c.send == kRequestPut;
        replied = oauth_http_request(put ? "PUT" : "GET", url.c_str(), put ? nullptr : header_lines,
                                     put ? "secret=s" : nullptr, put ? 8 : 0, &r) == 0;
        body = r.body ? r.body : "";
        if (replied && c.outcome == kNotFollowed) {
          EXPECT_EQ(r.status, c.code);
        }
        oauth_response_free(&r);
        break;
      }
    }
    auto at_here = server.requests();
    auto at_other = other.requests();
    ASSERT_EQ(at_here.size(),
              here_before + (c.outcome == kFollowed && c.location != elsewhere ? 2 : 1));
    if (c.outcome == kFailed) {
      EXPECT_FALSE(replied) << body;
      EXPECT_EQ(at_other.size(), other_before);
      continue;
    }
    ASSERT_TRUE(replied);
    if (c.outcome == kNotFollowed) {
      EXPECT_EQ(body, "redirect body");
      EXPECT_EQ(at_other.size(), other_before);
      continue;
    }
    const Request &landed = c.location == elsewhere ? at_other.back() : at_here.back();
    EXPECT_EQ(landed.target, "/echo");
    EXPECT_EQ(landed.method, c.landed_method);
    EXPECT_EQ(landed.body, c.body_kept ? "secret=s" : "");
    EXPECT_EQ(body, c.body_kept ? "secret=s" : "/echo");
  }
  EXPECT_EQ(raw.accepted(), 0);
}

// CURLOPT_TIMEOUT bounds the whole request: two hops of 0.6 s each do not
// fit in one second, though each would on its own.
TEST_F(Transport, TimeoutCoversTheRedirectsOfARequest) {
  ScopedEnv follow("CURLOPT_FOLLOWLOCATION", "1");
  const std::string chain = "/slow/600/302?/slow/600/302?/echo";
  {
    ScopedEnv timeout("CURLOPT_TIMEOUT", "1");
    Response out;
    request(&out, "GET", server.url(chain));
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.error(), "timed out");
    Reply get(oauth_http_get(server.url(chain).c_str(), nullptr));
    EXPECT_TRUE(get.null()) << get.str();
  }
  ScopedEnv timeout("CURLOPT_TIMEOUT", "20");
  Response out;
  request(&out, "GET", server.url(chain));
  EXPECT_EQ(out.rc, 0) << out.error();
  EXPECT_EQ(out.body(), "/echo");
}

// Without the variables a request still has limits: 300 s in all and 30 s
// to connect, for the libcurl and the shell transports alike (the shell's
// are seen as curl options in test_shell.cpp). The variables set them, 0
// included (no limit of ours, as libcurl reads 0); anything but a whole
// number of 0 or more keeps the default.
TEST_F(Transport, TimeoutsHaveDefaultsThatTheEnvironmentReplaces) {
  struct Case {
    const char *timeout, *connect;
    long whole, connect_seconds;
  };
  static const Case cases[] = {
      {nullptr, nullptr, 300, 30}, {"7", " 3 ", 7, 3},  {"0", "0", 0, 0},
      {"soon", "", 300, 30},       {"-1", "-5", 300, 30}, {"1e3", "0x10", 300, 30},
      {nullptr, "2", 300, 2},      {"2", nullptr, 2, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.timeout ? c.timeout : "(unset)") + " / " +
                 (c.connect ? c.connect : "(unset)"));
    ScopedEnv timeout("CURLOPT_TIMEOUT", c.timeout);
    ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", c.connect);
    TransportTimeouts limits = transport_timeouts();
    EXPECT_EQ(limits.whole, c.whole);
    EXPECT_EQ(limits.connect, c.connect_seconds);
  }
}

// A listener that accepts and never answers holds a request only as long as
// the limit: the variable set small ends it, through libcurl and through
// the built-in shell command.
TEST_F(Transport, ServerThatNeverAnswersIsLeftAtTheTimeout) {
  Listener silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  ScopedEnv post_cmd("OAUTH_HTTP_CMD", nullptr);
  ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", nullptr);
  ScopedEnv timeout("CURLOPT_TIMEOUT", "1");
  alarm(120);  // watchdog: a request that hangs kills the test, not the run
  Response out;
  request(&out, "GET", url);
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.error(), "timed out");
  EXPECT_TRUE(Reply(oauth_http_get(url.c_str(), nullptr)).null());
  EXPECT_TRUE(Reply(oauth_exec_get(url.c_str(), nullptr)).null());
  EXPECT_TRUE(Reply(oauth_exec_post(url.c_str(), "a=1")).null());
  alarm(0);
  EXPECT_EQ(silent.accepted(), 4);
}

TEST_F(Transport, RedirectFromHttpsToHttpIsNotFollowed) {
  TempDir certs;
  std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  ASSERT_TRUE(children::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                                     cert}));
  loopback::Server tls;
  ASSERT_TRUE(tls.start({"--tls", cert, key, "--keep-alive"}));
  ScopedEnv follow("CURLOPT_FOLLOWLOCATION", "1");
  ScopedEnv ca("CURLOPT_CAINFO", cert.c_str());
  const std::string down = server.url("/echo");
  const std::string same = tls.url("/echo", "https");
  Reply to_http(oauth_http_get(tls.url("/to/302?" + down, "https").c_str(), nullptr));
  EXPECT_EQ(to_http.str(), "redirect body");
  EXPECT_TRUE(server.requests().empty());
  Reply to_https(oauth_http_get(tls.url("/to/302?" + same, "https").c_str(), nullptr));
  EXPECT_EQ(to_https.str(), "/echo");
  Response out;
  request(&out, "GET", tls.url("/to/301?" + down, "https"));
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.r.status, 301);
  EXPECT_EQ(out.body(), "redirect body");
  EXPECT_NE(out.headers().find("Location: " + down + "\r\n"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// The body limit: CURLOPT_MAXFILESIZE bytes, default 1 GiB, 0 for none;
// larger replies fail their request, whether announced or not.
TEST_F(Transport, RepliesLargerThanTheLimitFailTheirRequest) {
  struct Case {
    const char *limit;  // null: unset
    const char *path;
    const char *error;  // null: the whole body comes back
  };
  const char *large = "reply larger than the limit";
  // "announce" sends 10 of the bytes it announces, then closes.
  const char *cut = "reply cut short";
  const Case cases[] = {
      {"1000", "/bytes/1000", nullptr},
      {"1000", "/bytes/1001", large},
      {"1000", "/stream/1000", nullptr},
      {"1000", "/stream/1001", large},
      {"1000", "/stream/300000", large},
      {"0", "/stream/300000", nullptr},
      {"-5", "/stream/300000", nullptr},
      {"lots", "/bytes/3000", nullptr},
      {nullptr, "/announce/1073741824", cut},
      {nullptr, "/announce/1073741825", large},
      {"2000000000", "/announce/1073741825", cut},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.limit ? c.limit : "(unset)") + " " + c.path);
    ScopedEnv limit("CURLOPT_MAXFILESIZE", c.limit);
    Response out;
    request(&out, "GET", server.url(c.path));
    Reply get(oauth_http_get(server.url(c.path).c_str(), nullptr));
    Reply upload(oauth_post_data_with_callback(
        server.url(c.path).c_str(), "x", 1, nullptr, [](void *, int, size_t, size_t) {}, nullptr));
    EXPECT_EQ(out.rc, c.error ? -1 : 0);
    EXPECT_EQ(out.error(), c.error ? c.error : "<null>");
    EXPECT_EQ(get.null(), c.error != nullptr);
    EXPECT_EQ(upload.null(), c.error != nullptr);
    if (!c.error) {
      std::string size = strrchr(c.path, '/') + 1;
      EXPECT_EQ(std::to_string(out.r.body_len), size);
      EXPECT_EQ(strlen(get.text), out.r.body_len);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KELVORIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORIN_UNDER_ASAN 1
#endif
#endif

bool under_valgrind() {
  const char *preload = getenv("LD_PRELOAD");
  return preload && strstr(preload, "vgpreload");
}

// Under a cap on the address space ("ulimit -v"), a reply that does not fit
// fails its request; the process lives on and can send the next one.
TEST_F(Transport, ReplyThatDoesNotFitInMemoryFailsOnlyItsRequest) {
#ifdef KELVORIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves the address space a cap would need";
#endif
  if (under_valgrind()) GTEST_SKIP() << "valgrind manages the address space itself";
  const std::string big = server.url("/stream/" + std::to_string(size_t{400} << 20));
  const std::string small = server.url("/echo");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("CURLOPT_MAXFILESIZE", "0", 1);
    // Room for what the process holds now and 128 MiB more.
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(2);
    fclose(statm);
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (128 << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
    OAuthResponse r{};
    int rc = oauth_http_request("GET", big.c_str(), nullptr, nullptr, 0, &r);
    std::string report = std::to_string(rc) + "|" + (r.error ? r.error : "") + "|";
    oauth_response_free(&r);
    char *get = oauth_http_get(big.c_str(), nullptr);
    report += get ? "got" : "null";
    free(get);
    char *next = oauth_http_get(small.c_str(), nullptr);
    report += std::string("|") + (next ? next : "null");
    free(next);
    ssize_t written = write(fds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string report;
  EXPECT_TRUE(children::read_until_eof(fds[0], &report, 120000)) << "the capped child hangs";
  close(fds[0]);
  int status = 0;
  ASSERT_TRUE(children::wait_child(pid, &status, 60000, "the capped child"));
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "-1|not enough memory for the reply|null|/echo");
}

// ----------------------------------------------------------------------
// Connection reuse
// ----------------------------------------------------------------------

TEST_F(Transport, RequestsOnOneThreadShareOneConnection) {
  const std::string u = server.url("/echo");
  std::vector<std::string> replies;
  for (int round = 0; round < 3; ++round) {
    replies.push_back(Reply(oauth_http_get(u.c_str(), "a=1")).str());
    replies.push_back(Reply(oauth_http_post2(u.c_str(), "b=2", "X-A: 1")).str());
    replies.push_back(Reply(oauth_post_data(u.c_str(), "c=3", 3, nullptr)).str());
    replies.push_back(Reply(oauth_send_data(u.c_str(), "d=4", 3, nullptr, "PUT")).str());
    Response out;
    request(&out, "PATCH", u, {"Content-Type: text/plain"}, "e=5", 3);
    replies.push_back(out.body());
  }
  const std::vector<std::string> expected = {"/echo?a=1", "b=2", "c=3", "d=4", "e=5"};
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], expected[i % 5]);
  EXPECT_EQ(server.connections(), std::vector<int>(15, server.connections().front()));
}

TEST(TransportReuse, OtherTlsSettingsTakeANewConnection) {
  CleanEnvironment clean;
  TempDir certs;
  std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  ASSERT_TRUE(children::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                                     cert}));
  loopback::Server tls;
  ASSERT_TRUE(tls.start({"--tls", cert, key, "--keep-alive"}));
  const std::string u = tls.url("/echo", "https");
  struct Step {
    const char *verify, *ca;
    bool ok;
  };
  const Step steps[] = {
      {"0", nullptr, true},          {"0", nullptr, true},  // one connection
      {nullptr, cert.c_str(), true},                        // verified: a new one
      {nullptr, cert.c_str(), true},                        // reused
      {nullptr, nullptr, false},                            // verified, no CA: refused
      {"0", nullptr, true},                                 // unverified again
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(i);
    ScopedEnv verify("CURLOPT_SSL_VERIFYPEER", steps[i].verify);
    ScopedEnv ca("CURLOPT_CAINFO", steps[i].ca);
    Response out;
    request(&out, "GET", u);
    EXPECT_EQ(out.rc, steps[i].ok ? 0 : -1) << out.error();
    if (!steps[i].ok) {
      EXPECT_EQ(out.error(), "TLS certificate not trusted");
    }
  }
  std::vector<int> seen = tls.connections();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[2], seen[1]);
  EXPECT_EQ(seen[3], seen[2]);
  // The refused handshake reached no request; the unverified connection of
  // the start may serve the last one.
  EXPECT_NE(seen[4], seen[3]);
}

// A child after fork() starts its own connection and leaves the parent's
// alone: the parent's next request still travels on its first connection,
// over TLS too, where a goodbye written by the child would end it.
TEST(TransportReuse, ForkedChildNeverWritesOnTheParentsConnection) {
  CleanEnvironment clean;
  TempDir certs;
  std::string cert = certs.file("cert.pem"), key = certs.file("key.pem");
  ASSERT_TRUE(children::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                                     cert}));
  ScopedEnv ca("CURLOPT_CAINFO", cert.c_str());
  for (const char *scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    loopback::Server s;
    std::vector<std::string> args = {"--keep-alive"};
    if (strcmp(scheme, "https") == 0) args = {"--tls", cert, key, "--keep-alive"};
    ASSERT_TRUE(s.start(args));
    const std::string u = s.url("/echo", scheme);
    Reply first(oauth_http_get(u.c_str(), "from=parent"));
    ASSERT_EQ(first.str(), "/echo?from=parent");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      char *reply = oauth_http_get(u.c_str(), "from=child");
      bool ok = reply && strcmp(reply, "/echo?from=child") == 0;
      free(reply);
      // exit(), not _exit(): the thread's handle is released as at any
      // normal end of a process.
      exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(children::wait_child(pid, &status, 60000, "the forked requester"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Reply again(oauth_http_get(u.c_str(), "from=parent-again"));
    EXPECT_EQ(again.str(), "/echo?from=parent-again");
    std::vector<int> seen = s.connections();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[1], seen[0]);  // the child's own
    EXPECT_EQ(seen[2], seen[0]);  // the parent's, still alive
  }
}

// The connections a thread keeps are closed on exec(): a program the
// application starts does not inherit them.
TEST_F(Transport, KeptConnectionsAreNotInheritedThroughExec) {
  Reply reply(oauth_http_get(server.url("/echo").c_str(), nullptr));
  ASSERT_EQ(reply.str(), "/echo");
  int to_server = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port) continue;
    ++to_server;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_EQ(to_server, 1);
}

// A request made from inside a progress callback of a transfer on the
// same thread gets a handle of its own.
TEST_F(Transport, RequestFromInsideACallbackOfATransfer) {
  struct Nested {
    std::string url;
    std::string reply;
    bool done = false;
  } nested{server.url("/echo"), "", false};
  auto progress = [](void *data, int direction, size_t, size_t) {
    Nested *n = static_cast<Nested *>(data);
    if (direction != 0 || n->done) return;
    n->done = true;
    char *inner = oauth_http_get(n->url.c_str(), "inner=1");
    n->reply = inner ? inner : "<null>";
    free(inner);
  };
  Reply outer(oauth_post_data_with_callback(server.url("/echo").c_str(), "outer=1", 7, nullptr,
                                            progress, &nested));
  EXPECT_EQ(outer.str(), "outer=1");
  EXPECT_EQ(nested.reply, "/echo?inner=1");
  Reply after(oauth_http_get(server.url("/echo").c_str(), "after=1"));
  EXPECT_EQ(after.str(), "/echo?after=1");
}

}  // namespace
