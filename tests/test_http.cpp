// SPDX-License-Identifier: MIT
// libcurl transport and the front functions against a real HTTP(S) server
// on loopback, which records every request byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"
#include "oauth_http.h"
#include "support/loopback_server.h"
#include "support/faulty_server.h"
#include "support/hostile.h"
#include "support/children.h"

namespace {

using loopback::Reply;
using loopback::Request;
using loopback::ScopedEnv;
using loopback::TempDir;

const char kUserAgent[] = "kelvorin-agent/1.0.1";
const char kJpeg[] = "image/jpeg;";

// Every variable that steers a request, cleared for the test and restored.
struct CleanEnvironment {
  ScopedEnv vars[13] = {
      {"CURLOPT_PROXYAUTH", nullptr},
      {"CURLOPT_SSL_VERIFYPEER", nullptr},
      {"CURLOPT_CAINFO", nullptr},
      {"CURLOPT_FOLLOWLOCATION", nullptr},
      {"CURLOPT_FAILONERROR", nullptr},
      {"CURLOPT_TIMEOUT", nullptr},
      {"CURLOPT_CONNECTTIMEOUT", nullptr},
      {"http_proxy", nullptr},
      {"https_proxy", nullptr},
      {"HTTPS_PROXY", nullptr},
      {"ALL_PROXY", nullptr},
      {"all_proxy", nullptr},
      {"no_proxy", nullptr},
  };
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  CleanEnvironment clean;
  loopback::Server server;
};

// Bytes with NULs and every other value, as a body or file.
std::string binary_bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7) % 256);
  return bytes;
}

// ----------------------------------------------------------------------
// GET and POST
// ----------------------------------------------------------------------

TEST_F(Http, GetSendsUserAgentAndTheOneCustomHeader) {
  Reply reply(oauth_curl_get(server.url("/echo").c_str(), "a=1&b=%20",
                             "Authorization: OAuth oauth_nonce=\"n\""));
  EXPECT_EQ(reply.str(), "/echo?a=1&b=%20");
  Request r = server.only_request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/echo?a=1&b=%20");
  EXPECT_EQ(r.all("User-Agent"), std::vector<std::string>{kUserAgent});
  EXPECT_EQ(r.all("Authorization"), std::vector<std::string>{"OAuth oauth_nonce=\"n\""});
  EXPECT_EQ(r.body, "");
}

TEST_F(Http, GetJoinsQueryUnchanged) {
  struct Case {
    const char *path;
    const char *query;
    const char *target;
  };
  static const Case cases[] = {
      {"/echo", nullptr, "/echo"},
      {"/echo", "", "/echo?"},
      {"/echo?x=1", "y=2", "/echo?x=1?y=2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply(oauth_curl_get(server.url(c.path).c_str(), c.query, nullptr));
    EXPECT_EQ(reply.str(), c.target);
  }
  auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].target, cases[i].target);
}

TEST_F(Http, PostSendsTheTextAsFormBody) {
  const std::string body = "a=1&b=two%20words&oauth_signature=abc%3D";
  Reply reply(oauth_curl_post(server.url("/echo").c_str(), body.c_str(), "X-Extra: 1"));
  EXPECT_EQ(reply.str(), body);
  Request r = server.only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.all("X-Extra"), std::vector<std::string>{"1"});
}

