// SPDX-License-Identifier: MIT
// oauth_send_many(): many signed requests at once through one libcurl multi
// handle, against a real nginx speaking HTTP/2 over TLS on loopback (a
// certificate made at run time) in front of the local provider, which
// checks every signature with oauthlib and refuses a nonce it has seen.
// Mixed batches all verified, fresh timestamps in a batch longer than the
// provider's window, failures that stay with their request, redirects and
// retries signed afresh, options refused, several threads at once; and the
// small pieces (lanes, Retry-After) as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/provider.h"
#include "kelvorin.h"
#include "kelvorin.hpp"
#include "send_many.h"
#include "support/common.h"
#include "support/h2_gateway.h"
#include "support/ports.h"

namespace {

// The provider's window for timestamps in this suite: shorter than the
// slow batch below, so that a batch signed up front would be refused.
constexpr int kTimestampWindow = 3;

class SendMany : public ::testing::Test {
 protected:
  static inline h2::Gateway gateway;
  static inline bool started = false;

  static void SetUpTestSuite() { started = gateway.start(kTimestampWindow); }
  static void TearDownTestSuite() { gateway.shut(); }
  void SetUp() override { ASSERT_TRUE(started) << gateway.error; }

 public:
  static std::string ca_file() { return gateway.cert; }

 protected:

  static OAuthCredentials credentials(int method = METHOD_HMAC_SHA1) {
    OAuthCredentials c{};
    c.method = method;
    c.consumer_key = h2::kConsumerKey;
    bool rsa = method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 ||
               method == METHOD_RSA_SHA512;
    c.consumer_secret = rsa ? gateway.key_pem.c_str() : h2::kConsumerSecret;
    c.token = h2::kToken;
    c.token_secret = h2::kTokenSecret;
    return c;
  }

  static OAuthRequestOptions options() {
    OAuthRequestOptions o{};
    o.size = sizeof o;
    o.ca_file = gateway.cert.c_str();
    o.timeout_ms = 30000;
    return o;
  }
};

// One request of a batch, with the texts it points to.
struct Item {
  std::string method, url, type, body;
  bool has_body = false;
  bool length_without_body = false;  // body null, body_len 4: refused
  std::vector<std::string> lines;
};

struct Batch {
  std::vector<Item> items;
  std::vector<std::vector<const char *>> lines;
  std::vector<OAuthRequest> requests;
  std::vector<OAuthResponse> responses;
  std::vector<int> results;
  size_t replies = 0;

