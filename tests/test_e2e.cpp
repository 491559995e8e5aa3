// SPDX-License-Identifier: MIT
// End to end: the library signs and sends, an independent OAuth 1.0
// provider (oauthlib on loopback) verifies. All three signature methods,
// GET and POST, the signature in the query, the body and the Authorization
// header, parameters with UTF-8 and reserved characters; and the requests
// the provider must refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/provider_suite.h"
#include "kelvorin.h"
#include "support/children.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern char **environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings of v, so v must stay alive and unchanged while it is used.
// That is why v comes in as a non-const reference and the callers hold it in a local. The final
// nullptr ends the list, as posix_spawn() requires for both arguments and environment.
std::vector<char *> c_strings(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (std::string &s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Environment of the children: what the caller gives, and from this
// process only what running needs.
std::vector<std::string> child_env(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (const char *name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    const char *value = std::getenv(name);
    // An unset variable is left out, not passed as empty. A set one goes over as one NAME=value
    // string.
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  // Nothing is merged: a name in extra that was also copied above ends up in the list twice.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content has to check for that.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv_in[0] with input on its stdin, collects stdout and stderr until both are closed, then
// reaps the child. The status is the exit code, or -1 if the child died by a signal or ran out of
// time. The program needs its path spelled out: posix_spawn() does not search PATH. If the start
// fails, err holds the reason and the status is left as constructed.
RunResult run_program(const std::vector<std::string> &argv_in,
                      const std::vector<std::string> &env_in, const std::string &input,
                      int timeout_s) {
  RunResult r;
  // Local copies, because c_strings() needs writable strings that live until the spawn is done.
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = child_env(env_in);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child. If it inherited the write end of its own
  // stdin, it would never see end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0, 1 and 2 made by dup2 do not carry the close-on-exec flag, so these three ends
  // survive into the program.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);
  children::SpawnSignals signals;
  // posix_spawn() returns the error number itself and need not set errno, hence strerror(rc)
  // below.
  int rc = posix_spawn(&pid, cargv[0], &actions, signals.get(), cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here. While this process held a write end of the output pipes,
  // the reads below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // A child may exit without reading all its input. With SIGPIPE ignored, the write below then
  // fails with -1 instead of ending the test process. The setting stays in force after this
  // function returns.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With nothing to send, stdin is closed at once so that a child reading it gets end of file.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // One deadline covers both the transfer and the wait for the exit, so timeout_s bounds the two
  // together, not each.
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  bool killed = false;
  // A descriptor becomes -1 once it is finished, and the loop ends when all three are. Both
  // outputs are polled together: reading one to its end first would stall a child that has filled
  // the other pipe.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    // Recomputed on each pass, so a child that keeps trickling output cannot extend its time. The
    // cast cuts off fractions: 0.4 ms left counts as 0 and ends the run.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Only open descriptors are entered, so an index has no fixed meaning; the code below tells
    // the entries apart by their fd.
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // A timeout or an interrupted call leaves each revents at 0. The pass below then does nothing,
    // and the loop comes back to the deadline check.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN or POLLOUT. A hang-up or an error is noticed through the
      // result of the read or write that follows.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        // A write may take only part of the input; written remembers where the next one resumes.
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write means that the child has stopped reading. That only ends the input and is
        // not reported as an error, since the child's output and status still count.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // The target is picked by comparing with out_fd, so this has to happen before out_fd is
      // reset below.
      std::string &sink = fds[i].fd == out_fd ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else {
        // End of file and a read error are treated alike: this output is finished.
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // After a normal end all three are already -1. This is for leaving the loop early, by the
  // deadline or by a failed poll.
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  if (!killed) {
    // Both its outputs are closed; what is left of it ends by the same
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // If the deadline has just passed, the child still gets 1 ms to be reaped. A false result is
    // handled as a timeout.
    killed = !children::wait_child(pid, &r.status, left.count() > 0 ? left.count() : 1);
    if (!killed) {
      // r.status holds the raw wait status at this point and is replaced by the exit code. A child
      // that calls exit(3) gives 768 on Linux, which becomes 3; death by a signal becomes -1.
      int wstatus = r.status;
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
  } else {
    // SIGKILL was already sent in the loop. The child must still be reaped or it would stay a
    // zombie, and the wait is repeated when a signal interrupts it.
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // The note is appended, so whatever the child wrote before the deadline stays available in out
  // and err.
  if (killed) {
    r.status = -1;
    r.err += "\n[run_program: " + argv[0] + " still running after " + std::to_string(timeout_s) +
             " s: killed with SIGKILL]\n";
  }
  return r;
}

// Makes a temporary directory, has openssl create a throwaway key and certificate in it, starts
// the provider and reads the port from its first line of output. On failure it returns false with
// the reason in *error. The port given is only passed on; the one the tests use is the one
// reported back.
bool start_provider(Provider *p, std::string *error, int port) {
  // A TMPDIR that is set but empty counts as unset; otherwise the directory would be made in the
  // root.
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvorin-e2e.XXXXXX";
  // mkdtemp() replaces the six X in place, so pattern holds the real name afterwards, and creates
  // the directory for this user only.
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  // Recorded before anything else can fail, so that stop_provider() can remove the directory from
  // then on.
  p->dir = pattern;
  p->key_path = p->dir + "/key.pem";
  std::string cert = p->dir + "/cert.pem";
  // With -nodes the key is written without a passphrase, so the text of the file can serve
  // directly as the RSA signing secret. The certificate is valid for one day, enough for a test
  // run.
  RunResult gen =
      run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                   "1", "-subj", "/CN=kelvorin-e2e", "-keyout", p->key_path, "-out", cert},
                  {});
  if (gen.status != 0) {
    *error = "openssl failed: " + gen.err;
    return false;
  }
  // The private key is for the signing side and is what secret_for() hands out; the provider gets
  // the certificate on its command line.
  p->key_pem = read_file(p->key_path);

  std::vector<std::string> argv = {"/usr/bin/python3",
                                   KELVORIN_SOURCE_DIR "/tests/support/oauth_provider.py",
                                   "--rsa-cert",
                                   cert,
                                   "--exit-on-stdin-eof",
                                   "--lifetime",
                                   "600",
                                   "--remove-on-exit",
                                   p->dir,
                                   "--port",
                                   std::to_string(port)};
  std::vector<std::string> env = child_env({});
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // Only stdin and stdout are redirected. The provider inherits stderr, so its messages appear
  // among the test output.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char *> cargv = c_strings(argv), cenv = c_strings(env);
  children::SpawnSignals signals;
  int rc = posix_spawn(&p->pid, cargv[0], &actions, signals.get(), cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  // Kept open for as long as the provider should run. The kernel closes it when this process ends,
  // even by a crash, and the provider then sees end of file on its stdin.
  p->stdin_fd = in_pipe[1];
  if (rc != 0) {
    close(out_pipe[0]);
    // After a failed posix_spawn() the content of pid is unspecified; -1 keeps stop_provider()
    // from signalling some other process.
    p->pid = -1;
    *error = std::string("cannot start the provider: ") + std::strerror(rc);
    return false;
  }
  // The provider prints its port once it listens.
  const std::string line = children::read_first_line(out_pipe[0], 30000);
  // Only the first line is read. Whatever the provider writes to stdout later has no reader, so
  // its logging must go elsewhere.
  close(out_pipe[0]);
  // atoi() gives 0 for an empty or non-numeric line, so a provider that exits early, stays silent
  // or prints a message ends up in the same error branch.
  p->port = std::atoi(line.c_str());
  if (p->port <= 0) {
    *error = "the provider did not report its port (is python3-oauthlib installed?)";
    stop_provider(p);
    return false;
  }
  p->base = "http://127.0.0.1:" + std::to_string(p->port);
  return true;
}

// Can be called again, or after a start that got only part of the way: each step checks its field
// and resets it. The directory goes last, once the process that uses it has been dealt with.
void stop_provider(Provider *p) {
  if (p->stdin_fd >= 0) close(p->stdin_fd);
  p->stdin_fd = -1;
  // The check for a positive value matters: kill() with 0 or -1 would signal this process group,
  // or every process it may signal.
  if (p->pid > 0) {
    kill(p->pid, SIGTERM);
    int status;
    // SIGKILL after five seconds.
    (void)children::wait_child(p->pid, &status, 5000, "provider");
    p->pid = -1;
  }
  if (!p->dir.empty()) {
    // With an error_code, remove_all() reports failure without throwing. The result is ignored,
    // and a directory that is already gone is no error.
    std::error_code ec;
    std::filesystem::remove_all(p->dir, ec);
    p->dir.clear();
  }
}

// A text search, not a JSON parser: it finds the first "key": " with exactly one space and returns
// what follows up to the next quote. From {"verdict": "verified"} the key verdict gives verified.
// Escapes are not decoded. Numbers and arrays count as absent, so the tests look for status and
// tag with find(). "<absent>" keeps a missing field apart from an empty one.
std::string json_field(const std::string &answer, const std::string &key) {
  std::string needle = "\"" + key + "\": \"";
  size_t at = answer.find(needle);
  if (at == std::string::npos) return "<absent>";
  at += needle.size();
  size_t end = answer.find('"', at);
  return end == std::string::npos ? "" : answer.substr(at, end - at);
}

}  // namespace e2e

namespace {

using e2e::CONSUMER_KEY;
using e2e::CONSUMER_SECRET;
using e2e::take;
using e2e::TOKEN;
using e2e::TOKEN_SECRET;

// Adds the choice of signing secret to the provider that the base supplies.
class EndToEnd : public e2e::ProviderSuite<EndToEnd> {
 protected:
  // RSA signs with the private key, the other methods with the shared consumer secret. The key
  // pointer refers to provider.key_pem and is valid only while that string is unchanged.
  const char *secret_for(int method) const {
    const bool rsa =
        method == METHOD_RSA_SHA1 || method == METHOD_RSA_SHA256 || method == METHOD_RSA_SHA512;
    return rsa ? provider.key_pem.c_str() : CONSUMER_SECRET;
  }
};

// The values index placements[] in the Verified test, so both must keep the same order.
enum Placement { QUERY, BODY, HEADER };

// sign_and_send() only asks whether placement is HEADER; otherwise post alone decides between
// query and body. A row must therefore pair QUERY with a GET and BODY with a POST, or the
// placement check fails.
struct SignCase {
  const char *name;
  int method;
  bool post;
  Placement placement;
};

// Parameters with UTF-8, reserved characters, a '+', an '=' inside a value,
// an empty value and a repeated name; each with its decoded value as the
// provider must see it. RFC 5849, 3.4.1.3.2: names and values are encoded
// as UTF-8 bytes before sorting.
const char QUERY_TEXT[] =
    "title=Caf%C3%A9%20cr%C3%A8me%20br%C3%BBl%C3%A9e"
    "&reserved=%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D"
    "&unreserved=AZaz09-._~"
    "&eq=a%3Db%3Dc"
    "&empty="
    "&tag=b&tag=a"
    "&%E6%97%A5%E6%9C%AC=%E6%9D%B1%E4%BA%AC";

struct Expected {
  const char *name;
  const char *value;
};
// tag is missing here because it occurs twice and the provider reports it as an array, which
// json_field() cannot read. As json_field() decodes no escapes, the answer has to carry these
// texts as plain UTF-8.
const Expected EXPECTED_PARAMS[] = {
    {"title", "Café crème brûlée"},
    {"reserved", "!*'();:@&=+$,/?#[]"},
    {"unreserved", "AZaz09-._~"},
    {"eq", "a=b=c"},
    {"empty", ""},
    {"日本", "東京"},
};

// Signs one request as the case says, sends it and returns the provider's answer. The secret is a
// parameter because it depends on the method: a PEM key for RSA, the consumer secret otherwise.
std::string sign_and_send(const e2e::Provider &p, const SignCase &c, const char *consumer_secret,
                          const std::string &path_and_query) {
  std::string url = p.base + path_and_query;
  if (c.placement != HEADER) {
    // For a GET the signed URL carries all the parameters, the oauth_ ones included, so it can be
    // sent as it is.
    if (!c.post) {
      std::string signed_url =
          take(oauth_sign_url2(url.c_str(), nullptr, c.method, nullptr, CONSUMER_KEY,
                               consumer_secret, TOKEN, TOKEN_SECRET));
      return take(oauth_http_get(signed_url.c_str(), nullptr));
    }
    // Passing &body selects the POST form: the signed parameters come back in body and the URL to
    // post to is the return value. body belongs to the caller and is released with free().
    char *body = nullptr;
    std::string base = take(oauth_sign_url2(url.c_str(), &body, c.method, nullptr, CONSUMER_KEY,
                                            consumer_secret, TOKEN, TOKEN_SECRET));
    std::string reply = take(oauth_http_post(base.c_str(), body));
    std::free(body);
    return reply;
  }
  // The Authorization header, built from the signed array as an
  // application would.
  char **params = nullptr;
  int count = c.post ? oauth_split_post_paramters(url.c_str(), &params, 0)
                     : oauth_split_url_parameters(url.c_str(), &params);
  char *post_mode = nullptr;
  // Signing adds the oauth_ parameters to the array, so count and params are passed by address and
  // must be read afresh afterwards. post_mode serves only to tell POST from GET and is not read
  // later.
  oauth_sign_array2_process(&count, &params, c.post ? &post_mode : nullptr, c.method, nullptr,
                            CONSUMER_KEY, consumer_secret, TOKEN, TOKEN_SECRET);
  // Starts at index 1 because params[0] is the URL. The realm is written by hand and never enters
  // the signed array, as RFC 5849 excludes it from the signature.
  std::string header =
      "Authorization: OAuth realm=\"e2e\", " +
      take(oauth_serialize_url_sep(count, 1, params, ", ", SER_ONLY_OAUTH | SER_QUOTE_VALUES));
  std::string reply;
  if (c.post) {
    // The remaining parameters form the body. Without SER_SKIP_OAUTH the oauth_ parameters would
    // travel both here and in the header.
    std::string body = take(oauth_serialize_url_sep(count, 1, params, "&", SER_SKIP_OAUTH));
    reply = take(oauth_http_post2(params[0], body.c_str(), header.c_str()));
  } else {
    // Starts at index 0 this time, so that the URL itself leads and the parameters follow it as
    // its query.
    std::string target = take(oauth_serialize_url_sep(count, 0, params, "&", SER_SKIP_OAUTH));
    reply = take(oauth_http_get2(target.c_str(), nullptr, header.c_str()));
  }
  // Not earlier: params[0] is still used as the URL of the POST above.
  oauth_free_array(&count, &params);
  return reply;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SignCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SignCase &c, std::ostream *os) { *os << c.name; }

// EndToEnd already brings the test base class, so only the parameter interface is added.
class Verified : public EndToEnd, public ::testing::WithParamInterface<SignCase> {};

TEST_P(Verified, ProviderAcceptsAndSeesTheParameters) {
  const SignCase &c = GetParam();
  std::string answer = sign_and_send(provider, c, secret_for(c.method),
                                     std::string("/photos/caf%C3%A9?") + QUERY_TEXT);
  // ASSERT, because after a refusal the checks that follow would only add noise.
  ASSERT_EQ(e2e::json_field(answer, "verdict"), "verified") << answer;
  EXPECT_NE(answer.find("\"status\": 200"), std::string::npos) << answer;
  EXPECT_EQ(e2e::json_field(answer, "method"), c.post ? "POST" : "GET");
  EXPECT_EQ(e2e::json_field(answer, "path"), "/photos/caf%C3%A9");
  // Indexed by the METHOD_ constant, so the order must follow their numbering, and a new method
  // needs an entry here before it gets a row in SIGN_CASES.
  const char *method_names[] = {"HMAC-SHA1",  "RSA-SHA1",    "PLAINTEXT", "HMAC-SHA256",
                                "RSA-SHA256", "HMAC-SHA512", "RSA-SHA512"};
  EXPECT_EQ(e2e::json_field(answer, "signature_method"), method_names[c.method]);
  const char *placements[] = {"query", "body", "header"};
  EXPECT_EQ(e2e::json_field(answer, "placement"), placements[c.placement]);
  EXPECT_EQ(e2e::json_field(answer, "consumer_key"), CONSUMER_KEY);
  EXPECT_EQ(e2e::json_field(answer, "token"), TOKEN);
  // A realm exists only in the Authorization header; the query and the body have no place for it.
  if (c.placement == HEADER) {
    EXPECT_EQ(e2e::json_field(answer, "realm"), "e2e");
  }
  for (const Expected &e : EXPECTED_PARAMS) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e2e::json_field(answer, e.name), e.value) << answer;
  }
  // Sorted by value before signing, and sent in that order.
  EXPECT_NE(answer.find("\"tag\": [\"a\", \"b\"]"), std::string::npos) << answer;
}

// Seven methods, each as GET with query, POST with body, and GET and POST with header: 28 cases.
const SignCase SIGN_CASES[] = {
    {"HmacGetQuery", METHOD_HMAC_SHA1, false, QUERY},
    {"HmacPostBody", METHOD_HMAC_SHA1, true, BODY},
    {"HmacGetHeader", METHOD_HMAC_SHA1, false, HEADER},
    {"HmacPostHeader", METHOD_HMAC_SHA1, true, HEADER},
    {"RsaGetQuery", METHOD_RSA_SHA1, false, QUERY},
    {"RsaPostBody", METHOD_RSA_SHA1, true, BODY},
    {"RsaGetHeader", METHOD_RSA_SHA1, false, HEADER},
    {"RsaPostHeader", METHOD_RSA_SHA1, true, HEADER},
    {"PlaintextGetQuery", METHOD_PLAINTEXT, false, QUERY},
    {"PlaintextPostBody", METHOD_PLAINTEXT, true, BODY},
    {"PlaintextGetHeader", METHOD_PLAINTEXT, false, HEADER},
    {"PlaintextPostHeader", METHOD_PLAINTEXT, true, HEADER},
    {"HmacSha256GetQuery", METHOD_HMAC_SHA256, false, QUERY},
    {"HmacSha256PostBody", METHOD_HMAC_SHA256, true, BODY},
    {"HmacSha256GetHeader", METHOD_HMAC_SHA256, false, HEADER},
    {"HmacSha256PostHeader", METHOD_HMAC_SHA256, true, HEADER},
    {"RsaSha256GetQuery", METHOD_RSA_SHA256, false, QUERY},
    {"RsaSha256PostBody", METHOD_RSA_SHA256, true, BODY},
    {"RsaSha256GetHeader", METHOD_RSA_SHA256, false, HEADER},
    {"RsaSha256PostHeader", METHOD_RSA_SHA256, true, HEADER},
    {"HmacSha512GetQuery", METHOD_HMAC_SHA512, false, QUERY},
    {"HmacSha512PostBody", METHOD_HMAC_SHA512, true, BODY},
    {"HmacSha512GetHeader", METHOD_HMAC_SHA512, false, HEADER},
    {"HmacSha512PostHeader", METHOD_HMAC_SHA512, true, HEADER},
    {"RsaSha512GetQuery", METHOD_RSA_SHA512, false, QUERY},
    {"RsaSha512PostBody", METHOD_RSA_SHA512, true, BODY},
    {"RsaSha512GetHeader", METHOD_RSA_SHA512, false, HEADER},
    {"RsaSha512PostHeader", METHOD_RSA_SHA512, true, HEADER},
};

INSTANTIATE_TEST_SUITE_P(AllMethods, Verified, ::testing::ValuesIn(SIGN_CASES),
                         [](const ::testing::TestParamInfo<SignCase> &param_info) {
                           // The name becomes part of the test name, as in
                           // AllMethods/Verified.ProviderAcceptsAndSeesTheParameters/HmacGetQuery.
                           // GoogleTest requires such names to be unique and made of letters,
                           // digits and underscores only.
                           return std::string(param_info.param.name);
                         });

// '+' is a space in a query and in a form body alike (RFC 5849, 3.4.1.3.1),
// as the provider reads both; "%2B" is the plus.
TEST_F(EndToEnd, PlusIsASpaceInAQueryAndInABody) {
  struct PlusCase {
    bool post;
    const char *value;
  };
  const PlusCase cases[] = {{false, "a b"}, {true, "a b"}};
  for (const PlusCase &pc : cases) {
    SCOPED_TRACE(pc.post ? "POST" : "GET");
    SignCase c = {"plus", METHOD_HMAC_SHA1, pc.post, pc.post ? BODY : QUERY};
    // To match the provider, the signature has to cover the value as a%20b. If the '+' were signed
    // as a literal plus, a%2Bb, the verdict would be a refusal.
    std::string answer = sign_and_send(provider, c, CONSUMER_SECRET, "/plus?q=a+b");
    ASSERT_EQ(e2e::json_field(answer, "verdict"), "verified") << answer;
    EXPECT_EQ(e2e::json_field(answer, "q"), pc.value);
  }
}

// The request goes out as the caller spelled its URL, and is signed over
// the base string URI the provider rebuilds from what it received: an
// upper-case scheme and host and a fragment must not cost the signature.
// (Userinfo is left to the oauthlib tests: libcurl sends it as a Basic
// Authorization header, which the provider cannot read as OAuth.)
TEST_F(EndToEnd, UrlSpellingsTheProviderAccepts) {
  const std::string rest = provider.base.substr(provider.base.find("://") + 3);
  const std::string host_port = rest.substr(0, rest.find('/'));
  const std::string port = host_port.substr(host_port.rfind(':') + 1);
  // The two localhost spellings rely on that name resolving to the address on which the provider
  // listens.
  const std::string spellings[] = {
      "HTTP://" + host_port,
      "http://LOCALHOST:" + port,
      "HtTp://LocalHost:" + port,
  };
  for (const std::string &base : spellings) {
    for (int method : {static_cast<int>(METHOD_HMAC_SHA1), static_cast<int>(METHOD_HMAC_SHA256)}) {
      SCOPED_TRACE(base + " method " + std::to_string(method));
      const std::string url = base + "/photos?size=original#top";
      const std::string signed_url =
          take(oauth_sign_url2(url.c_str(), nullptr, method, nullptr, CONSUMER_KEY, CONSUMER_SECRET,
                               TOKEN, TOKEN_SECRET));
      // rfind() at position 0 is a starts-with test. It fails if signing rewrites the scheme or
      // the host to lower case.
      EXPECT_EQ(signed_url.rfind(base + "/photos?", 0), 0u) << signed_url;
      const std::string answer = take(oauth_http_get(signed_url.c_str(), nullptr));
      ASSERT_EQ(e2e::json_field(answer, "verdict"), "verified") << answer;
      EXPECT_EQ(e2e::json_field(answer, "size"), "original");
    }
  }
}

// Signs but does not send, so that a test can alter the URL or send it twice.
std::string signed_get(const e2e::Provider &p, const std::string &path_and_query,
                       const char *consumer_key = CONSUMER_KEY,
                       const char *consumer_secret = CONSUMER_SECRET) {
  std::string url = p.base + path_and_query;
  return take(oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, consumer_key,
                              consumer_secret, TOKEN, TOKEN_SECRET));
}

std::string send(const std::string &url) { return take(oauth_http_get(url.c_str(), nullptr)); }

// Without a match the string comes back unchanged; the forgery test catches that by comparing the
// result with the original.
std::string replace_once(std::string s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Each forged request is sent before its genuine original, so that the
// provider refuses it for what was changed, not for its nonce.
TEST_F(EndToEnd, ProviderRefusesForgedRequests) {
  struct Forgery {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*forge)(const std::string &signed_url);
    const char *reason;
  };
  // The '&' in "amount=10&" anchors the end of the value, so 10 becomes 1000 only where another
  // parameter follows. The signature still covers the old value.
  const Forgery forgeries[] = {
      {"changed parameter",
       [](const std::string &u) { return replace_once(u, "amount=10&", "amount=1000&"); },
       "invalid signature"},
      {"added parameter", [](const std::string &u) { return replace_once(u, "?", "?admin=1&"); },
       "invalid signature"},
      {"tampered signature",
       [](const std::string &u) {
         std::string s = u;
         // 16 is the length of "oauth_signature=". The '=' in the search text keeps it from
         // matching oauth_signature_method.
         size_t at = s.find("oauth_signature=") + 16;
         // An 'A' becomes 'B' and anything else becomes 'A', so the character changes whatever the
         // signature was.
         s[at] = s[at] == 'A' ? 'B' : 'A';
         return s;
       },
       "invalid signature"},
      {"changed path",
       [](const std::string &u) { return replace_once(u, "/transfer", "/transfers"); },
       "invalid signature"},
  };
  for (const Forgery &f : forgeries) {
    SCOPED_TRACE(f.name);
    std::string genuine = signed_get(provider, "/transfer?amount=10&to=alice");
    std::string forged = f.forge(genuine);
    // Guards against a forgery that matched nothing, which would send the genuine request under
    // another name.
    ASSERT_NE(forged, genuine);
    std::string answer = send(forged);
    EXPECT_NE(answer.find("\"status\": 401"), std::string::npos) << answer;
    EXPECT_EQ(e2e::json_field(answer, "verdict"), "rejected") << answer;
    EXPECT_EQ(e2e::json_field(answer, "reason"), f.reason) << answer;
    // Both requests carry the same nonce, so this also shows that a refused request does not use
    // it up.
    EXPECT_EQ(e2e::json_field(send(genuine), "verdict"), "verified");
  }
}

TEST_F(EndToEnd, ProviderRefusesAReplayedNonce) {
  std::string url = signed_get(provider, "/transfer?amount=10");
  EXPECT_EQ(e2e::json_field(send(url), "verdict"), "verified");
  // The same URL byte for byte: the signature is still correct, and the repeated nonce is the only
  // ground for refusal.
  std::string again = send(url);
  EXPECT_NE(again.find("\"status\": 401"), std::string::npos) << again;
  EXPECT_EQ(e2e::json_field(again, "verdict"), "rejected") << again;
  EXPECT_EQ(e2e::json_field(again, "reason"), "nonce already used");
  // A fresh signature of the same request gets a fresh nonce.
  EXPECT_EQ(e2e::json_field(send(signed_get(provider, "/transfer?amount=10")), "verdict"),
            "verified");
}

TEST_F(EndToEnd, ProviderRefusesWrongCredentialsAndStaleTimestamps) {
  // The timestamp is given in the URL and has to be signed as it stands. If signing put the
  // current time in its place, the request would be accepted and the test would fail.
  std::string stale = "/t?oauth_timestamp=" + std::to_string(std::time(nullptr) - 3600);
  struct Refusal {
    const char *name;
    std::string url;
    const char *reason;
  };
  const Refusal refusals[] = {
      {"wrong consumer secret", signed_get(provider, "/t?a=1", CONSUMER_KEY, "not-the-secret"),
       "invalid signature"},
      {"unknown consumer key", signed_get(provider, "/t?a=1", "someoneElseEntirely01", CONSUMER_SECRET),
       "unknown consumer key"},
      {"timestamp an hour old", signed_get(provider, stale), "Timestamp given is invalid"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    std::string answer = send(r.url);
    EXPECT_NE(answer.find("\"status\": 401"), std::string::npos) << answer;
    EXPECT_EQ(e2e::json_field(answer, "verdict"), "rejected") << answer;
    // Only the beginning is compared, so the provider may add details after the expected text.
    EXPECT_EQ(e2e::json_field(answer, "reason").rfind(r.reason, 0), 0u) << answer;
  }
}

// The three legs through the C interface: a request token for an
// out-of-band callback, the authorize step (the provider approves at once),
// the access token for the verifier, and a request with that token. The
// token replies are read with oauth_param_value().
TEST_F(EndToEnd, TokenFlowThroughTheCInterface) {
  const std::string request_url = provider.base + "/oauth/request_token";
  // The callback is put on the URL only for signing. The request goes to request_url without a
  // query, so the callback reaches the provider in the header. There is no token yet, hence the
  // two null pointers at the end.
  char *header =
      oauth_sign_header("POST", (request_url + "?oauth_callback=oob").c_str(), nullptr, nullptr, 0,
                        METHOD_HMAC_SHA1, nullptr, CONSUMER_KEY, CONSUMER_SECRET, nullptr, nullptr);
  ASSERT_NE(header, nullptr);
  std::string reply = take(
      oauth_http_post2(request_url.c_str(), "", ("Authorization: " + std::string(header)).c_str()));
  std::free(header);
  EXPECT_EQ(take(oauth_param_value(reply.c_str(), "oauth_callback_confirmed")), "true") << reply;
  const std::string request_token = take(oauth_param_value(reply.c_str(), "oauth_token"));
  const std::string request_secret = take(oauth_param_value(reply.c_str(), "oauth_token_secret"));
  ASSERT_FALSE(request_token.empty()) << reply;
  ASSERT_FALSE(request_secret.empty()) << reply;

  // The token is about to become a query value, so reserved characters in it must be escaped.
  char *escaped = oauth_url_escape(request_token.c_str());
  std::string approval = take(
      oauth_http_get((provider.base + "/oauth/authorize?oauth_token=" + escaped).c_str(), nullptr));
  std::free(escaped);
  EXPECT_EQ(take(oauth_param_value(approval.c_str(), "oauth_token")), request_token) << approval;
  const std::string verifier = take(oauth_param_value(approval.c_str(), "oauth_verifier"));
  ASSERT_FALSE(verifier.empty()) << approval;

  const std::string access_url = provider.base + "/oauth/access_token";
  // Signed with the request token and its secret. Like the callback before, the verifier is added
  // to the signed URL and travels in the header.
  header = oauth_sign_header("POST", (access_url + "?oauth_verifier=" + verifier).c_str(), nullptr,
                             nullptr, 0, METHOD_HMAC_SHA1, nullptr, CONSUMER_KEY, CONSUMER_SECRET,
                             request_token.c_str(), request_secret.c_str());
  ASSERT_NE(header, nullptr);
  reply = take(
      oauth_http_post2(access_url.c_str(), "", ("Authorization: " + std::string(header)).c_str()));
  std::free(header);
  const std::string token = take(oauth_param_value(reply.c_str(), "oauth_token"));
  const std::string token_secret = take(oauth_param_value(reply.c_str(), "oauth_token_secret"));
  ASSERT_FALSE(token.empty()) << reply;
  EXPECT_NE(token, request_token);

  // The request token is spent.
  header = oauth_sign_header("POST", (access_url + "?oauth_verifier=" + verifier).c_str(), nullptr,
                             nullptr, 0, METHOD_HMAC_SHA1, nullptr, CONSUMER_KEY, CONSUMER_SECRET,
                             request_token.c_str(), request_secret.c_str());
  // This header was signed anew and does not repeat the earlier one, so the refusal comes from the
  // spent token and not from a replay.
  reply = take(
      oauth_http_post2(access_url.c_str(), "", ("Authorization: " + std::string(header)).c_str()));
  std::free(header);
  // Compared with nullptr directly, as the point is that the field is absent, not that it is
  // empty.
  EXPECT_EQ(oauth_param_value(reply.c_str(), "oauth_token_secret"), nullptr) << reply;

  const std::string photos = provider.base + "/photos?size=small";
  // From here on the access token and its secret sign; the realm passed in is expected back in the
  // answer.
  header = oauth_sign_header("GET", photos.c_str(), nullptr, nullptr, 0, METHOD_HMAC_SHA1, "Photos",
                             CONSUMER_KEY, CONSUMER_SECRET, token.c_str(), token_secret.c_str());
  std::string answer = take(
      oauth_http_get2(photos.c_str(), nullptr, ("Authorization: " + std::string(header)).c_str()));
  std::free(header);
  EXPECT_EQ(e2e::json_field(answer, "verdict"), "verified") << answer;
  EXPECT_EQ(e2e::json_field(answer, "token"), token);
  EXPECT_EQ(e2e::json_field(answer, "placement"), "header");
  EXPECT_EQ(e2e::json_field(answer, "realm"), "Photos");
}

// With a callback URL the provider redirects there after the approval; the
// verifier is read from the redirect's Location with oauth_param_value().
TEST_F(EndToEnd, TokenFlowWithACallbackUrl) {
  const std::string request_url = provider.base + "/oauth/request_token";
  // The callback has its own '?' and '='. Escaped, it stays a single parameter value:
  // https%3A%2F%2Fclient.example%2Fdone%3Fsession%3D7.
  char *escaped = oauth_url_escape("https://client.example/done?session=7");
  char *header = oauth_sign_header("POST", (request_url + "?oauth_callback=" + escaped).c_str(),
                                   nullptr, nullptr, 0, METHOD_HMAC_SHA1, nullptr, CONSUMER_KEY,
                                   CONSUMER_SECRET, nullptr, nullptr);
  std::free(escaped);
  ASSERT_NE(header, nullptr);
  const std::string auth = std::string("Authorization: ") + header;
  std::free(header);
  // The list of header lines ends with nullptr. It points into auth, which must outlive the
  // request.
  const char *lines[] = {auth.c_str(), nullptr};
  OAuthResponse reply;
  // Zeroed first so that no field is indeterminate when the failure message or the code below
  // reads it.
  std::memset(&reply, 0, sizeof reply);
  ASSERT_EQ(oauth_http_request("POST", request_url.c_str(), lines, "", 0, &reply), 0)
      << reply.error;
  const std::string token = take(oauth_param_value(reply.body, "oauth_token"));
  EXPECT_EQ(take(oauth_param_value(reply.body, "oauth_callback_confirmed")), "true");
  // Only after the fields have been copied into strings; the same structure takes the next
  // response.
  oauth_response_free(&reply);
  ASSERT_FALSE(token.empty());

  escaped = oauth_url_escape(token.c_str());
  const std::string authorize = provider.base + "/oauth/authorize?oauth_token=" + escaped;
  std::free(escaped);
  ASSERT_EQ(oauth_http_request("GET", authorize.c_str(), nullptr, nullptr, 0, &reply), 0)
      << reply.error;
  // The call returns 0 for a redirect too, so the status has to be checked by itself. A client
  // that followed the redirect would leave the provider and never show this 302.
  EXPECT_EQ(reply.status, 302);
  // The Location line of the redirect, without its line break.
  std::string headers = reply.headers != nullptr ? reply.headers : "";
  oauth_response_free(&reply);
  size_t at = headers.find("Location: ");
  ASSERT_NE(at, std::string::npos) << headers;
  // 10 is the length of "Location: ". With the match at 50 and the '\r' at 120, the value is the
  // 60 characters from 60 on.
  std::string location = headers.substr(at + 10, headers.find('\r', at) - at - 10);
  // The callback already has a query, so the provider must go on with '&'; a second '?' would
  // spoil the value of session.
  EXPECT_EQ(location.rfind("https://client.example/done?session=7&", 0), 0u) << location;
  EXPECT_EQ(take(oauth_param_value(location.c_str(), "oauth_token")), token);
  EXPECT_EQ(take(oauth_param_value(location.c_str(), "session")), "7");
  EXPECT_NE(take(oauth_param_value(location.c_str(), "oauth_verifier")), "");
}

// oauth_sign_header() with oauth_http_request(): a JSON body signed with its
// body hash, a form body signed with its fields, each method; the provider
// verifies the signature and checks the hash against the body it got.
TEST_F(EndToEnd, SignHeaderWithEachBodyAndMethod) {
  struct Case {
    const char *name;
    const char *http_method;
    const char *path;
    const char *content_type;
    const char *body;
    int method;
    // Whether the header must carry a hash of the body. In the table that holds for the JSON
    // bodies signed with HMAC or RSA, but not for a form, whose fields are signed themselves, for
    // PLAINTEXT, or for a request without a body.
    bool body_hash;
  };
  const Case cases[] = {
      {"GET with query", "GET", "/photos?size=large&q=caf%C3%A9+au+lait", nullptr, nullptr,
       METHOD_HMAC_SHA1, false},
      {"form POST", "POST", "/notes?src=api", "application/x-www-form-urlencoded",
       "title=Gr%C3%BC%C3%9Fe+aus+K%C3%B6ln&n=1", METHOD_HMAC_SHA1, false},
      {"JSON POST", "POST", "/notes", "application/json", "{\"title\": \"caf\u00e9 + more\"}",
       METHOD_HMAC_SHA1, true},
      {"JSON PUT, RSA-SHA1", "PUT", "/items/7?rev=2", "application/json", "{\"a\": [1, 2]}",
       METHOD_RSA_SHA1, true},
      {"JSON PATCH, PLAINTEXT", "PATCH", "/items/7", "application/json", "{\"a\": null}",
       METHOD_PLAINTEXT, false},
      {"DELETE", "DELETE", "/items/7", nullptr, nullptr, METHOD_HMAC_SHA1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = provider.base + c.path;
    // Counts bytes, not characters: the JSON POST body has 24 characters but 25 bytes, because é
    // takes two in UTF-8. The same length must go to signing and to sending, or the hash would not
    // match.
    const size_t body_len = c.body != nullptr ? std::strlen(c.body) : 0;
    // The token secret plays no part in an RSA signature, so it is left out for RSA-SHA1. That is
    // the only RSA method in the table; another one would need the condition extended to be
    // treated the same way.
    char *header = oauth_sign_header(c.http_method, url.c_str(), c.content_type, c.body, body_len,
                                     c.method, "Items", CONSUMER_KEY, secret_for(c.method), TOKEN,
                                     c.method == METHOD_RSA_SHA1 ? nullptr : TOKEN_SECRET);
    ASSERT_NE(header, nullptr);
    const std::string auth = std::string("Authorization: ") + header;
    std::free(header);
    // Built even when there is no content type, so that the pointer stored in lines stays valid
    // during the request. In that case the nullptr in second place ends the list early.
    const std::string type = std::string("Content-Type: ") + (c.content_type ? c.content_type : "");
    const char *lines[] = {auth.c_str(), c.content_type ? type.c_str() : nullptr, nullptr};
    OAuthResponse response;
    std::memset(&response, 0, sizeof response);
    ASSERT_EQ(oauth_http_request(c.http_method, url.c_str(), lines, c.body, body_len, &response), 0)
        << response.error;
    // Copied before the response is released, since the checks below still read it.
    const std::string answer = response.body;
    oauth_response_free(&response);
    EXPECT_EQ(e2e::json_field(answer, "verdict"), "verified") << answer;
    EXPECT_EQ(e2e::json_field(answer, "method"), c.http_method);
    EXPECT_EQ(e2e::json_field(answer, "placement"), "header");
    EXPECT_EQ(e2e::json_field(answer, "realm"), "Items");
    // Compares presence with expectation, so the rows with false also prove that no hash was sent
    // where none belongs.
    EXPECT_EQ(e2e::json_field(answer, "body_hash") != "<absent>", c.body_hash) << answer;
  }
}

}  // namespace