TEST_F(Http, ReplyShapes) {
  struct Case {
    const char *path;
    bool null;
    std::string body;
  };
  const Case cases[] = {
      {"/empty", true, ""},                       // no body bytes: null, as a failure
      {"/nul", false, "before"},                  // held whole, read up to the NUL
      {"/status/404", false, "status 404 body"},  // error page without FAILONERROR
      {"/redirect", false, "redirect body"},      // not followed by default
      {"/bytes/3000000", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Reply get(oauth_curl_get(server.url(c.path).c_str(), nullptr, nullptr));
    Reply post(oauth_curl_post(server.url(c.path).c_str(), "x=1", nullptr));
    EXPECT_EQ(get.null(), c.null);
    EXPECT_EQ(post.null(), c.null);
    if (std::string(c.path) == "/bytes/3000000") {
      ASSERT_FALSE(get.null());
      EXPECT_EQ(strlen(get.text), 3000000u);
      EXPECT_EQ(strlen(post.text), 3000000u);
    } else if (!c.null) {
      EXPECT_EQ(get.str(), c.body);
      EXPECT_EQ(post.str(), c.body);
    }
  }
}

// ----------------------------------------------------------------------
// The environment
// ----------------------------------------------------------------------

// Numbers count only when they are whole decimal numbers; anything else
// keeps libcurl's default (0 for both of these options).
TEST_F(Http, FailOnErrorAndFollowLocationTakeWholeNumbersOnly) {
  struct Case {
    const char *value;  // null: unset
    bool on;
  };
  static const Case cases[] = {
      {nullptr, false}, {"0", false},   {"1", true},
      {" 1 ", true},    {"+1\t", true}, {"7", true},
      {"-1", true},     {"", false},    {"yes", false},
      {"true", false},  {"1x", false},  {"0x1", false},
      {"1 1", false},   {"+", false},   {"99999999999999999999999", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : "(unset)");
    {
      ScopedEnv env("CURLOPT_FAILONERROR", c.value);
      Reply reply(oauth_http_get(server.url("/status/500").c_str(), nullptr));
      EXPECT_EQ(reply.str(), c.on ? "<null>" : "status 500 body");
    }
    {
      ScopedEnv env("CURLOPT_FOLLOWLOCATION", c.value);
      Reply reply(oauth_http_get(server.url("/redirect").c_str(), nullptr));
      EXPECT_EQ(reply.str(), c.on ? "landed" : "redirect body");
    }
  }
}

TEST_F(Http, EnvironmentIsReadAtEveryRequest) {
  std::string url = server.url("/status/403");
  Reply before(oauth_http_post(url.c_str(), "a=1"));
  char *during;
  {
    ScopedEnv env("CURLOPT_FAILONERROR", "1");
    during = oauth_http_post(url.c_str(), "a=1");
  }
  Reply after(oauth_http_post(url.c_str(), "a=1"));
  EXPECT_EQ(before.str(), "status 403 body");
  EXPECT_EQ(during, nullptr);
  free(during);
  EXPECT_EQ(after.str(), "status 403 body");
}

// CURLAUTH_ANY makes libcurl ask the proxy first which methods it takes;
// without it libcurl sends Basic credentials straight away. The loopback
// server plays the proxy.
TEST_F(Http, ProxyAuthAnyWhateverTheValue) {
  std::string proxy = "http://user:secret@127.0.0.1:" + std::to_string(server.port);
  ScopedEnv via("http_proxy", proxy.c_str());
  struct Case {
    const char *value;
    bool probes_first;
  };
  static const Case cases[] = {{nullptr, false}, {"", true}, {"0", true}, {"word", true}};
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : "(unset)");
    ScopedEnv env("CURLOPT_PROXYAUTH", c.value);
    Reply reply(oauth_http_get("http://kelvorin.invalid/resource", nullptr));
    EXPECT_EQ(reply.str(), "proxied");
    auto all = server.requests();
    ASSERT_GT(all.size(), seen);
    const Request &first = all[seen];
    EXPECT_EQ(first.target, "http://kelvorin.invalid/resource");
    EXPECT_EQ(first.has("Proxy-Authorization"), !c.probes_first);
    EXPECT_EQ(all.back().header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(all.size() - seen, c.probes_first ? 2u : 1u);
    seen = all.size();
  }
}

// Refused connection, error status under CURLOPT_FAILONERROR, missing file:
// null, nothing printed, nothing left allocated (the sanitizer build checks).
TEST_F(Http, FailuresAreQuiet) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), length), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
  close(probe);  // nothing listens there now
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  std::string error = server.url("/status/500");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<char *> results;
  results.push_back(oauth_http_get(refused.c_str(), "q=1"));
  results.push_back(oauth_http_post2(refused.c_str(), "a=1", "X-A: 1"));
  results.push_back(oauth_send_data(refused.c_str(), "abc", 3, nullptr, "PUT"));
  results.push_back(oauth_post_file(refused.c_str(), "/nonexistent/file", 0, nullptr));
  results.push_back(oauth_post_file(error.c_str(), "/nonexistent/file", 0, nullptr));
  results.push_back(oauth_post_file(error.c_str(), "/nonexistent/file", 10, nullptr));
  results.push_back(oauth_curl_get("not a url at all", nullptr, nullptr));
  {
    ScopedEnv env("CURLOPT_FAILONERROR", "1");
    results.push_back(oauth_http_get2(error.c_str(), nullptr, "X-A: 1"));
    results.push_back(oauth_post_data_with_callback(
        error.c_str(), "abc", 3, nullptr, [](void *, int, size_t, size_t) {}, nullptr));
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], nullptr);
    free(results[i]);
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Missing files never reach the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