  void add(Item item) { items.push_back(std::move(item)); }
  size_t send(const OAuthCredentials *c, const OAuthRequestOptions *o, int parallel) {
    requests.clear();
    lines.assign(items.size(), {});
    for (size_t i = 0; i < items.size(); ++i) {
      const Item &it = items[i];
      for (const std::string &l : it.lines) lines[i].push_back(l.c_str());
      lines[i].push_back(nullptr);
      OAuthRequest r{};
      r.http_method = it.method.empty() ? nullptr : it.method.c_str();
      r.url = it.url.empty() ? nullptr : it.url.c_str();
      r.header_lines = lines[i].data();
      r.content_type = it.type.empty() ? nullptr : it.type.c_str();
      r.body = it.has_body ? it.body.data() : nullptr;
      r.body_len = it.has_body ? it.body.size() : 0;
      if (it.length_without_body) r.body_len = 4;
      requests.push_back(r);
    }
    responses.assign(items.size(), OAuthResponse{});
    results.assign(items.size(), 99);
    replies = oauth_send_many(c, requests.data(), requests.size(), o, parallel, responses.data(),
                              results.data());
    return replies;
  }
  std::string body(size_t i) const {
    return responses[i].body ? std::string(responses[i].body, responses[i].body_len) : "<null>";
  }
  std::string error(size_t i) const { return responses[i].error ? responses[i].error : "<null>"; }
  ~Batch() {
    for (OAuthResponse &r : responses) oauth_response_free(&r);
  }
};

Item get(const std::string &url) {
  Item it;
  it.method = "GET";
  it.url = url;
  return it;
}

bool verified(const std::string &body) {
  return body.find("\"verdict\": \"verified\"") != std::string::npos;
}

std::string field(const std::string &body, const std::string &key) {
  std::string needle = "\"" + key + "\": \"";
  size_t at = body.find(needle);
  if (at == std::string::npos) return "<absent>";
  at += needle.size();
  return body.substr(at, body.find('"', at) - at);
}

// Keys the provider has not seen in this run (its busy paths answer 503
// once per key).
std::string unique(const std::string &stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// ----------------------------------------------------------------------
// Batches the provider verifies
// ----------------------------------------------------------------------

// 500 requests of four shapes, 16 in flight over HTTP/2: every one
// verified by oauthlib, each with its own nonce, in the order asked.
TEST_F(SendMany, MixedBatchOfFiveHundredIsVerifiedOverHttp2) {
  // Fewer under valgrind: the same paths, within its time.
  const int count = static_cast<int>(test_support::scaled(500, 100));
  Batch b;
  for (int i = 0; i < count; ++i) {
    Item it;
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        it = get(gateway.base + "/items/" + n + "?page=" + n + "&q=caf%C3%A9");
        break;
      case 1:
        it.method = "POST";
        it.url = gateway.base + "/form/" + n;
        it.type = "application/x-www-form-urlencoded";
        it.body = "name=item+" + n + "&note=a%26b";
        it.has_body = true;
        break;
      case 2:
        it.method = "PUT";
        it.url = gateway.base + "/json/" + n;
        it.type = "application/json";
        it.body = "{\"id\": " + n + ", \"name\": \"caf\xc3\xa9\"}";
        it.has_body = true;
        it.lines = {"Accept: application/json"};
        break;
      default:
        it.method = "DELETE";
        it.url = gateway.base + "/items/" + n;
        break;
    }
    b.add(it);
  }
  OAuthCredentials c = credentials();
  OAuthRequestOptions o = options();
  EXPECT_EQ(b.send(&c, &o, 16), static_cast<size_t>(count));
  int http2 = 0;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_EQ(b.results[i], 0) << b.error(i);
    std::string body = b.body(i);
    ASSERT_EQ(b.responses[i].status, 200) << body;
    ASSERT_TRUE(verified(body)) << body;
    EXPECT_EQ(field(body, "method"), b.items[i].method);
    EXPECT_EQ(field(body, "path"), b.items[i].url.substr(gateway.base.size(),
                                                          b.items[i].url.find('?') -
                                                              gateway.base.size()));
    if (i % 4 == 1) {
      EXPECT_NE(body.find("\"name\": \"item " + std::to_string(i) + "\""), std::string::npos)
          << body;
    }
    if (i % 4 == 2) {
      EXPECT_NE(field(body, "body_hash"), "<absent>") << body;
    }
    EXPECT_EQ(b.responses[i].error, nullptr);
    if (std::strncmp(b.responses[i].headers, "HTTP/2", 6) == 0) ++http2;
  }
  EXPECT_EQ(http2, count) << "the batch did not go over HTTP/2";
  // All of them as streams of one connection.
  EXPECT_EQ(gateway.connections_for("/items/").size(), 1u);
}

// Each request is signed when its transfer starts: ten requests that take
// a second each, two at a time, last five seconds, longer than the
// provider's window of three; signed up front the last ones would be stale.
TEST_F(SendMany, TimestampsStayFreshInABatchLongerThanTheWindow) {
  Batch b;
  for (int i = 0; i < 10; ++i) b.add(get(gateway.base + "/slow/1/" + std::to_string(i)));
  OAuthCredentials c = credentials();
  OAuthRequestOptions o = options();
  time_t begun = time(nullptr);
  EXPECT_EQ(b.send(&c, &o, 2), 10u);
  EXPECT_GT(time(nullptr) - begun, kTimestampWindow) << "the batch was too quick to show it";
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(b.results[i], 0) << b.error(i);
    EXPECT_TRUE(verified(b.body(i))) << i << ": " << b.body(i);
  }
}

