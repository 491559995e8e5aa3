// SPDX-License-Identifier: MIT
// oauth_send(): against the local provider (oauthlib checks every
// signature and refuses a nonce it has seen, on every hop and attempt) and
// the loopback HTTP(S) server (what went on the wire, TLS, a server that
// never answers). Suites: SendPlacement (where the signature goes),
// SendResign (redirects and retries signed afresh), SendStream (sink,
// body file, progress), SendOptions (each option against its environment
// variable), SendFailure (the result codes).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/provider_suite.h"
#include "kelvorin.h"
#include "send.h"
#include "support/children.h"
#include "support/loopback_server.h"
#include "support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
using loopback::ScopedEnv;
using loopback::TempDir;

// Owns an OAuthResponse.
struct Reply {
  // Value-initialised, so the destructor passes a defined struct even when a test stops before any
  // send has filled it. A Reply is used in place and never copied, because the destructor frees
  // what r points to.
  OAuthResponse r{};
  ~Reply() { oauth_response_free(&r); }
  // Built from pointer and length, so zero bytes inside a body survive; HeadersAndBody compares
  // one that has them. A null body, as after a failure or with a sink, reads "<null>" and so
  // differs from an empty one.
  std::string body() const { return r.body ? std::string(r.body, r.body_len) : "<null>"; }
  std::string error() const { return r.error ? r.error : "<null>"; }
};

// The base of the option sets in these tests. A zero field counts as unset, and size tells the
// library how much of the struct it may read: with size left at 0 even a field that was set is
// ignored, as the end of SendOptions.Precedence checks.
OAuthRequestOptions options_of_size() {
  OAuthRequestOptions o{};
  o.size = sizeof o;
  return o;
}

// A number field of the provider's one-line JSON answer; -1 when absent.
long long json_number(const std::string &answer, const std::string &key) {
  // The match is on plain text with exactly one space after the colon. For body_length the needle
  // is 15 characters long, and the digits start right behind it.
  std::string needle = "\"" + key + "\": ";
  size_t at = answer.find(needle);
  if (at == std::string::npos) return -1;
  // atoll stops at the first character that is no digit, such as the comma or brace after the
  // number. A null or quoted value gives 0, so only -1 says that the key was absent.
  return std::atoll(answer.c_str() + at + needle.size());
}

// The bytes the provider and the loopback server send for /bytes/<n>.
bool is_alphabet_run(const std::string &bytes) {
  // The pattern starts again at 'a' every 65536 bytes. 65536 leaves 16 when divided by 26, so byte
  // 65535 is 'p' and byte 65536 is 'a', not 'q'. An empty string passes, so a caller must check
  // the length first.
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != static_cast<char>('a' + (i % 65536) % 26)) return false;
  return true;
}

// A self-signed certificate for 127.0.0.1 in dir.
bool make_certificate(const TempDir &dir, std::string *cert, std::string *key) {
  *cert = dir.file("cert.pem");
  *key = dir.file("key.pem");
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      *key + "' -out '" + *cert + "' >/dev/null 2>&1";
  // Both paths are already set when this runs, so a false result means the strings are filled but
  // the files may not exist.
  return children::run_shell(command) == 0;
}

// ======================================================================
// Against the provider
// ======================================================================

class SendSuite : public e2e::ProviderSuite<SendSuite> {
 protected:
  // The struct only borrows its strings: the PEM text belongs to the fixture's provider, the
  // others are constants. A test may change single fields afterwards, as the failure tests do to
  // get bad credentials.
  OAuthCredentials keys(int method = METHOD_HMAC_SHA1) const {
    OAuthCredentials k{};
    k.method = method;
    k.consumer_key = e2e::CONSUMER_KEY;
    // The three RSA methods sign with a private key, and that key travels in the consumer_secret
    // field as PEM text. The HMAC methods and PLAINTEXT use the shared secret.
    bool rsa = method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 ||
               method == METHOD_RSA_SHA512;
    k.consumer_secret = rsa ? provider.key_pem.c_str() : e2e::CONSUMER_SECRET;
    k.token = e2e::TOKEN;
    k.token_secret = e2e::TOKEN_SECRET;
    return k;
  }
  std::string url(const std::string &path) const { return provider.base + path; }
};

// One row of the placement table: the request to send, then what the provider must report about
// it.
struct PlacementCase {
  const char *name;
  int placement;
  int method;
  const char *http_method;
  const char *path;  // with its query
  const char *content_type;
  const char *body;  // null: none
  // Matters only for a body that is not a form. A form body's parameters are part of the signature
  // itself, so the form rows expect no body hash although they leave this at 0.
  int omit_body_hash;
  // Can differ from the placement asked for: a GET has no body to carry a signature, so
  // body_get_falls_to_query asks for the body and expects "query".
  const char *expect_placement;
  bool expect_body_hash;
};

// Every placement with a query, a form body and a JSON body; the provider
// (oauthlib) verifies each and reports where it found the signature.
const PlacementCase kPlacements[] = {
    {"header_get", OAUTH_IN_HEADER, METHOD_HMAC_SHA1, "GET", "/p?a=1&b=x%20y", nullptr, nullptr, 0,
     "header", false},
    {"header_form", OAUTH_IN_HEADER, METHOD_HMAC_SHA256, "POST", "/p?q=1",
     "application/x-www-form-urlencoded", "a=1&c=caf%C3%A9", 0, "header", false},
    {"header_json", OAUTH_IN_HEADER, METHOD_RSA_SHA1, "PUT", "/p", "application/json",
     "{\"a\": 1}", 0, "header", true},
    {"header_json_no_hash", OAUTH_IN_HEADER, METHOD_HMAC_SHA1, "PUT", "/p", "application/json",
     "{\"a\": 1}", 1, "header", false},
    {"query_get", OAUTH_IN_QUERY, METHOD_HMAC_SHA1, "GET", "/p?a=1&b=x%20y", nullptr, nullptr, 0,
     "query", false},
    {"query_json", OAUTH_IN_QUERY, METHOD_HMAC_SHA1, "POST", "/p?a=1", "application/json",
     "[1,2,3]", 0, "query", true},
    {"query_json_no_hash", OAUTH_IN_QUERY, METHOD_HMAC_SHA512, "PUT", "/p", "application/json",
     "[1,2,3]", 1, "query", false},
    {"query_form", OAUTH_IN_QUERY, METHOD_HMAC_SHA1, "POST", "/p",
     "application/x-www-form-urlencoded", "a=1&b=2", 0, "query", false},
    {"query_plaintext", OAUTH_IN_QUERY, METHOD_PLAINTEXT, "GET", "/p?a=1", nullptr, nullptr, 0,
     "query", false},
    {"body_form", OAUTH_IN_BODY, METHOD_HMAC_SHA1, "POST", "/p?q=1",
     "application/x-www-form-urlencoded", "a=1&b=x+y", 0, "body", false},
    {"body_no_type", OAUTH_IN_BODY, METHOD_RSA_SHA256, "POST", "/p", nullptr, "a=1", 0, "body",
     false},
    {"body_empty_post", OAUTH_IN_BODY, METHOD_HMAC_SHA1, "POST", "/p", nullptr, nullptr, 0, "body",
     false},
    {"body_get_falls_to_query", OAUTH_IN_BODY, METHOD_HMAC_SHA1, "GET", "/p?a=1", nullptr, nullptr,
     0, "query", false},
};

// Joins the provider fixture with the table, so each row runs as a test of its own and is reported
// under its name.
class SendPlacement : public SendSuite, public ::testing::WithParamInterface<PlacementCase> {};