// ----------------------------------------------------------------------
// HTTPS with a certificate made for this test
// ----------------------------------------------------------------------

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(certs.path.empty());
    ASSERT_TRUE(children::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                       "subjectAltName=IP:127.0.0.1", "-keyout", key(), "-out",
                                       cert()}));
    ASSERT_TRUE(server.start({"--tls", cert(), key()}));
  }
  std::string cert() const { return certs.file("cert.pem"); }
  std::string key() const { return certs.file("key.pem"); }
  CleanEnvironment clean;
  TempDir certs;
  loopback::Server server;
};

TEST_F(Https, PeerVerificationFollowsCaInfoAndWholeNumbers) {
  struct Case {
    const char *verify;  // CURLOPT_SSL_VERIFYPEER, null: unset
    bool with_ca;        // CURLOPT_CAINFO names our certificate
    bool accepted;
  };
  static const Case cases[] = {
      {nullptr, false, false}, {nullptr, true, true},  {"0", false, true},   {" 0 ", false, true},
      {"+0", false, true},     {"1", false, false},    {"1", true, true},    {"", false, false},
      {"yes", false, false},   {"true", false, false}, {"no", false, false}, {"0x", false, false},
      {"0 0", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.verify ? std::string("'") + c.verify + "'" : "(unset)") +
                 (c.with_ca ? " with CA" : " without CA"));
    ScopedEnv verify("CURLOPT_SSL_VERIFYPEER", c.verify);
    ScopedEnv ca("CURLOPT_CAINFO", c.with_ca ? cert().c_str() : nullptr);
    Reply get(oauth_http_get(server.url("/echo", "https").c_str(), "q=1"));
    Reply upload(oauth_send_data(server.url("/echo", "https").c_str(), "xyz", 3, nullptr, "PUT"));
    if (c.accepted) {
      EXPECT_EQ(get.str(), "/echo?q=1");
      EXPECT_EQ(upload.str(), "xyz");
    } else {
      EXPECT_TRUE(get.null()) << get.str();
      EXPECT_TRUE(upload.null()) << upload.str();
    }
  }
}

TEST_F(Https, CaInfoNamingAnotherFileRefuses) {
  ScopedEnv ca("CURLOPT_CAINFO", certs.file("missing.pem").c_str());
  testing::internal::CaptureStderr();
  Reply reply(oauth_http_post(server.url("/echo", "https").c_str(), "a=1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(reply.null());
  EXPECT_TRUE(server.requests().empty());
}

// ----------------------------------------------------------------------
// Uploads
// ----------------------------------------------------------------------

TEST_F(Http, MemoryUploadSendsBytesWithDefaultContentType) {
  const std::string data = binary_bytes(3000);
  Reply reply(
      oauth_curl_post_data(server.url("/upload").c_str(), data.data(), data.size(), nullptr));
  EXPECT_EQ(reply.str(), "hello");
  Request r = server.only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.all("Content-Type"), std::vector<std::string>{kJpeg});
  EXPECT_EQ(r.header("Content-Length"), "3000");
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.body, data);
}

TEST_F(Http, CustomHeaderReplacesContentTypeLine) {
  const std::string data = "payload";
  Reply reply(oauth_curl_send_data(server.url("/upload").c_str(), data.data(), data.size(),
                                   "X-Upload-Kind: test", nullptr));
  Request r = server.only_request();
  EXPECT_EQ(r.all("X-Upload-Kind"), std::vector<std::string>{"test"});
  for (const auto &type : r.all("Content-Type")) EXPECT_NE(type, kJpeg);
  EXPECT_EQ(r.body, data);
}

TEST_F(Http, CustomMethodSendsBodyWithLength) {
  const std::string data = std::string("a\0b\0\0c", 6) + binary_bytes(70000);
  Reply reply(
      oauth_curl_send_data(server.url("/echo").c_str(), data.data(), data.size(), nullptr, "PUT"));
  EXPECT_EQ(reply.str(), "a");  // echoed whole, read up to the first NUL
  Request r = server.only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(r.all("Content-Type"), std::vector<std::string>{kJpeg});
  EXPECT_EQ(r.body, data);
}

struct Report {
  void *progress_data;
  int direction;
  size_t done, total;
};