// The signature methods and placements of the library, in one batch each.
TEST_F(SendMany, MethodsAndPlacementsAreVerified) {
  struct Case {
    const char *name;
    int method;
    int placement;
    bool form;
  } cases[] = {
      {"HMAC-SHA256 header", METHOD_HMAC_SHA256, OAUTH_IN_HEADER, false},
      {"HMAC-SHA512 header", METHOD_HMAC_SHA512, OAUTH_IN_HEADER, true},
      {"RSA-SHA256 header", METHOD_RSA_SHA256, OAUTH_IN_HEADER, false},
      {"HMAC-SHA1 query", METHOD_HMAC_SHA1, OAUTH_IN_QUERY, false},
      {"HMAC-SHA1 body", METHOD_HMAC_SHA1, OAUTH_IN_BODY, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Batch b;
    for (int i = 0; i < 8; ++i) {
      Item it;
      it.url = gateway.base + "/p/" + std::to_string(i) + "?x=" + std::to_string(i);
      if (k.form) {
        it.method = "POST";
        it.type = "application/x-www-form-urlencoded";
        it.body = "field=v" + std::to_string(i);
        it.has_body = true;
      } else {
        it.method = "GET";
      }
      b.add(it);
    }
    OAuthCredentials c = credentials(k.method);
    OAuthRequestOptions o = options();
    o.placement = k.placement;
    EXPECT_EQ(b.send(&c, &o, 4), 8u);
    for (size_t i = 0; i < 8; ++i) {
      ASSERT_EQ(b.results[i], 0) << b.error(i);
      EXPECT_TRUE(verified(b.body(i))) << b.body(i);
    }
  }
}

// A server without HTTP/2: up to max_parallel connections of HTTP/1.1.
TEST_F(SendMany, Http11ServerGetsParallelConnections) {
  Batch b;
  for (int i = 0; i < 40; ++i) b.add(get(gateway.h1_base + "/h1/" + std::to_string(i)));
  OAuthCredentials c = credentials();
  OAuthRequestOptions o = options();
  EXPECT_EQ(b.send(&c, &o, 4), 40u);
  for (size_t i = 0; i < 40; ++i) {
    ASSERT_EQ(b.results[i], 0) << b.error(i);
    EXPECT_TRUE(verified(b.body(i))) << b.body(i);
    EXPECT_EQ(std::string(b.responses[i].headers, 8), "HTTP/1.1");
  }
  // Four connections at most, each reused for the requests that follow.
  size_t connections = gateway.connections_for("/h1/").size();
  EXPECT_GE(connections, 1u);
  EXPECT_LE(connections, 4u);
}

// ----------------------------------------------------------------------
// Redirects and retries, each attempt signed afresh
// ----------------------------------------------------------------------

// The provider verifies the redirecting request (its nonce is then seen)
// and the one after it, over its own URL; the 503 comes from a verified
// request too, so a retry with the same nonce or a signature over the old
// URL would be refused.
TEST_F(SendMany, RedirectsAndRetriesAreSignedAfresh) {
  Batch b;
  std::string flaky = unique("/busy/503/once");
  b.add(get(gateway.base + "/hop/307/after-307?k=1"));
  b.add(get(gateway.base + "/hop/301/after-301"));
  Item post;
  post.method = "POST";
  post.url = gateway.base + "/hop/303/after-303";
  post.type = "application/x-www-form-urlencoded";
  post.body = "a=1";
  post.has_body = true;
  b.add(post);
  b.add(get(gateway.base + flaky));
  b.add(get(gateway.base + "/plain"));
  OAuthCredentials c = credentials();
  OAuthRequestOptions o = options();
  o.follow_redirects = 5;
  o.retries = 2;
  EXPECT_EQ(b.send(&c, &o, 16), 5u);
  const char *paths[] = {"/after-307", "/after-301", "/after-303", nullptr, "/plain"};
  const char *methods[] = {"GET", "GET", "GET", "GET", "GET"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(b.results[i], 0) << b.error(i);
    std::string body = b.body(i);
    EXPECT_EQ(b.responses[i].status, 200) << body;
    EXPECT_TRUE(verified(body)) << body;
    EXPECT_EQ(field(body, "path"), paths[i] ? paths[i] : flaky);
    EXPECT_EQ(field(body, "method"), methods[i]);
  }
  // Without retries the 503 is the reply; without following, the redirect.
  Batch once;
  once.add(get(gateway.base + unique("/busy/503/again")));
  once.add(get(gateway.base + "/hop/302/elsewhere"));
  o.follow_redirects = -1;
  o.retries = 0;
  EXPECT_EQ(once.send(&c, &o, 2), 2u);
  EXPECT_EQ(once.responses[0].status, 503);
  EXPECT_EQ(once.responses[1].status, 302);
}

// ----------------------------------------------------------------------
// Failures stay with their request
// ----------------------------------------------------------------------

TEST_F(SendMany, AFailingRequestFailsAlone) {
  int closed = ports::free_loopback_port();
  Batch b;
  b.add(get(gateway.base + "/first"));
  b.add(get("https://127.0.0.1:" + std::to_string(closed) + "/refused"));
  b.add(get(gateway.base + "/slow/6/too-slow"));
  Item broken = get(gateway.base + "/broken");
  broken.lines = {"X-Bad: a\r\nInjected: yes"};
  b.add(broken);
  b.add(get(""));  // no URL
  Item missing;
  missing.method = "PUT";
  missing.url = gateway.base + "/missing";
  missing.length_without_body = true;
  b.add(missing);
  b.add(get(gateway.base + "/last"));
  OAuthCredentials c = credentials();
  OAuthRequestOptions o = options();
  o.timeout_ms = 2500;
  size_t replies = b.send(&c, &o, 16);
  EXPECT_EQ(replies, 2u);
  EXPECT_EQ(b.results[0], 0) << b.error(0);
  EXPECT_TRUE(verified(b.body(0)));
  EXPECT_EQ(b.results[1], 7);
  EXPECT_EQ(b.error(1), "connection refused");
  EXPECT_EQ(b.results[2], 28) << b.error(2);
  EXPECT_EQ(b.error(2), "timed out");
  EXPECT_EQ(b.results[3], -1);
  EXPECT_EQ(b.error(3), "header line holds a line break");
  EXPECT_EQ(b.results[4], -1);
  EXPECT_EQ(b.error(4), "no URL given");
  EXPECT_EQ(b.results[5], -1);
  EXPECT_EQ(b.error(5), "body missing");
  EXPECT_EQ(b.results[6], 0) << b.error(6);
  EXPECT_TRUE(verified(b.body(6)));
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(b.responses[i].body, nullptr);
    EXPECT_EQ(b.responses[i].headers, nullptr);
  }
}