// The test never computes a signature. It sends the row through oauth_send and believes the
// provider's JSON answer, in which an independent implementation states its verdict, the method it
// saw and the place where it found the signature.
TEST_P(SendPlacement, ProviderVerifies) {
  const PlacementCase &c = GetParam();
  OAuthCredentials k = keys(c.method);
  OAuthRequestOptions o = options_of_size();
  o.placement = c.placement;
  o.omit_body_hash = c.omit_body_hash;
  Reply out;
  int rc = oauth_send(&k, c.http_method, url(c.path).c_str(), nullptr, c.content_type, c.body,
                      c.body ? strlen(c.body) : 0, &o, &out.r);
  // Checked before the body is read: on a failure there is no answer to parse, and the reason in
  // the reply is the useful message.
  ASSERT_EQ(rc, 0) << out.error();
  std::string answer = out.body();
  ASSERT_EQ(out.r.status, 200) << answer;
  EXPECT_EQ(e2e::json_field(answer, "verdict"), "verified");
  EXPECT_EQ(e2e::json_field(answer, "method"), c.http_method);
  EXPECT_EQ(e2e::json_field(answer, "placement"), c.expect_placement);
  // A missing hash can show in two ways, as a field that is not there or as a JSON null. Both must
  // be ruled out before the row counts as having one.
  EXPECT_EQ(e2e::json_field(answer, "body_hash") != "<absent>" &&
                answer.find("\"body_hash\": null") == std::string::npos,
            c.expect_body_hash)
      << answer;
  // Holds for header_form and body_form. It shows that the URL's own query still arrives when a
  // form body is sent and the signature is placed elsewhere.
  if (c.body && strstr(c.path, "q=1")) {
    EXPECT_NE(answer.find("\"q\": \"1\""), std::string::npos);
  }
  // The form rows all carry a=1, so the provider must have parsed the body as a form. body_no_type
  // is passed over here because it gives no content type.
  if (c.body && c.content_type && strstr(c.content_type, "form")) {
    EXPECT_NE(answer.find("\"a\": \"1\""), std::string::npos) << answer;
  }
  // json_number gives -1 for an absent key, so this asks only that the field is reported; 0 is
  // right for a request without a body.
  EXPECT_EQ(json_number(answer, "body_length") >= 0, true);
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SendPlacement, ::testing::ValuesIn(kPlacements),
                         [](const auto &test) { return std::string(test.param.name); });

// The protocol parameters the caller put in the query (oauth_callback and
// the like) are signed and travel where the signature goes, once.
TEST_F(SendSuite, ProtocolParametersOfTheQueryMoveWithTheSignature) {
  // Body placement is left out: on a GET it falls back to the query, which the second round
  // covers.
  for (int placement : {OAUTH_IN_HEADER, OAUTH_IN_QUERY}) {
    SCOPED_TRACE(placement);
    OAuthCredentials k = keys();
    OAuthRequestOptions o = options_of_size();
    o.placement = placement;
    Reply out;
    ASSERT_EQ(oauth_send(&k, "GET", url("/p?a=1&oauth_extra_x=2").c_str(), nullptr, nullptr,
                         nullptr, 0, &o, &out.r),
              0);
    EXPECT_EQ(out.r.status, 200) << out.body();
  }
}

// The realm goes into the header; oauthlib reports it.
TEST_F(SendSuite, RealmInTheHeader) {
  OAuthCredentials k = keys();
  k.realm = "photos";
  Reply out;
  // Null options mean the defaults, and the default placement is the header, the one place where a
  // realm can be sent.
  ASSERT_EQ(oauth_send(&k, "GET", url("/p").c_str(), nullptr, nullptr, nullptr, 0, nullptr, &out.r),
            0);
  EXPECT_EQ(e2e::json_field(out.body(), "realm"), "photos") << out.body();
}

// ======================================================================
// Re-signing: redirects and retries
// ======================================================================

struct RedirectCase {
  // The status that both redirects of the chain answer with.
  int code;
  const char *method;
  const char *expect_method;  // at the end of the chain
  // True when the form body must still be there at the last hop. It goes with the method: a
  // request turned into a GET loses its body.
  bool keeps_body;
};

// The rules behind the rows: 301 and 302 turn a POST into a GET and leave other methods alone, 303
// turns a PUT into a GET as well, and 307 and 308 change neither method nor body. That is why
// DELETE over 302 stays a DELETE and keeps its body.
const RedirectCase kRedirects[] = {
    {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
    {307, "POST", "POST", true}, {308, "POST", "POST", true}, {301, "GET", "GET", false},
    {303, "PUT", "GET", false},  {307, "PUT", "PUT", true},   {302, "DELETE", "DELETE", true},
};

// A suite name of its own is needed here, because a parameterised suite takes one parameter type
// and SendPlacement already uses another.
class SendResign : public SendSuite, public ::testing::WithParamInterface<RedirectCase> {};

// Each hop goes through oauthlib, which refuses a replayed nonce: a chain
// of two redirects answers 200 only when every hop was signed afresh for
// its own URL and method.
TEST_P(SendResign, EveryHopSignedAfresh) {
  const RedirectCase &c = GetParam();
  for (int placement : {OAUTH_IN_HEADER, OAUTH_IN_QUERY, OAUTH_IN_BODY}) {
    SCOPED_TRACE(placement);
    OAuthCredentials k = keys();
    OAuthRequestOptions o = options_of_size();
    o.placement = placement;
    // More than the two redirects of the chain, so the limit plays no part here; LibcurlCodes
    // tests what happens when it is passed.
    o.follow_redirects = 5;
    // For 303 this gives /hop/303/hop/303/landed. Each answer leads to the rest of the path, so
    // one call makes three requests, each needing a nonce and a signature of its own.
    const std::string chain = "/hop/" + std::to_string(c.code) + "/hop/" +
                              std::to_string(c.code) + "/landed";
    // Rows other than GET carry a form, DELETE included, so that keeps_body can be checked on
    // them. A null body also leaves the content type null.
    const char *body = strcmp(c.method, "GET") == 0 ? nullptr : "a=1&b=2";
    const char *type = body ? "application/x-www-form-urlencoded" : nullptr;
    Reply out;
    ASSERT_EQ(oauth_send(&k, c.method, url(chain).c_str(), nullptr, type, body,
                         body ? strlen(body) : 0, &o, &out.r),
              0)
        << out.error();
    std::string answer = out.body();
    ASSERT_EQ(out.r.status, 200) << answer;
    EXPECT_EQ(e2e::json_field(answer, "path"), "/landed");
    EXPECT_EQ(e2e::json_field(answer, "method"), c.expect_method);
    // The two sides are compared as truth values, so the test fails both when a body is lost and
    // when one survives a change to GET. The body pointer is part of the condition because a GET
    // row never had one.
    EXPECT_EQ(answer.find("\"a\": \"1\"") != std::string::npos, c.keeps_body && body) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SendResign, ::testing::ValuesIn(kRedirects),
                         [](const auto &test) {
                           // Gives names such as POST_301. Method and code together are unique in
                           // the table; either alone would repeat.
                           return std::string(test.param.method) + "_" +
                                  std::to_string(test.param.code);
                         });

TEST_F(SendSuite, RedirectNotFollowedUnlessAsked) {
  OAuthCredentials k = keys();
  Reply out;
  // Unset for this test: a value of 1 in the caller's environment would turn redirects on, since
  // null options leave the choice to the variable.
  ScopedEnv follow("CURLOPT_FOLLOWLOCATION", nullptr);
  ASSERT_EQ(oauth_send(&k, "GET", url("/hop/302/landed").c_str(), nullptr, nullptr, nullptr, 0,
                       nullptr, &out.r),
            0);
  EXPECT_EQ(out.r.status, 302);
  // A redirect that is not followed is an ordinary result, so its own body is handed to the
  // caller.
  EXPECT_EQ(out.body(), "redirect\n");
}

// 503 and 429 with Retry-After: 1, then 200: the retry waits the second
// and carries a new nonce (the provider refuses a seen one).
TEST_F(SendSuite, RetryAfterBusySignedAfresh) {
  // Gives each round a path of its own, /busy/503/k1 and then /busy/429/k2. Being static it goes
  // on counting when the test is repeated in one process, so no round depends on a path used
  // earlier.
  static int serial = 0;
  for (int code : {503, 429}) {
    SCOPED_TRACE(code);
    OAuthCredentials k = keys();
    OAuthRequestOptions o = options_of_size();
    // One retry is expected to be enough; the second is spare.
    o.retries = 2;
    std::string path = "/busy/" + std::to_string(code) + "/k" + std::to_string(++serial);
    // Taken before the send, so the measured time includes both attempts and the wait between
    // them.
    auto start = Clock::now();
    Reply out;
    ASSERT_EQ(oauth_send(&k, "POST", url(path).c_str(), nullptr, "application/json", "{}", 2, &o,
                         &out.r),
              0)
        << out.error();
    auto waited = Clock::now() - start;
    EXPECT_EQ(out.r.status, 200) << out.body();
    EXPECT_EQ(e2e::json_field(out.body(), "verdict"), "verified");
    // A little under the announced second, to allow for timer rounding. A retry that ignored
    // Retry-After would come back in far less.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
  }
  // Without retries the busy reply is the result.
  OAuthCredentials k = keys();
  Reply out;
  ASSERT_EQ(oauth_send(&k, "GET", url("/busy/503/once").c_str(), nullptr, nullptr, nullptr, 0,
                       nullptr, &out.r),
            0);
  EXPECT_EQ(out.r.status, 503);
  EXPECT_EQ(out.body(), "busy\n");
}

// The connection is refused until a provider listens on the port: a retry
// connects and is verified.
TEST_F(SendSuite, RetryAfterRefusedConnection) {
  // The port is picked now but nothing listens on it until the thread below starts the provider,
  // so the first attempt meets a refused connection.
  int port = ports::free_loopback_port();
  ASSERT_GT(port, 0);
  e2e::Provider late;
  std::string late_error;
  // Starts the provider while oauth_send is already running on the main thread. The thread writes
  // late and late_error without a lock, so neither may be read before the join.
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    e2e::start_provider(&late, &late_error, port);
  });
  OAuthCredentials k = keys();
  OAuthRequestOptions o = options_of_size();
  // Several attempts, because the provider may take longer to come up than the first back-off
  // lasts.
  o.retries = 5;
  Reply out;
  auto start = Clock::now();
  int rc = oauth_send(&k, "GET", ("http://127.0.0.1:" + std::to_string(port) + "/p").c_str(),
                      nullptr, nullptr, nullptr, 0, &o, &out.r);
  auto waited = Clock::now() - start;
  // The join must come before late_error is read and before late is stopped; it is what makes the
  // thread's writes visible here.
  starter.join();
  ASSERT_TRUE(late_error.empty()) << late_error;
  EXPECT_EQ(rc, 0) << out.error();
  EXPECT_EQ(out.r.status, 200) << out.body();
  EXPECT_EQ(e2e::json_field(out.body(), "verdict"), "verified");
  EXPECT_GE(waited, std::chrono::milliseconds(900));  // at least one retry
  e2e::stop_provider(&late);
}