void record_report(void *progress_data, int direction, size_t done, size_t total) {
  static_cast<std::vector<Report> *>(progress_data)
      ->push_back({progress_data, direction, done, total});
}

// For reports whose progress_data is null.
std::vector<Report> *g_null_reports = nullptr;
void record_report_global(void *progress_data, int direction, size_t done, size_t total) {
  g_null_reports->push_back({progress_data, direction, done, total});
}

TEST_F(Http, ProgressReportsBothDirections) {
  const size_t up = 3 * 1024 * 1024 + 17, down = 4000000;
  const std::string data = binary_bytes(up);
  std::vector<Report> reports;
  Reply reply(oauth_post_data_with_callback(server.url("/bytes/" + std::to_string(down)).c_str(),
                                            data.data(), data.size(), nullptr, record_report,
                                            &reports));
  ASSERT_FALSE(reply.null());
  EXPECT_EQ(strlen(reply.text), down);
  EXPECT_EQ(server.only_request().body, data);

  size_t sent = 0, received = 0, sends = 0, receives = 0;
  for (const Report &r : reports) {
    EXPECT_EQ(r.progress_data, &reports);
    if (r.direction == 1) {
      EXPECT_EQ(r.total, up);
      EXPECT_GE(r.done, sent);
      sent = r.done;
      ++sends;
    } else {
      ASSERT_EQ(r.direction, 0);
      EXPECT_EQ(r.done, r.total);
      EXPECT_GT(r.done, received);
      received = r.done;
      ++receives;
    }
  }
  EXPECT_EQ(sent, up);
  EXPECT_EQ(received, down);
  // Several megabytes go both ways in many pieces, each one reported.
  EXPECT_GT(sends, 10u);
  EXPECT_GT(receives, 10u);
}

TEST_F(Http, ProgressWithNullDataAndEmptyBody) {
  std::vector<Report> reports;
  g_null_reports = &reports;
  Reply reply(oauth_curl_post_data_with_callback(server.url("/echo").c_str(), "", 0, nullptr,
                                                 record_report_global, nullptr));
  g_null_reports = nullptr;
  EXPECT_EQ(reply.str(), "/echo");
  Request r = server.only_request();
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  ASSERT_FALSE(reports.empty());  // at least the reply chunk
  for (const Report &report : reports) {
    EXPECT_EQ(report.progress_data, nullptr);
    if (report.direction == 1) {
      EXPECT_EQ(report.done, 0u);
      EXPECT_EQ(report.total, 0u);
    }
  }
}