// A sink, a progress callback or a body file cannot serve many requests:
// every one is refused, nothing sent.
size_t discard(void *, const char *, size_t len) { return len; }
int no_progress(void *, long long, long long, long long, long long) { return 0; }

TEST_F(SendMany, StreamingOptionsAreRefusedForEveryRequest) {
  OAuthCredentials c = credentials();
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    OAuthRequestOptions o = options();
    if (which == 0) o.sink = discard;
    if (which == 1) o.progress = no_progress;
    if (which == 2) o.body_file = "/dev/null";
    Batch b;
    b.add(get(gateway.base + "/a"));
    b.add(get(gateway.base + "/b"));
    EXPECT_EQ(b.send(&c, &o, 2), 0u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(b.results[i], -1);
      EXPECT_NE(b.responses[i].error, nullptr);
      EXPECT_EQ(b.responses[i].status, 0);
    }
  }
  // A caller compiled with a shorter struct: the fields past its size
  // are not read, whatever they hold.
  OAuthRequestOptions o = options();
  o.sink = discard;
  o.size = offsetof(OAuthRequestOptions, body_file);
  Batch b;
  b.add(get(gateway.base + "/short-struct"));
  EXPECT_EQ(b.send(&c, &o, 1), 1u);
  EXPECT_TRUE(verified(b.body(0))) << b.error(0);
}