// Threads sending at once, each on its own connection: every request
// verified, so no nonce came twice (the provider would refuse it).
TEST_F(SendSuite, ManyThreadsNeverShareANonce) {
  // With each at 15 this makes 6 x 15 = 90 sends. Each send follows one redirect, so the provider
  // sees 180 signed requests, and one repeated nonce among them would show as a missing success.
  const int threads = 6, each = static_cast<int>(test_support::scaled(15, 3));
  // Each thread writes only its own element and the main thread reads after the joins, so no lock
  // is needed. The elements must be separate objects in memory, which rules out a vector of bool.
  std::vector<int> verified(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The odd threads use SHA-256 and the even ones SHA-1. Together with t % 3 below, the six
      // threads cover each pair of method and placement once.
      OAuthCredentials k = keys(t % 2 ? METHOD_HMAC_SHA256 : METHOD_HMAC_SHA1);
      OAuthRequestOptions o = options_of_size();
      // Yields the placement values 0, 1 and 2, each for two threads: 0 and 3, 1 and 4, 2 and 5.
      o.placement = t % 3;
      o.follow_redirects = 1;
      for (int i = 0; i < each; ++i) {
        Reply out;
        // A failure is not asserted here but left uncounted, since a fatal assertion inside the
        // lambda would end only this thread's function. The comparison after the joins reports
        // which thread fell short.
        if (oauth_send(&k, "POST", url("/hop/307/t").c_str(), nullptr,
                       "application/x-www-form-urlencoded", "a=1", 3, &o, &out.r) == 0 &&
            out.r.status == 200)
          ++verified[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread &thread : pool) thread.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(verified[static_cast<size_t>(t)], each) << t;
}

// ======================================================================
// Streaming
// ======================================================================

struct Collected {
  std::string bytes;
  size_t calls = 0;
  size_t refuse_after = SIZE_MAX;
};

// A sink for oauth_send: it returns the number of bytes it took, and returning len accepts the
// whole piece. The user pointer must be the Collected that was set as sink_user.
size_t collect(void *user, const char *data, size_t len) {
  Collected *c = static_cast<Collected *>(user);
  if (c->bytes.size() >= c->refuse_after) return 0;
  c->bytes.append(data, len);
  ++c->calls;
  return len;
}

// Filled by track with the highest value seen of each counter, so a test can compare after the
// transfer without knowing which call came last.
struct Progress {
  long long down_now = 0, down_total = 0, up_now = 0, up_total = 0;
  int calls = 0;
  bool stop = false;
};

// Takes the download pair before the upload pair, and the total before the current value in each.
// One send can make several transfers whose counters start again at zero, so only increases are
// kept. A return other than 0 stops the transfer, which LibcurlCodes uses through the stop flag.
int track(void *user, long long down_total, long long down_now, long long up_total,
          long long up_now) {
  Progress *p = static_cast<Progress *>(user);
  ++p->calls;
  if (down_now > p->down_now) p->down_now = down_now;
  if (down_total > p->down_total) p->down_total = down_total;
  if (up_now > p->up_now) p->up_now = up_now;
  if (up_total > p->up_total) p->up_total = up_total;
  return p->stop ? 1 : 0;
}

// An empty suite class, so these tests share the provider fixture but run under a name of their
// own.
class SendStream : public SendSuite {};

TEST_F(SendStream, DownloadToSink) {
  const size_t size = test_support::scaled(3u << 20, 256u << 10);
  OAuthCredentials k = keys();
  Collected sink;
  Progress progress;
  OAuthRequestOptions o = options_of_size();
  o.sink = collect;
  // The sink and its user pointer belong together: collect casts whatever it is given to
  // Collected. The object has to outlive the call to oauth_send.
  o.sink_user = &sink;
  o.progress = track;
  o.progress_user = &progress;
  Reply out;
  ASSERT_EQ(oauth_send(&k, "GET", url("/bytes/" + std::to_string(size)).c_str(), nullptr, nullptr,
                       nullptr, 0, &o, &out.r),
            0)
      << out.error();
  EXPECT_EQ(out.r.status, 200);
  // With a sink the library keeps no copy, so body stays null while body_len still counts the
  // bytes handed over.
  EXPECT_EQ(out.r.body, nullptr);
  EXPECT_EQ(out.r.body_len, size);
  // Fatal, because the pattern check that follows would accept a shorter run, even an empty one.
  ASSERT_EQ(sink.bytes.size(), size);
  EXPECT_TRUE(is_alphabet_run(sink.bytes));
  // More than one call shows that the reply came in pieces and was not gathered first and passed
  // on whole.
  EXPECT_GT(sink.calls, 1u);
  EXPECT_EQ(progress.down_now, static_cast<long long>(size));
  EXPECT_EQ(progress.down_total, static_cast<long long>(size));
}

// Only the final reply reaches the sink: not the redirects' bodies, not the
// busy one.
TEST_F(SendStream, SinkGetsOnlyTheFinalReply) {
  OAuthCredentials k = keys();
  Collected sink;
  OAuthRequestOptions o = options_of_size();
  o.sink = collect;
  o.sink_user = &sink;
  // The URL first redirects to /busy/503/sink1, which answers busy once and then 200. That takes
  // one redirect and one retry, and each leaves a body that must be dropped.
  o.follow_redirects = 3;
  o.retries = 1;
  Reply out;
  ASSERT_EQ(oauth_send(&k, "GET", url("/hop/302/busy/503/sink1").c_str(), nullptr, nullptr, nullptr,
                       0, &o, &out.r),
            0)
      << out.error();
  EXPECT_EQ(out.r.status, 200);
  EXPECT_EQ(e2e::json_field(sink.bytes, "verdict"), "verified") << sink.bytes;
  EXPECT_EQ(sink.bytes.find("redirect"), std::string::npos);
  EXPECT_EQ(sink.bytes.find("busy\n"), std::string::npos);
  // body_len also counts the final reply alone; adding the dropped bodies would make it larger
  // than what the sink holds.
  EXPECT_EQ(out.r.body_len, sink.bytes.size());
}

// Sends one file in different placements and methods and compares length and SHA-256 with what the
// provider received, so a file that is cut, changed or sent from the wrong offset is noticed.
TEST_F(SendStream, UploadFromFile) {
  TempDir dir;
  const size_t size = test_support::scaled(2u << 20, 200u << 10);
  std::string bytes(size, '\0');
  // A fixed seed makes each run send the same bytes. They include zero bytes and line breaks,
  // which would be damaged if any step handled the file as text.
  std::mt19937 random(23);
  for (char &b : bytes) b = static_cast<char>(random());
  std::string path = dir.file("body.bin");
  loopback::write_file(path, bytes);
  // The digest the provider reports, computed here with the openssl tool.
  std::string digest_cmd = "openssl dgst -sha256 -r '" + path + "' > '" + path + ".sha'";
  ASSERT_EQ(children::run_shell(digest_cmd), 0);
  // With -r the tool prints the digest first and the file name after it. A SHA-256 digest is 32
  // bytes, thus 64 hex characters.
  std::string sha = loopback::read_file(path + ".sha").substr(0, 64);

  // The third row goes through a 307, which keeps method and body: the file has to be read again
  // from its start for the second request.
  struct Case {
    int placement;
    int method;
    const char *http_method;
    const char *path;
  } cases[] = {
      {OAUTH_IN_HEADER, METHOD_HMAC_SHA1, "PUT", "/upload"},
      {OAUTH_IN_QUERY, METHOD_HMAC_SHA256, "POST", "/upload?x=1"},
      {OAUTH_IN_HEADER, METHOD_RSA_SHA1, "POST", "/hop/307/upload"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    OAuthCredentials k = keys(c.method);
    Progress progress;
    OAuthRequestOptions o = options_of_size();
    o.placement = c.placement;
    // The body argument stays null with length 0, since giving both a body and a file is refused,
    // as RefusedBeforeSending checks.
    o.body_file = path.c_str();
    o.progress = track;
    o.progress_user = &progress;
    o.follow_redirects = 2;
    Reply out;
    ASSERT_EQ(oauth_send(&k, c.http_method, url(c.path).c_str(), nullptr, "application/octet-stream",
                         nullptr, 0, &o, &out.r),
              0)
        << out.error();
    std::string answer = out.body();
    ASSERT_EQ(out.r.status, 200) << answer;
    EXPECT_EQ(e2e::json_field(answer, "method"), c.http_method);
    EXPECT_EQ(json_number(answer, "body_length"), static_cast<long long>(size));
    EXPECT_EQ(e2e::json_field(answer, "body_sha256"), sha);
    // application/octet-stream is no form, so the content can be covered only by a body hash,
    // which has to be taken over the whole file before the request is signed.
    EXPECT_NE(e2e::json_field(answer, "body_hash"), "<absent>") << answer;
    // Equals the file size in the redirected row too, because track keeps the highest value of one
    // transfer and does not add transfers up.
    EXPECT_EQ(progress.up_now, static_cast<long long>(size));
  }
}

// ======================================================================
// Failures
// ======================================================================

class SendFailure : public SendSuite {};

// Refused before anything is sent: -1 and a reason in plain words.
TEST_F(SendFailure, RefusedBeforeSending) {
  // Each set of credentials or options below is valid except for one thing, so a refusal can be
  // traced to that one cause.
  OAuthCredentials k = keys();
  OAuthCredentials bad_method = keys();
  bad_method.method = 99;
  OAuthCredentials bad_key = keys(METHOD_RSA_SHA1);
  bad_key.consumer_secret = "not a key";
  OAuthCredentials no_key = keys();
  no_key.consumer_key = nullptr;
  // Sent as it is, this one entry would reach the server as two header lines.
  const char *crlf[] = {"X-A: 1\r\nX-B: 2", nullptr};
  // Clashes with the Authorization line that the signature itself needs in header placement.
  const char *auth[] = {"Authorization: Basic eA==", nullptr};
  const char *typed[] = {"Content-Type: text/plain", nullptr};
  OAuthRequestOptions body_json = options_of_size();
  body_json.placement = OAUTH_IN_BODY;
  OAuthRequestOptions unknown_placement = options_of_size();
  unknown_placement.placement = 7;
  OAuthRequestOptions missing_file = options_of_size();
  // Used by two rows. With a body given as well, the error must be about the conflict and not
  // about the missing file, so the conflict is looked for before the file is opened.
  missing_file.body_file = "/nonexistent/kelvorin-body";
  OAuthRequestOptions dir_file = options_of_size();
  // A directory exists, so this is a different failure from the missing file; the wording is left
  // open in the table.
  dir_file.body_file = "/";
  OAuthRequestOptions agent = options_of_size();
  agent.user_agent = "a\r\nX-Injected: 1";
  // Kept in a named string because the table holds plain pointers into it, which must stay valid
  // until the loop is done.
  const std::string u = url("/p");
  struct Case {
    const char *name;
    const OAuthCredentials *keys;
    const char *method;
    const char *url;
    const char *const *lines;
    const char *type;
    const char *body;
    size_t len;
    const OAuthRequestOptions *options;
    // Null means that a reason must be given but its wording is not fixed here, as for the
    // unreadable key.
    const char *error;
  } cases[] = {
      {"no url", &k, "GET", nullptr, nullptr, nullptr, nullptr, 0, nullptr, "no URL given"},
      {"line break", &k, "GET", u.c_str(), crlf, nullptr, nullptr, 0, nullptr,
       "header line holds a line break"},
      {"method break", &k, "GE\nT", u.c_str(), nullptr, nullptr, nullptr, 0, nullptr,
       "method holds a line break"},
      {"bad method", &bad_method, "GET", u.c_str(), nullptr, nullptr, nullptr, 0, nullptr,
       "unknown signature method"},
      {"bad key", &bad_key, "GET", u.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr},
      {"no consumer key", &no_key, "GET", u.c_str(), nullptr, nullptr, nullptr, 0, nullptr,
       "no consumer key given"},
      {"body missing", &k, "POST", u.c_str(), nullptr, nullptr, nullptr, 3, nullptr,
       "body missing"},
      {"second authorization", &k, "GET", u.c_str(), auth, nullptr, nullptr, 0, nullptr, nullptr},
      {"type twice", &k, "POST", u.c_str(), typed, "text/plain", "x", 1, nullptr,
       "Content-Type given twice"},
      {"json in body placement", &k, "POST", u.c_str(), nullptr, "application/json", "{}", 2,
       &body_json, "only a form body can carry the signature"},
      {"unknown placement", &k, "GET", u.c_str(), nullptr, nullptr, nullptr, 0, &unknown_placement,
       "unknown placement"},
      {"body and file", &k, "POST", u.c_str(), nullptr, nullptr, "x", 1, &missing_file,
       "both a body and a body file given"},
      {"missing file", &k, "PUT", u.c_str(), nullptr, nullptr, nullptr, 0, &missing_file,
       "body file cannot be opened"},
      {"directory file", &k, "PUT", u.c_str(), nullptr, nullptr, nullptr, 0, &dir_file, nullptr},
      {"method not a token", &k, "G T", u.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr},
      {"user agent break", &k, "GET", u.c_str(), nullptr, nullptr, nullptr, 0, &agent,
       "user agent holds a line break"},
      {"content type break", &k, "POST", u.c_str(), nullptr, "text/plain\r\nX: 1", "x", 1,
       nullptr, "content type holds a line break"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply out;
    EXPECT_EQ(oauth_send(c.keys, c.method, c.url, c.lines, c.type, c.body, c.len, c.options,
                         &out.r),
              -1);
    // Fatal, since the text is compared next and a null pointer has none.
    ASSERT_NE(out.r.error, nullptr);
    if (c.error) {
      EXPECT_STREQ(out.r.error, c.error);
    }
    // Status, body and headers stay empty, which is how a caller can see that no reply was
    // involved.
    EXPECT_EQ(out.r.status, 0);
    EXPECT_EQ(out.r.body, nullptr);
    EXPECT_EQ(out.r.headers, nullptr);
    // Never the URL or a secret in the reason.
    EXPECT_EQ(out.error().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(out.error().find("secret"), std::string::npos);
  }
  // Without a response struct there is nowhere to put a reason, so the return value alone reports
  // the refusal.
  EXPECT_EQ(oauth_send(&k, "GET", u.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr), -1);
}

// Takes none of the bytes offered. A count below the length offered ends the transfer, so the
// first piece is enough to cause the failure.
size_t refuse_all(void *, const char *, size_t) { return 0; }

// After something was sent: libcurl's code of the failure.
TEST_F(SendFailure, LibcurlCodes) {
  // The codes here are libcurl's positive ones, in contrast to the -1 for requests refused
  // beforehand. Each option set triggers one failure.
  OAuthCredentials k = keys();
  int port = ports::free_loopback_port();
  loopback::Server hang;
  ASSERT_TRUE(hang.start({"--mode", "hang"}));

  OAuthRequestOptions quick = options_of_size();
  // The hang server never answers, so without a short limit this row would last as long as the
  // default timeout of 300 seconds.
  quick.timeout_ms = 300;
  OAuthRequestOptions refusing_sink = options_of_size();
  refusing_sink.sink = refuse_all;
  Progress stopper;
  // Makes track return 1 from its first call on, so the transfer ends early whatever its size.
  stopper.stop = true;
  OAuthRequestOptions stopping = options_of_size();
  stopping.progress = track;
  stopping.progress_user = &stopper;
  OAuthRequestOptions small = options_of_size();
  // Below the 5000 bytes the row asks for.
  small.max_reply_bytes = 1000;
  OAuthRequestOptions one_hop = options_of_size();
  // One less than the two redirects in the URL of its row, so the first is followed and the second
  // is refused.
  one_hop.follow_redirects = 1;

  struct Case {
    const char *name;
    // Owns its text, as most of these URLs are put together in the table and would not outlive a
    // plain pointer.
    std::string url;
    const OAuthRequestOptions *options;
    int code;
    const char *error;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(port) + "/p", nullptr,
       CURLE_COULDNT_CONNECT, "connection refused"},
      {"timeout", hang.url("/p"), &quick, CURLE_OPERATION_TIMEDOUT, "timed out"},
      {"sink refuses", url("/bytes/5000"), &refusing_sink, CURLE_WRITE_ERROR,
       "the sink refused the reply"},
      {"progress stops", url("/bytes/500000"), &stopping, CURLE_ABORTED_BY_CALLBACK,
       "stopped by the progress callback"},
      {"too large", url("/bytes/5000"), &small, CURLE_FILESIZE_EXCEEDED,
       "reply larger than the limit"},
      {"too many redirects", url("/hop/302/hop/302/p"), &one_hop, CURLE_TOO_MANY_REDIRECTS,
       "too many redirects"},
      {"not http", "ftp://127.0.0.1/x", nullptr, CURLE_UNSUPPORTED_PROTOCOL, nullptr},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(provider.port) + "/p",
       nullptr, CURLE_SSL_CONNECT_ERROR, "TLS handshake failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reply out;
    EXPECT_EQ(oauth_send(&k, "GET", c.url.c_str(), nullptr, nullptr, nullptr, 0, c.options,
                         &out.r),
              c.code)
        << out.error();
    ASSERT_NE(out.r.error, nullptr);
    if (c.error) {
      EXPECT_STREQ(out.r.error, c.error);
    }
    // Holds also where part of a reply had arrived, as in the row over the size limit: a failed
    // send gives no partial body.
    EXPECT_EQ(out.r.body, nullptr);
    EXPECT_EQ(out.error().find("127.0.0.1"), std::string::npos);
  }
}

// ======================================================================
// Options against their environment variables
// ======================================================================

// How each option resolves: the option, else the environment, else the
// default; and only the fields within `size` are read.
TEST(SendOptions, Precedence) {
  // Calls send_settings alone, with no network. Times in the variables are seconds and in the
  // settings milliseconds, so 7 becomes 7000, while an option of 250 is taken as milliseconds
  // already. A timeout of 0 stays 0, and -1 as an option turns redirects or the size limit off,
  // which the settings hold as 0.
  struct Case {
    const char *name;
    const char *variable;
    const char *value;  // null: unset
    // Null leaves the options untouched, so the row tests the variable or the default. The lambdas
    // capture nothing, which is what lets them convert to plain function pointers.
    void (*set)(OAuthRequestOptions *);
    // Widens the chosen setting to one type, so rows for fields of different types share a
    // comparison. The verify row packs two fields into one number: 10 means the variable was given
    // and switches verification off, 11 would be given and on.
    long long (*get)(const SendSettings &);
    long long expect;
  } cases[] = {
      {"timeout default", "CURLOPT_TIMEOUT", nullptr, nullptr,
       [](const SendSettings &s) -> long long { return s.timeout_ms; }, 300000},
      {"timeout env", "CURLOPT_TIMEOUT", "7", nullptr,
       [](const SendSettings &s) -> long long { return s.timeout_ms; }, 7000},
      {"timeout env none", "CURLOPT_TIMEOUT", "0", nullptr,
       [](const SendSettings &s) -> long long { return s.timeout_ms; }, 0},
      {"timeout option", "CURLOPT_TIMEOUT", "7", [](OAuthRequestOptions *o) { o->timeout_ms = 250; },
       [](const SendSettings &s) -> long long { return s.timeout_ms; }, 250},
      {"connect default", "CURLOPT_CONNECTTIMEOUT", nullptr, nullptr,
       [](const SendSettings &s) -> long long { return s.connect_timeout_ms; }, 30000},
      {"connect env", "CURLOPT_CONNECTTIMEOUT", "3", nullptr,
       [](const SendSettings &s) -> long long { return s.connect_timeout_ms; }, 3000},
      {"connect option", "CURLOPT_CONNECTTIMEOUT", "3",
       [](OAuthRequestOptions *o) { o->connect_timeout_ms = 40; },
       [](const SendSettings &s) -> long long { return s.connect_timeout_ms; }, 40},
      {"follow default", "CURLOPT_FOLLOWLOCATION", nullptr, nullptr,
       [](const SendSettings &s) -> long long { return s.max_redirects; }, 0},
      {"follow env", "CURLOPT_FOLLOWLOCATION", "1", nullptr,
       [](const SendSettings &s) -> long long { return s.max_redirects; }, 30},
      {"follow never", "CURLOPT_FOLLOWLOCATION", "1",
       [](OAuthRequestOptions *o) { o->follow_redirects = -1; },
       [](const SendSettings &s) -> long long { return s.max_redirects; }, 0},
      {"follow n", "CURLOPT_FOLLOWLOCATION", nullptr,
       [](OAuthRequestOptions *o) { o->follow_redirects = 4; },
       [](const SendSettings &s) -> long long { return s.max_redirects; }, 4},
      {"limit default", "CURLOPT_MAXFILESIZE", nullptr, nullptr,
       [](const SendSettings &s) -> long long { return s.max_reply_bytes; }, 1LL << 30},
      {"limit env", "CURLOPT_MAXFILESIZE", "10", nullptr,
       [](const SendSettings &s) -> long long { return s.max_reply_bytes; }, 10},
      {"limit option", "CURLOPT_MAXFILESIZE", "10",
       [](OAuthRequestOptions *o) { o->max_reply_bytes = 99; },
       [](const SendSettings &s) -> long long { return s.max_reply_bytes; }, 99},
      {"limit none", "CURLOPT_MAXFILESIZE", "10",
       [](OAuthRequestOptions *o) { o->max_reply_bytes = -1; },
       [](const SendSettings &s) -> long long { return s.max_reply_bytes; }, 0},
      {"verify env", "CURLOPT_SSL_VERIFYPEER", "0", nullptr,
       [](const SendSettings &s) -> long long { return s.has_verify_peer * 10 + s.verify_peer; },
       10},
      {"insecure option", "CURLOPT_SSL_VERIFYPEER", nullptr,
       [](OAuthRequestOptions *o) { o->insecure = 1; },
       [](const SendSettings &s) -> long long { return s.insecure; }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round only, so a row's variable does not carry over to the next.
    ScopedEnv env(c.variable, c.value);
    OAuthRequestOptions o = options_of_size();
    if (c.set) c.set(&o);
    SendSettings s;
    send_settings(&o, &s);
    EXPECT_EQ(c.get(s), c.expect);
    // The same through a null pointer and a zero size: the defaults.
    if (!c.set) {
      // Only for rows without an option, since a null pointer cannot carry one. The variable is
      // still set at this point, so null options must read the environment too.
      SendSettings from_null;
      send_settings(nullptr, &from_null);
      EXPECT_EQ(c.get(from_null), c.expect);
    }
  }
  // Only the fields that fit in size are read.
  ScopedEnv env("CURLOPT_TIMEOUT", nullptr);
  OAuthRequestOptions o = options_of_size();
  o.placement = OAUTH_IN_QUERY;
  o.timeout_ms = 5;
  // Makes the struct end right before timeout_ms. The placement lies inside and is read; the 5 set
  // above lies outside, so the default of 300000 is expected.
  o.size = offsetof(OAuthRequestOptions, timeout_ms);
  SendSettings s;
  send_settings(&o, &s);
  EXPECT_EQ(s.placement, OAUTH_IN_QUERY);
  EXPECT_EQ(s.timeout_ms, 300000);
  o.size = 0;
  // Fills the same SendSettings again on purpose: the placement must go from query back to header,
  // so each call has to write its fields afresh and not keep what was there.
  send_settings(&o, &s);
  EXPECT_EQ(s.placement, OAUTH_IN_HEADER);
}

// A global because those lambdas must capture nothing to fit the function pointer in the table. It
// is set before the table is used, and the options borrow its characters during each send.
std::string capath;  // for the lambdas of SendOptions.OnTheWire

// The same, on the wire: each option over its variable, and the variable
// when the option is unset.
TEST(SendOptions, OnTheWire) {
  TempDir dir;
  std::string cert, key;
  ASSERT_TRUE(make_certificate(dir, &cert, &key));
  // One server for TLS, one for plain HTTP and one that accepts but never answers, which serves
  // the timeout rows.
  loopback::Server tls, plain, hang;
  ASSERT_TRUE(tls.start({"--tls", cert, key, "--keep-alive"}));
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(hang.start({"--mode", "hang"}));
  const std::string secure = tls.url("/landed", "https");
  // A CA directory as ca_path wants it: the certificate under its hash.
  capath = dir.file("capath");
  // OpenSSL looks a certificate up in a directory by a file name made from the hash of its
  // subject; rehash creates those names. A plain copy of the file would not be found.
  std::string hashed = "mkdir '" + capath + "' && cp '" + cert + "' '" + capath +
                       "/' && openssl rehash '" + capath + "' >/dev/null 2>&1";
  ASSERT_EQ(children::run_shell(hashed), 0);
  // These clear what the test process may have inherited, so a row that unsets or ignores a
  // variable starts from the library's defaults.
  ScopedEnv no_ca("CURLOPT_CAINFO", nullptr);
  ScopedEnv no_verify("CURLOPT_SSL_VERIFYPEER", nullptr);
  ScopedEnv no_follow("CURLOPT_FOLLOWLOCATION", nullptr);
  ScopedEnv no_limit("CURLOPT_MAXFILESIZE", nullptr);
  // Keeps any row from waiting for the default of 300 seconds. The timeout rows put their own
  // value over this one for their round.
  ScopedEnv timeout("CURLOPT_TIMEOUT", "20");

  struct Case {
    const char *name;
    const char *variable;
    std::string value;  // "" with unset true: unset
    bool unset;
    std::string url;
    // The certificate path is passed in as an argument, because the lambdas cannot capture it.
    void (*set)(OAuthRequestOptions *, const std::string &cert);
    int code;
    // The status is filled whenever a reply line arrived, even if the call then fails: the limit
    // row expects 200 together with the size error, while a failed TLS handshake or a timeout
    // leaves 0.
    long status;
  } cases[] = {
      {"untrusted", "CURLOPT_CAINFO", "", true, secure, nullptr, CURLE_PEER_FAILED_VERIFICATION, 0},
      {"ca env", "CURLOPT_CAINFO", cert, false, secure, nullptr, CURLE_OK, 200},
      {"ca option", "CURLOPT_CAINFO", "", true, secure,
       [](OAuthRequestOptions *o, const std::string &c) { o->ca_file = c.c_str(); }, CURLE_OK, 200},
      {"ca option over env", "CURLOPT_CAINFO", cert, false, secure,
       [](OAuthRequestOptions *o, const std::string &) { o->ca_file = "/nonexistent/ca.pem"; },
       CURLE_SSL_CACERT_BADFILE, 0},
      {"ca path option", "CURLOPT_CAINFO", "", true, secure,
       [](OAuthRequestOptions *o, const std::string &) { o->ca_path = capath.c_str(); }, CURLE_OK,
       200},
      {"verify env off", "CURLOPT_SSL_VERIFYPEER", "0", false, secure, nullptr, CURLE_OK, 200},
      {"insecure option", "CURLOPT_SSL_VERIFYPEER", "", true, secure,
       [](OAuthRequestOptions *o, const std::string &) { o->insecure = 1; }, CURLE_OK, 200},
      {"follow env", "CURLOPT_FOLLOWLOCATION", "1", false, plain.url("/redirect"), nullptr,
       CURLE_OK, 200},
      {"follow never over env", "CURLOPT_FOLLOWLOCATION", "1", false, plain.url("/redirect"),
       [](OAuthRequestOptions *o, const std::string &) { o->follow_redirects = -1; }, CURLE_OK,
       302},
      {"follow option", "CURLOPT_FOLLOWLOCATION", "", true, plain.url("/redirect"),
       [](OAuthRequestOptions *o, const std::string &) { o->follow_redirects = 1; }, CURLE_OK,
       200},
      {"limit env", "CURLOPT_MAXFILESIZE", "100", false, plain.url("/bytes/5000"), nullptr,
       CURLE_FILESIZE_EXCEEDED, 200},
      {"limit option over env", "CURLOPT_MAXFILESIZE", "100", false, plain.url("/bytes/5000"),
       [](OAuthRequestOptions *o, const std::string &) { o->max_reply_bytes = -1; }, CURLE_OK, 200},
      {"timeout env", "CURLOPT_TIMEOUT", "1", false, hang.url("/p"), nullptr,
       CURLE_OPERATION_TIMEDOUT, 0},
      {"timeout option over env", "CURLOPT_TIMEOUT", "20", false, hang.url("/p"),
       [](OAuthRequestOptions *o, const std::string &) { o->timeout_ms = 200; },
       CURLE_OPERATION_TIMEDOUT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.variable, c.unset ? nullptr : c.value.c_str());
    OAuthRequestOptions o = options_of_size();
    if (c.set) c.set(&o, cert);
    auto start = Clock::now();
    Reply out;
    // Null credentials send the request unsigned, so these rows depend on the options alone.
    EXPECT_EQ(oauth_send(nullptr, "GET", c.url.c_str(), nullptr, nullptr, nullptr, 0, &o, &out.r),
              c.code)
        << out.error();
    EXPECT_EQ(out.r.status, c.status);
    // This is what proves that the timeout option wins: its row sets the variable to 20 seconds
    // and the option to 200 ms, and both would end in the same code.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
  // The user agent: the option, else the library's.
  OAuthRequestOptions o = options_of_size();
  o.user_agent = "agent-under-test/2";
  Reply first, second;
  ASSERT_EQ(oauth_send(nullptr, "GET", plain.url("/landed").c_str(), nullptr, nullptr, nullptr, 0,
                       &o, &first.r),
            0);
  ASSERT_EQ(oauth_send(nullptr, "GET", plain.url("/landed").c_str(), nullptr, nullptr, nullptr, 0,
                       nullptr, &second.r),
            0);
  auto seen = plain.requests();
  ASSERT_GE(seen.size(), 2u);
  // The server also holds the requests of the loop above, so the two sent last are picked from the
  // end.
  EXPECT_EQ(seen[seen.size() - 2].header("User-Agent"), "agent-under-test/2");
  EXPECT_EQ(seen.back().header("User-Agent"), "kelvorin-agent/1.0.1");
}

// The value of one parameter in an Authorization header value.
std::string auth_param(const std::string &value, const std::string &name) {
  // For oauth_nonce the search text is oauth_nonce=" and the value starts 11 + 2 = 13 characters
  // after the match, running to the next quote. The value is returned as written, still
  // percent-encoded.
  size_t at = value.find(name + "=\"");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 2;
  return value.substr(at, value.find('"', at) - at);
}

// A redirect on the same origin is signed again, with a nonce of its own;
// one to another origin goes out unsigned (the credentials stay home), and
// not at all for a request with header lines of the caller's. The URL goes
// out as written (header placement), its query in its own order.
TEST(SendWire, RedirectsSignedAtHomeOnly) {
  // Two servers on the loopback address differ in their port alone, and that already makes them
  // different origins.
  loopback::Server home, other;
  ASSERT_TRUE(home.start());
  ASSERT_TRUE(other.start());
  OAuthCredentials k{METHOD_HMAC_SHA1, "key", "secret", "token", "token-secret", nullptr};
  OAuthRequestOptions o = options_of_size();
  o.follow_redirects = 3;
  Reply same, away, kept, query;
  // The server redirects to whatever stands in the query, so the test chooses the target, here the
  // same server.
  ASSERT_EQ(oauth_send(&k, "GET", home.url("/to/302?" + home.url("/landed")).c_str(), nullptr,
                       nullptr, nullptr, 0, &o, &same.r),
            0)
      << same.error();
  EXPECT_EQ(same.body(), "landed");
  ASSERT_EQ(oauth_send(&k, "GET", home.url("/to/302?" + other.url("/landed")).c_str(), nullptr,
                       nullptr, nullptr, 0, &o, &away.r),
            0);
  EXPECT_EQ(away.body(), "landed");
  const char *lines[] = {"X-Trace: 1", nullptr};
  // Differs from the call before only in the caller's header line. That line might be meant for
  // the first host alone, so the redirect is not followed and the 302 itself comes back.
  ASSERT_EQ(oauth_send(&k, "GET", home.url("/to/302?" + other.url("/landed")).c_str(), lines,
                       nullptr, nullptr, 0, &o, &kept.r),
            0);
  EXPECT_EQ(kept.r.status, 302);
  o.placement = OAUTH_IN_QUERY;
  ASSERT_EQ(oauth_send(&k, "GET", home.url("/redirect?b=2&a=1").c_str(), nullptr, nullptr, nullptr,
                       0, &o, &query.r),
            0);
  EXPECT_EQ(query.body(), "landed");

  auto at_home = home.requests();
  auto elsewhere = other.requests();
  // Same origin gives 2 requests, away 1, kept 1 and query 2, which makes 6 at home; only away
  // reaches the other server. So indexes 0 and 1 belong to the first call, and 4 and 5 to the
  // last.
  ASSERT_EQ(at_home.size(), 6u);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(at_home[0].target, "/to/302?" + home.url("/landed"));
  EXPECT_EQ(at_home[1].target, "/landed");
  std::string first = at_home[0].header("Authorization"), second = at_home[1].header("Authorization");
  EXPECT_NE(auth_param(first, "oauth_nonce"), "<absent>");
  // The nonce is compared as well as the signature, because the signature would differ anyway once
  // the URL has changed.
  EXPECT_NE(auth_param(first, "oauth_nonce"), auth_param(second, "oauth_nonce"));
  EXPECT_NE(auth_param(first, "oauth_signature"), auth_param(second, "oauth_signature"));
  EXPECT_EQ(elsewhere[0].target, "/landed");
  EXPECT_FALSE(elsewhere[0].has("Authorization"));
  // Query placement: the query the pipeline wrote, and the redirect's own
  // signature in its query.
  EXPECT_EQ(at_home[4].target.rfind("/redirect?a=1&b=2&oauth_", 0), 0u) << at_home[4].target;
  // rfind from position 0 can match only at the start, so this is a prefix test; the nonce and
  // timestamp that follow vary from run to run. The first request's a and b must not be carried
  // over to the target of the redirect.
  EXPECT_EQ(at_home[5].target.rfind("/landed?oauth_", 0), 0u) << at_home[5].target;
  EXPECT_FALSE(at_home[5].has("Authorization"));
}

// A 503 without Retry-After is retried after the back-off (1 s), signed
// afresh; when the retries are spent, the last reply is the result.
TEST(SendWire, BusyWithoutRetryAfterBacksOff) {
  loopback::Server plain;
  ASSERT_TRUE(plain.start());
  // No token and no token secret: the request is signed with the consumer's credentials only.
  OAuthCredentials k{METHOD_HMAC_SHA1, "key", "secret", nullptr, nullptr, nullptr};
  OAuthRequestOptions o = options_of_size();
  o.retries = 1;
  auto start = Clock::now();
  Reply out;
  ASSERT_EQ(oauth_send(&k, "GET", plain.url("/status/503").c_str(), nullptr, nullptr, nullptr, 0,
                       &o, &out.r),
            0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(out.r.status, 503);
  EXPECT_EQ(out.body(), "status 503 body");
  auto seen = plain.requests();
  // The first attempt and the one retry. The server answers 503 each time, so a further attempt
  // would show up as a third request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(auth_param(seen[0].header("Authorization"), "oauth_nonce"),
            auth_param(seen[1].header("Authorization"), "oauth_nonce"));
}

// Retry-After in seconds or as an HTTP date is waited for; one that asks
// for more than 60 s is not, and the busy reply is the result at once.
TEST(SendWire, RetryAfterSecondsDatesAndTooLong) {
  loopback::Server plain;
  ASSERT_TRUE(plain.start());
  char date[64];
  // The date is made once, before the loop, and the first round uses up about one of its two
  // seconds. HTTP dates also hold whole seconds only, so the date round is held to a lower bound
  // of 500 ms.
  time_t soon = time(nullptr) + 2;
  struct tm parts;
  gmtime_r(&soon, &parts);
  // The date travels in a URL query, where a space cannot stand, so %%20 writes a literal %20, as
  // in Thu,%2001%20Jan%201970%2000:00:00%20GMT. That is 39 characters and fits the buffer.
  strftime(date, sizeof date, "%a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT", &parts);
  struct Case {
    std::string value;
    size_t requests;
    // The lower bound shows that the wait took place, the upper one that it was not longer than
    // asked. For 120 the upper bound of 900 ms shows that no wait happened, not even the usual
    // back-off.
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"1", 2, std::chrono::milliseconds(900), std::chrono::milliseconds(5000)},
      {date, 2, std::chrono::milliseconds(500), std::chrono::milliseconds(5000)},
      {"120", 1, std::chrono::milliseconds(0), std::chrono::milliseconds(900)},
  };
  size_t before = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    OAuthRequestOptions o = options_of_size();
    o.retries = 1;
    auto start = Clock::now();
    Reply out;
    ASSERT_EQ(oauth_send(nullptr, "GET", plain.url("/retry-after?" + c.value).c_str(), nullptr,
                         nullptr, nullptr, 0, &o, &out.r),
              0);
    auto took = Clock::now() - start;
    EXPECT_EQ(out.r.status, 503);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    // The server's list grows over the rounds, so each round counts only what was added since the
    // one before.
    size_t now = plain.requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
}

// CURLOPT_FAILONERROR makes an error status a failure (22), with the
// status named; a busy reply under it is still retried.
TEST_F(SendSuite, FailOnErrorFromTheEnvironment) {
  ScopedEnv fail("CURLOPT_FAILONERROR", "1");
  OAuthCredentials k = keys();
  OAuthCredentials wrong = keys();
  wrong.consumer_secret = "not-the-secret";
  Reply refused;
  // The provider rejects the wrong secret with 401. The call fails, yet the status is still filled
  // so a caller can tell which error it was; only the body is withheld.
  EXPECT_EQ(oauth_send(&wrong, "GET", url("/p").c_str(), nullptr, nullptr, nullptr, 0, nullptr,
                       &refused.r),
            CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(refused.r.status, 401);
  EXPECT_EQ(refused.r.body, nullptr);
  OAuthRequestOptions o = options_of_size();
  o.retries = 1;
  Reply retried;
  // The first 503 counts as an error under this variable too, so the decision to retry has to come
  // before the failure is reported.
  EXPECT_EQ(oauth_send(&k, "GET", url("/busy/503/failonerror").c_str(), nullptr, nullptr, nullptr,
                       0, &o, &retried.r),
            0)
      << retried.error();
  EXPECT_EQ(retried.r.status, 200);
}

// A 303 after a streamed upload goes on as a GET without the body, signed
// as a GET.
TEST_F(SendStream, SeeOtherAfterUploadDropsTheFile) {
  TempDir dir;
  std::string path = dir.file("up.bin");
  loopback::write_file(path, std::string(100000, 'z'));
  OAuthCredentials k = keys();
  OAuthRequestOptions o = options_of_size();
  o.body_file = path.c_str();
  o.follow_redirects = 1;
  Reply out;
  ASSERT_EQ(oauth_send(&k, "PUT", url("/hop/303/landed").c_str(), nullptr, "text/plain", nullptr, 0,
                       &o, &out.r),
            0)
      << out.error();
  EXPECT_EQ(out.r.status, 200);
  EXPECT_EQ(e2e::json_field(out.body(), "method"), "GET");
  // The field must be there with the value 0; an absent one would give -1. It shows that the file
  // was neither sent again nor announced by its length.
  EXPECT_EQ(json_number(out.body(), "body_length"), 0);
}

// The steps of src/send.h on one easy handle that is never reset between
// transfers (as a batch drives them): nothing of one request leaks into the
// next (method, body, HEAD, progress, limits).
TEST(SendSteps, HandleReusedWithoutReset) {
  // The calls run in a fixed order: prepare checks the request, start opens an attempt, sign
  // writes the signature, configure sets up the handle, then libcurl transfers, judge turns the
  // result into a verdict and finish fills the response.
  loopback::Server plain;
  ASSERT_TRUE(plain.start({"--keep-alive"}));
  // Frees the handle also when a fatal assertion leaves the test early. It is declared after the
  // server and so destroyed before it, which closes the kept connection first.
  std::unique_ptr<CURL, void (*)(CURL *)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL *curl = handle.get();
  ASSERT_NE(curl, nullptr);
  OAuthCredentials k{METHOD_HMAC_SHA1, "key", "secret", nullptr, nullptr, nullptr};
  struct Step {
    const char *method;
    const char *path;
    const char *body;
    long status;
    const char *reply;
  } steps[] = {
      {"HEAD", "/landed", nullptr, 200, ""},  {"GET", "/echo", nullptr, 200, "/echo"},
      {"PUT", "/echo", "put-body", 200, "put-body"}, {"GET", "/landed", nullptr, 200, "landed"},
      {"POST", "/echo", "post-body", 200, "post-body"}, {"DELETE", "/echo", nullptr, 200, "/echo"},
      {"GET", "/bytes/3", nullptr, 200, "abc"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.path);
    // Request and attempt are new in each round; the libcurl handle is the only object carried on.
    // Anything left over from the step before must therefore come from options still set on it.
    SendRequest request;
    SendAttempt attempt;
    const char *error = nullptr;
    OAuthRequestOptions o = options_of_size();
    const std::string target = plain.url(step.path);  // borrowed by the request
    ASSERT_EQ(send_prepare(&k, step.method, target.c_str(), nullptr,
                           step.body ? "text/plain" : nullptr, step.body,
                           step.body ? strlen(step.body) : 0, &o, &request, &error),
              0);
    send_attempt_start(&request, &attempt);
    ASSERT_TRUE(send_sign_attempt(&attempt, &error)) << error;
    // This step has to undo whatever the last one set. The steps alternate for that reason: a GET
    // follows the HEAD, and requests without a body follow the PUT and the POST.
    ASSERT_TRUE(send_configure(curl, &attempt, &error)) << error;
    CURLcode result = curl_easy_perform(curl);
    long wait = 0;
    int code = 0;
    // Given both libcurl's result and the handle, since an HTTP status such as 503 arrives with a
    // successful result. The wait is where a retry would get its delay; these steps expect none.
    SendVerdict verdict = send_judge(curl, result, &attempt, &wait, &code, &error);
    ASSERT_EQ(verdict, kSendDone) << (error ? error : "");
    Reply out;
    ASSERT_EQ(send_finish(&attempt, verdict, code, error, &out.r), 0);
    EXPECT_EQ(out.r.status, step.status);
    EXPECT_EQ(out.body(), step.reply);
  }
  auto seen = plain.requests();
  ASSERT_EQ(seen.size(), 7u);
  const char *methods[] = {"HEAD", "GET", "PUT", "GET", "POST", "DELETE", "GET"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, methods[i]) << i;
    EXPECT_NE(seen[i].header("Authorization").find("oauth_signature="), std::string::npos);
    // Only steps 2 and 4, the PUT and the POST, send a body. No Content-Length and one of 0 are
    // both accepted for the others.
    EXPECT_EQ(seen[i].has("Content-Length") && seen[i].header("Content-Length") != "0",
              i == 2 || i == 4)
        << i;
  }
}

// What goes on the wire for a body: the Content-Type line given, no
// libcurl additions, the caller's lines as given.
TEST(SendWire, HeadersAndBody) {
  loopback::Server plain;
  ASSERT_TRUE(plain.start());
  const char *lines[] = {"X-Trace: 7", nullptr};
  Reply out;
  // The length is given as 7 because the body holds a zero byte after the colon; measured with
  // strlen it would end after 5 bytes.
  ASSERT_EQ(oauth_send(nullptr, "PUT", plain.url("/echo").c_str(), lines, "application/json",
                       "{\"k\":\0}", 7, nullptr, &out.r),
            0);
  EXPECT_EQ(out.body(), std::string("{\"k\":\0}", 7));
  auto r = plain.only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Trace"), "7");
  // libcurl may add an Expect line of its own to a request with a body, which makes it wait for an
  // interim answer before sending; none may appear here.
  EXPECT_FALSE(r.has("Expect"));
  EXPECT_FALSE(r.has("Authorization"));
  EXPECT_EQ(r.body, std::string("{\"k\":\0}", 7));
  // HEAD: the announced length is no body to wait for.
  OAuthCredentials k{METHOD_HMAC_SHA1, "key", "secret", nullptr, nullptr, nullptr};
  Reply head;
  // The reply to a HEAD announces the length a GET would have had and then ends. A client that
  // waited for those bytes would run into its timeout instead of returning 200 with an empty body.
  ASSERT_EQ(oauth_send(&k, "HEAD", plain.url("/landed").c_str(), nullptr, nullptr, nullptr, 0,
                       nullptr, &head.r),
            0)
      << head.error();
  EXPECT_EQ(head.r.status, 200);
  EXPECT_EQ(head.r.body_len, 0u);
  auto all = plain.requests();
  EXPECT_EQ(all.back().method, "HEAD");
  EXPECT_NE(all.back().header("Authorization").find("oauth_signature="), std::string::npos);
}

}  // namespace