TEST_F(Http, FileUploadAnnouncesSizeAndSendsTheFile) {
  TempDir dir;
  const std::string content = binary_bytes(200000);
  const std::string path = dir.file("upload.bin");
  loopback::write_file(path, content);

  Reply whole(oauth_curl_post_file(server.url("/upload").c_str(), path.c_str(), 0, nullptr));
  EXPECT_EQ(whole.str(), "hello");
  Reply custom(oauth_post_file(server.url("/upload").c_str(), path.c_str(), 0,
                               "Content-Type: application/octet-stream"));
  // A given size shorter than the file: exactly that many bytes go out, so
  // the reply comes back like any other.
  Reply part(oauth_curl_post_file(server.url("/upload").c_str(), path.c_str(), 1000, nullptr));
  EXPECT_EQ(part.str(), "hello");

  auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(all[0].all("Content-Type"), std::vector<std::string>{kJpeg});
  EXPECT_EQ(all[0].body, content);
  EXPECT_EQ(all[1].all("Content-Type"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(all[1].body, content);
  // A given size is announced as is; the server reads that many bytes.
  EXPECT_EQ(all[2].header("Content-Length"), "1000");
  EXPECT_EQ(all[2].body, content.substr(0, 1000));
}

TEST_F(Http, FileShorterThanAnnouncedSizeFailsInsteadOfStalling) {
  TempDir dir;
  const std::string path = dir.file("short.bin");
  loopback::write_file(path, binary_bytes(100));
  // The server would wait for the 900 missing bytes; the upload gives up as
  // soon as the file ends.
  Reply reply(oauth_curl_post_file(server.url("/upload").c_str(), path.c_str(), 1000, nullptr));
  EXPECT_TRUE(reply.null());
}

// ----------------------------------------------------------------------
// Front functions
// ----------------------------------------------------------------------

TEST_F(Http, FrontFunctionsSendThroughLibcurlOnly) {
  // The shell transport's variables must not reach the front: were they
  // used, the marker file would appear and nothing would reach the server.
  TempDir dir;
  const std::string marker = dir.file("shell-ran");
  const std::string file = dir.file("body.txt");
  loopback::write_file(file, "file body");
  const std::string touch = "touch '" + marker + "' %u %p";
  ScopedEnv post_cmd("OAUTH_HTTP_CMD", touch.c_str());
  ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", touch.c_str());

  const std::string u = server.url("/echo");
  const char *h = "X-Front: yes";
  struct Case {
    const char *name;
    char *reply;
    const char *method, *target, *body, *front_header, *content_type;
  };
  std::vector<Case> cases = {
      {"oauth_http_get", oauth_http_get(u.c_str(), "a=1"), "GET", "/echo?a=1", "", nullptr, ""},
      {"oauth_http_get2", oauth_http_get2(u.c_str(), "a=2", h), "GET", "/echo?a=2", "", "yes", ""},
      {"oauth_http_post", oauth_http_post(u.c_str(), "p=1"), "POST", "/echo", "p=1", nullptr,
       "application/x-www-form-urlencoded"},
      {"oauth_http_post2", oauth_http_post2(u.c_str(), "p=2", h), "POST", "/echo", "p=2", "yes",
       "application/x-www-form-urlencoded"},
      {"oauth_post_file", oauth_post_file(u.c_str(), file.c_str(), 0, nullptr), "POST", "/echo",
       "file body", nullptr, kJpeg},
      {"oauth_post_data", oauth_post_data(u.c_str(), "d=1", 3, nullptr), "POST", "/echo", "d=1",
       nullptr, kJpeg},
      {"oauth_send_data", oauth_send_data(u.c_str(), "d=2", 3, h, "PATCH"), "PATCH", "/echo", "d=2",
       "yes", ""},
      {"oauth_post_data_with_callback",
       oauth_post_data_with_callback(u.c_str(), "d=3", 3, nullptr, nullptr, nullptr), "POST",
       "/echo", "d=3", nullptr, kJpeg},
  };
  auto all = server.requests();
  ASSERT_EQ(all.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    Reply reply(c.reply);
    EXPECT_EQ(reply.str(), *c.body ? c.body : c.target);
    EXPECT_EQ(all[i].method, c.method);
    EXPECT_EQ(all[i].target, c.target);
    EXPECT_EQ(all[i].body, c.body);
    EXPECT_EQ(all[i].header("User-Agent"), kUserAgent);
    EXPECT_EQ(all[i].header("X-Front"), c.front_header ? c.front_header : "");
    if (*c.content_type) {
      EXPECT_EQ(all[i].header("Content-Type"), c.content_type);
    }
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(Http, NullHeaderVariantsSendIdenticalRequests) {
  Reply get(oauth_http_get(server.url("/echo").c_str(), "q=1"));
  Reply get2(oauth_http_get2(server.url("/echo").c_str(), "q=1", nullptr));
  Reply post(oauth_http_post(server.url("/echo").c_str(), "b=1"));
  Reply post2(oauth_http_post2(server.url("/echo").c_str(), "b=1", nullptr));
  auto all = server.requests();
  ASSERT_EQ(all.size(), 4u);
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].method, all[i + 1].method);
    EXPECT_EQ(all[i].target, all[i + 1].target);
    EXPECT_EQ(all[i].headers, all[i + 1].headers);
    EXPECT_EQ(all[i].body, all[i + 1].body);
  }
}

TEST_F(Http, ManyThreadsAtOnce) {
  constexpr int kThreads = 12, kEach = 8;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const std::string u = server.url("/echo");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        std::string tag = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
        char *reply = (i % 2) ? oauth_http_post(u.c_str(), tag.c_str())
                              : oauth_http_get(u.c_str(), tag.c_str());
        std::string expected = (i % 2) ? tag : "/echo?" + tag;
        if (!reply || expected != reply) ++wrong;
        free(reply);
      }
    });
  }
  go = true;
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests().size(), size_t{kThreads * kEach});
}

// ----------------------------------------------------------------------
// The callbacks on their own
// ----------------------------------------------------------------------