TEST_F(SendMany, NullArgumentsSendNothing) {
  OAuthResponse response{};
  int result = 5;
  OAuthRequest request{};
  EXPECT_EQ(oauth_send_many(nullptr, nullptr, 1, nullptr, 1, &response, &result), 0u);
  EXPECT_EQ(oauth_send_many(nullptr, &request, 1, nullptr, 1, nullptr, &result), 0u);
  EXPECT_EQ(oauth_send_many(nullptr, &request, 1, nullptr, 1, &response, nullptr), 0u);
  EXPECT_EQ(oauth_send_many(nullptr, &request, 0, nullptr, 1, &response, &result), 0u);
  EXPECT_EQ(result, 5) << "nothing to report for zero requests";
}

// Unsigned (credentials null): sent as they are, so the provider refuses.
TEST_F(SendMany, WithoutCredentialsRequestsGoUnsigned) {
  Batch b;
  b.add(get(gateway.base + "/unsigned"));
  OAuthRequestOptions o = options();
  EXPECT_EQ(b.send(nullptr, &o, 1), 1u);
  EXPECT_EQ(b.responses[0].status, 401);
  EXPECT_EQ(b.requests[0].header_lines[0], nullptr);
}

// Several threads, each with a batch of its own: run under ThreadSanitizer
// by scripts/test-tsan.
TEST_F(SendMany, ThreadsEachRunningABatch) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::vector<int> verified_count(kThreads, 0);
  std::vector<std::string> first_failure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &verified_count, &first_failure] {
      Batch b;
      for (int i = 0; i < kPerThread; ++i)
        b.add(get(gateway.base + "/thread/" + std::to_string(t) + "/" + std::to_string(i)));
      OAuthCredentials c = credentials();
      OAuthRequestOptions o = options();
      b.send(&c, &o, 8);
      for (size_t i = 0; i < kPerThread; ++i) {
        if (b.results[i] == 0 && verified(b.body(i))) ++verified_count[static_cast<size_t>(t)];
        else if (first_failure[static_cast<size_t>(t)].empty())
          first_failure[static_cast<size_t>(t)] =
              std::to_string(b.results[i]) + " " + b.error(i) + " " + b.body(i);
      }
    });
  for (std::thread &thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t)
    EXPECT_EQ(verified_count[t], kPerThread) << first_failure[t];
}



// ----------------------------------------------------------------------
// C++: client::send_all
// ----------------------------------------------------------------------

TEST_F(SendMany, ClientSendAllAnswersInTheOrderOfTheRequests) {
  kelvorin::credentials keys(h2::kConsumerKey, h2::kConsumerSecret, h2::kToken, h2::kTokenSecret);
  kelvorin::client c(keys, kelvorin::method::hmac_sha256);
  int closed = ports::free_loopback_port();
  std::vector<kelvorin::http_request> requests;
  for (int i = 0; i < 30; ++i) {
    kelvorin::http_request r;
    r.url = gateway.base + "/cpp/" + std::to_string(i);
    if (i % 3 == 1) {
      r.method = "PUT";
      r.content_type = "application/json";
      r.body = "{\"n\": " + std::to_string(i) + "}";
    } else if (i % 3 == 2) {
      r.method = "POST";
      r.content_type = "application/x-www-form-urlencoded";
      r.body = "n=" + std::to_string(i);
    }
    requests.push_back(r);
  }
  kelvorin::http_request refused;
  refused.url = "https://127.0.0.1:" + std::to_string(closed) + "/nobody";
  requests.push_back(refused);
  kelvorin::request_options options;
  options.ca_file = gateway.cert;
  options.retries = 1;
  c.set_options(options);
  std::vector<kelvorin::response> replies = c.send_all(requests, 8);
  ASSERT_EQ(replies.size(), requests.size());
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].result, 0) << replies[i].error;
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_TRUE(verified(replies[i].body)) << replies[i].body;
    EXPECT_EQ(field(replies[i].body, "path"), "/cpp/" + std::to_string(i));
    EXPECT_EQ(field(replies[i].body, "signature_method"), "HMAC-SHA256");
  }
  EXPECT_EQ(replies[30].result, 7);
  EXPECT_EQ(replies[30].status, 0);
  EXPECT_EQ(replies[30].error, "connection refused");
  // A NUL byte cannot reach the C layer: refused before anything is sent.
  std::vector<kelvorin::http_request> bad(1);
  bad[0].url = std::string("https://127.0.0.1/a\0b", 21);
  EXPECT_THROW(c.send_all(bad), kelvorin::error);
  // A sink serves one request: refused for many, before sending.
  options.sink = [](std::string_view) { return true; };
  c.set_options(options);
  EXPECT_THROW(c.send_all(requests), kelvorin::error);
}