TEST(HttpCallbacks, WriteGathersChunksWithNulsAndEmptyChunkGivesEmptyText) {
  ReplyBuffer reply{nullptr, 0, nullptr, nullptr, 0, 0, kReplyComplete};
  char nothing = 'x';
  EXPECT_EQ(WriteMemoryCallback(&nothing, 1, 0, &reply), 0u);
  ASSERT_NE(reply.data, nullptr);
  EXPECT_EQ(reply.size, 0u);
  EXPECT_EQ(reply.data[0], '\0');
  char chunk[] = {'a', '\0', 'b', 'c'};
  EXPECT_EQ(WriteMemoryCallback(chunk, 2, 2, &reply), 4u);
  EXPECT_EQ(WriteMemoryCallback(chunk, 1, 1, &reply), 1u);
  EXPECT_EQ(std::string(reply.data, reply.size + 1), std::string("a\0bca\0", 6));
  free(reply.data);
}

TEST(HttpCallbacks, ReadHandsOutAtMostWhatIsLeftAndReportsEveryCall) {
  const char source[] = "0123456789";
  std::vector<Report> reports;
  UploadCursor upload{source, 10, 10, record_report, &reports};
  char destination[8];
  EXPECT_EQ(ReadMemoryCallbackAndCall(destination, 2, 3, &upload), 6u);
  EXPECT_EQ(std::string(destination, 6), "012345");
  EXPECT_EQ(ReadMemoryCallbackAndCall(destination, 1, 8, &upload), 4u);
  EXPECT_EQ(std::string(destination, 4), "6789");
  EXPECT_EQ(ReadMemoryCallbackAndCall(destination, 1, 8, &upload), 0u);
  EXPECT_EQ(ReadMemoryCallback(destination, 1, 8, &upload), 0u);
  EXPECT_EQ(upload.data, source + 10);
  EXPECT_EQ(upload.size, 0u);
  ASSERT_EQ(reports.size(), 3u);
  const size_t done[] = {6, 10, 10};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].direction, 1);
    EXPECT_EQ(reports[i].done, done[i]);
    EXPECT_EQ(reports[i].total, 10u);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile input: uploads of files that cannot be read
// ---------------------------------------------------------------------------

namespace {

using hostile::unreadable_paths;
using test_support::Text;

TEST(HttpHostile, PostFileOfDirectoryOrUnreadableFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "ok"));
  // A bound, so that a transfer that waits for body bytes that never come
  // fails the case instead of the run.
  setenv("CURLOPT_TIMEOUT", "60", 1);
  for (const std::string &path : unreadable_paths(dir.path)) {
    for (size_t size : {size_t{0}, size_t{10}}) {
      SCOPED_TRACE(path + " size " + std::to_string(size));
      Text reply(
          oauth_curl_post_file(faulty_server_url(server).c_str(), path.c_str(), size, nullptr));
      if (reply != nullptr) {
        EXPECT_STREQ(reply.get(), "ok");
      }
    }
  }
  unsetenv("CURLOPT_TIMEOUT");
  faulty_server_stop(&server);
}

}  // namespace

// ---------------------------------------------------------------------------
// Faulty servers
// ---------------------------------------------------------------------------

// The libcurl transport against faulty peers on loopback: a refused
// connection, a reply cut short, garbage instead of HTTP, a redirect loop, an
// HTTP error with and without CURLOPT_FAILONERROR, a 100 MiB reply, a server
// that never answers and a connect that never completes. Every request must
// come back, with null or the exact body, and leave nothing behind (the
// suite also runs under valgrind and LeakSanitizer).

namespace {

void count_progress(void *data, int, size_t, size_t) { ++*static_cast<int *>(data); }

std::string upload_file() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/kelvorin-faulty-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      bool written = write(fd, "a=1&b=2", 7) == 7;
      close(fd);
      if (written) {
        path = tmpl;
        atexit([] { unlink(path.c_str()); });
      } else {
        unlink(tmpl);
      }
    }
  }
  return path;
}

// Every libcurl entry point, so that each one's failure path is walked.
struct Transport {
  const char *name;
  char *(*send)(const std::string &url);
};