// ----------------------------------------------------------------------
// kelvorin batch: JSON lines in, JSON lines out
// ----------------------------------------------------------------------

#ifdef KELVORIN_TOOL

struct BatchRun {
  int status;
  std::vector<nlohmann::json> lines;  // the output, each line parsed
  std::string out, err;
};

BatchRun run_batch_command(const std::vector<std::string> &args, const std::string &input) {
  std::vector<std::string> argv = {KELVORIN_TOOL, "batch"};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::RunResult r = e2e::run_program(
      argv,
      {std::string("KELVORIN_CONSUMER_KEY=") + h2::kConsumerKey,
       std::string("KELVORIN_CONSUMER_SECRET=") + h2::kConsumerSecret,
       std::string("KELVORIN_TOKEN=") + h2::kToken,
       std::string("KELVORIN_TOKEN_SECRET=") + h2::kTokenSecret,
       "CURLOPT_CAINFO=" + SendMany::ca_file()},
      input, 60);
  BatchRun run{r.status, {}, r.out, r.err};
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    run.lines.push_back(nlohmann::json::parse(r.out.substr(at, end - at), nullptr, false));
    at = end + 1;
  }
  return run;
}

std::string json_line(const nlohmann::json &j) { return j.dump(); }

TEST_F(SendMany, BatchCommandWritesOneJsonLinePerRequestInOrder) {
  std::string form_file = gateway.dir + "/form.txt";
  {
    std::ofstream(form_file) << "title=From+a+file&n=1";
  }
  std::string input =
      json_line({{"url", gateway.base + "/cli/get?x=1"}}) + "\n" +
      json_line({{"method", "PUT"},
                 {"url", gateway.base + "/cli/json"},
                 {"headers", {"Accept: application/json"}},
                 {"content_type", "application/json"},
                 {"body", "{\"caf\xc3\xa9\": 1}"}}) +
      "\n\n" +  // a blank line is skipped
      json_line({{"method", "POST"},
                 {"url", gateway.base + "/cli/form"},
                 {"content_type", "application/x-www-form-urlencoded"},
                 {"body_file", form_file}}) +
      "\n" + json_line({{"url", gateway.base + "/hop/404/gone"}}) + "\n" +
      json_line({{"url", gateway.base + "/static/binary"}}) + "\n";
  BatchRun run = run_batch_command({"--parallel", "3"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 5u) << run.out;
  const long statuses[] = {200, 200, 200, 404, 200};
  for (size_t i = 0; i < 5; ++i) {
    const nlohmann::json &line = run.lines[i];
    ASSERT_TRUE(line.is_object()) << run.out;
    EXPECT_EQ(line.value("index", -1), static_cast<int>(i));
    EXPECT_EQ(line.value("status", 0L), statuses[i]) << line.dump();
    EXPECT_EQ(line.value("headers", std::string()).rfind("HTTP/2 ", 0), 0u) << line.dump();
    EXPECT_FALSE(line.contains("error"));
  }
  for (size_t i = 0; i < 3; ++i) {
    nlohmann::json answer = nlohmann::json::parse(run.lines[i].value("body", ""), nullptr, false);
    EXPECT_EQ(answer.value("verdict", ""), "verified") << run.lines[i].dump();
  }
  nlohmann::json form = nlohmann::json::parse(run.lines[2].value("body", ""), nullptr, false);
  EXPECT_EQ(form["params"].value("title", ""), "From a file") << form.dump();
  // Not UTF-8: the bytes in Base64, no "body".
  EXPECT_FALSE(run.lines[4].contains("body"));
  EXPECT_EQ(run.lines[4].value("body_base64", ""), "//4AgG9r");

  // --fail: a reply of 400 or above makes the status 22; every line is
  // still written.
  BatchRun failing = run_batch_command({"--fail"}, input);
  EXPECT_EQ(failing.status, 22) << failing.err;
  EXPECT_EQ(failing.lines.size(), 5u);
}

TEST_F(SendMany, BatchCommandReportsARequestWithoutReplyAndExitsOne) {
  int closed = ports::free_loopback_port();
  std::string input = json_line({{"url", gateway.base + "/cli/ok"}}) + "\n" +
                      json_line({{"url", "https://127.0.0.1:" + std::to_string(closed) + "/x"}}) +
                      "\n";
  BatchRun run = run_batch_command({"-"}, input);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0].value("status", 0), 200);
  EXPECT_EQ(run.lines[1].value("index", -1), 1);
  EXPECT_EQ(run.lines[1].value("code", 0), 7);
  EXPECT_EQ(run.lines[1].value("error", ""), "connection refused");
  EXPECT_FALSE(run.lines[1].contains("body"));
}