const Transport kTransports[] = {
    {"oauth_curl_get",
     [](const std::string &url) { return oauth_curl_get(url.c_str(), "a=1", nullptr); }},
    {"oauth_http_post2",
     [](const std::string &url) { return oauth_http_post2(url.c_str(), "a=1&b=2", "X-Test: 1"); }},
    {"oauth_curl_send_data_with_callback",
     [](const std::string &url) {
       int reports = 0;
       return oauth_curl_send_data_with_callback(url.c_str(), "abcdef", 6, nullptr, count_progress,
                                                 &reports, "PUT");
     }},
    {"oauth_curl_post_data",
     [](const std::string &url) {
       return oauth_curl_post_data(url.c_str(), "abcdef", 6, "Content-Type: text/plain");
     }},
    {"oauth_curl_post_file",
     [](const std::string &url) {
       return oauth_curl_post_file(url.c_str(), upload_file().c_str(), 0, nullptr);
     }},
};

struct FaultCase {
  const char *mode;
  const char *env_name;  // one option set for the case, or null
  const char *env_value;
  const char *expected;  // the body, or null for a failed request
};

const FaultCase kFaults[] = {
    {"refused", nullptr, nullptr, nullptr},
    {"close-early", nullptr, nullptr, nullptr},
    {"garbage", nullptr, nullptr, nullptr},
    {"error", nullptr, nullptr, "no such page"},
    {"error", "CURLOPT_FAILONERROR", "0", "no such page"},
    {"error", "CURLOPT_FAILONERROR", "1", nullptr},
    {"redirect-loop", nullptr, nullptr, "again"},
    {"redirect-loop", "CURLOPT_FOLLOWLOCATION", "0", "again"},
    // libcurl 7.x follows without limit unless told otherwise: this case
    // hangs forever unless the transport bounds the redirects.
    {"redirect-loop", "CURLOPT_FOLLOWLOCATION", "1", nullptr},
    {"ok", "CURLOPT_FOLLOWLOCATION", "1", "ok"},
};

TEST(HttpFaultyServers, EveryTransportFailsQuietlyOrReturnsTheBody) {
  for (const FaultCase &c : kFaults) {
    FaultyServer server;
    ASSERT_TRUE(faulty_server_start(&server, c.mode)) << c.mode;
    ScopedEnv follow("CURLOPT_FOLLOWLOCATION", nullptr);
    ScopedEnv fail("CURLOPT_FAILONERROR", nullptr);
    ScopedEnv option(c.env_name ? c.env_name : "KELVORIN_UNUSED", c.env_value);
    // A bound, so that a transport that hangs fails the case instead of the
    // whole run.
    ScopedEnv limit("CURLOPT_TIMEOUT", "60");
    for (const Transport &t : kTransports) {
      SCOPED_TRACE(std::string(c.mode) + " " + (c.env_name ? c.env_name : "") + "=" +
                   (c.env_value ? c.env_value : "") + " via " + t.name);
      char *body = t.send(faulty_server_url(server, "/p"));
      if (c.expected == nullptr) {
        EXPECT_EQ(body, nullptr) << body;
      } else {
        ASSERT_NE(body, nullptr);
        EXPECT_STREQ(body, c.expected);
      }
      free(body);
    }
    // A redirect loop ends by the client's bound on redirects (libcurl 8
    // stops at 30), not by the time limit above.
    std::string event;
    EXPECT_FALSE(faulty_server_line(&server, &event, 0)) << "the server saw " << event;
    faulty_server_stop(&server);
  }
}

// Peak RSS, in KiB, of a child that fetches the reply of a server in "big"
// mode; the child's RSS before the request comes back through *before.
long peak_rss_of_fetch(const std::string &url, size_t expected_size, long *before) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    long start = u.ru_maxrss;
    char *body = oauth_curl_get(url.c_str(), nullptr, nullptr);
    long ok = body != nullptr && strlen(body) == expected_size && body[0] == 'x' &&
              body[expected_size - 1] == 'x';
    free(body);
    getrusage(RUSAGE_SELF, &u);
    long report[3] = {ok, start, u.ru_maxrss};
    ssize_t w = write(fds[1], report, sizeof report);
    _exit(w == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  close(fds[1]);
  long report[3] = {0, 0, 0};
  std::string bytes;
  EXPECT_TRUE(children::read_until_eof(fds[0], &bytes, 120000)) << "the fetching child hangs";
  close(fds[0]);
  size_t n = bytes.size();
  if (n == sizeof report) memcpy(report, bytes.data(), sizeof report);
  int status = 0;
  EXPECT_TRUE(children::wait_child(pid, &status, 60000, "the fetching child"));
  if (n != sizeof report || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      report[0] != 1)
    return -1;
  *before = report[1];
  return report[2];
}

#if defined(__SANITIZE_ADDRESS__)
#define KELVORIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORIN_UNDER_ASAN 1
#endif
#endif

TEST(HttpFaultyServers, HundredMebibyteReplyCostsItsSizeInMemory) {
#ifdef KELVORIN_UNDER_ASAN
  // AddressSanitizer's realloc always moves the block and keeps the old one
  // in quarantine, so the growth per chunk costs a copy of the whole reply
  // and the peak is no measure of the library; a smaller reply still walks
  // every path.
  const size_t size = size_t{8} << 20;
#else
  const size_t size = size_t{100} << 20;
#endif
  std::string env = "BIG_BYTES=" + std::to_string(size);
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "big", env.c_str()));
  long before = 0;
  long peak = peak_rss_of_fetch(faulty_server_url(server, "/big"), size, &before);
  faulty_server_stop(&server);
  ASSERT_GT(peak, 0) << "the child did not receive the whole reply";
#ifndef KELVORIN_UNDER_ASAN
  long grown_kib = peak - before;
  long reply_kib = static_cast<long>(size >> 10);
  RecordProperty("peak_growth_kib", std::to_string(grown_kib));
  // The reply itself, one block of exactly its size, plus libcurl's buffers:
  // a block that doubled, or two copies alive at once, would show here.
  EXPECT_LE(grown_kib, reply_kib + reply_kib / 8) << "peak RSS grew by " << grown_kib << " KiB";
  EXPECT_GE(grown_kib, reply_kib) << "the reply cannot fit in " << grown_kib << " KiB";
#endif
}

// A server that accepts and never answers: with CURLOPT_TIMEOUT every
// transport gives up quietly (null, nothing printed), and the server sees
// the client hang up before it would give up itself. A watchdog turns a
// timeout that does not apply into a failed test instead of a hung run.
TEST(HttpFaultyServers, SilentServerTimesOutWithCurloptTimeout) {
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "silent"));
  ScopedEnv timeout("CURLOPT_TIMEOUT", "2");
  ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", nullptr);
  for (const Transport &t : kTransports) {
    SCOPED_TRACE(t.name);
    alarm(120);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    char *body = t.send(faulty_server_url(server, "/silent"));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    alarm(0);
    EXPECT_EQ(body, nullptr);
    free(body);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    std::string event;
    ASSERT_TRUE(faulty_server_line(&server, &event, 150000));
    EXPECT_EQ(event, "client-closed");
  }
  faulty_server_stop(&server);
}

// A connect that never completes (the listener's backlog is full, so Linux
// drops further SYNs): with CURLOPT_CONNECTTIMEOUT alone, given with or
// without blanks around the number, the request fails quietly.
TEST(HttpFaultyServers, HangingConnectTimesOutWithCurloptConnecttimeout) {
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "connect-hang"));
  ScopedEnv timeout("CURLOPT_TIMEOUT", nullptr);
  for (const char *value : {"1", " 1"}) {
    SCOPED_TRACE(std::string("CURLOPT_CONNECTTIMEOUT='") + value + "'");
    ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", value);
    alarm(120);  // watchdog, as above
    char *body = oauth_curl_get(faulty_server_url(server, "/").c_str(), nullptr, nullptr);
    EXPECT_EQ(body, nullptr);
    free(body);
    body = oauth_curl_post(faulty_server_url(server, "/").c_str(), "a=1", nullptr);
    EXPECT_EQ(body, nullptr);
    free(body);
    body = oauth_http_get(faulty_server_url(server, "/").c_str(), nullptr);
    EXPECT_EQ(body, nullptr);
    free(body);
    alarm(0);
  }
  faulty_server_stop(&server);
}

// Values that are not whole numbers must not make the transport hang or
// fail: "abc" reads as 0, libcurl's "no limit".
TEST(HttpFaultyServers, TimeoutVariablesWithOddValuesStillAllowAReply) {
  FaultyServer server;
  ASSERT_TRUE(faulty_server_start(&server, "ok"));
  const char *values[] = {"", "abc", "0", "30", " 30", "-1"};
  for (const char *v : values) {
    SCOPED_TRACE(std::string("value '") + v + "'");
    ScopedEnv timeout("CURLOPT_TIMEOUT", v);
    ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", v);
    char *body = oauth_curl_get(faulty_server_url(server, "/").c_str(), nullptr, nullptr);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "ok");
    free(body);
  }
  faulty_server_stop(&server);
}

}  // namespace