// A batch with a line that is not a request sends nothing: exit 2, the line
// named.
TEST_F(SendMany, BatchCommandRefusesBadLinesBeforeSending) {
  struct Case {
    const char *name;
    std::string line;
    const char *message;
  } cases[] = {
      {"not JSON", "{\"url\": ", "line 2 is not valid JSON"},
      {"not an object", "[1, 2]", "line 2 is not a JSON object"},
      {"no url", "{\"method\": \"GET\"}", "line 2: no \"url\""},
      {"url not a string", "{\"url\": 5}", "\"url\" must be a string"},
      {"relative url", "{\"url\": \"/x\"}", "needs a scheme"},
      {"unknown member", "{\"url\": \"https://127.0.0.1/\", \"bdy\": \"x\"}", "unknown member"},
      {"headers not a list", "{\"url\": \"https://127.0.0.1/\", \"headers\": \"A: b\"}",
       "list of strings"},
      {"body and body_file",
       "{\"url\": \"https://127.0.0.1/\", \"body\": \"a\", \"body_file\": \"/dev/null\"}",
       "not both"},
      {"unreadable body_file", "{\"url\": \"https://127.0.0.1/\", \"body_file\": \"/nonexistent\"}",
       "cannot read body file"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string input = json_line({{"url", gateway.base + "/never-sent"}}) + "\n" + k.line + "\n";
    BatchRun run = run_batch_command({}, input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(k.message), std::string::npos) << run.err;
  }
  BatchRun bad = run_batch_command({"--parallel", "0"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--parallel"), std::string::npos) << bad.err;
  BatchRun empty = run_batch_command({}, "");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

#endif  // KELVORIN_TOOL

// ----------------------------------------------------------------------
// The small pieces
// ----------------------------------------------------------------------

TEST(SendManyPieces, LanesFollowMaxParallelAndTheCount) {
  struct Case {
    int max_parallel;
    size_t count;
    int lanes;
  } cases[] = {{0, 100, 16}, {-3, 100, 16}, {4, 100, 4}, {64, 10, 10}, {8, 0, 1}, {1, 1, 1}};
  for (const Case &k : cases)
    EXPECT_EQ(send_many_lanes(k.max_parallel, k.count), k.lanes)
        << k.max_parallel << " " << k.count;
}

}  // namespace
