// SPDX-License-Identifier: MIT
// The kelvorin command against the local OAuth 1.0 provider: every
// subcommand, the exit statuses, the one-line error messages, and that no
// secret shows in any output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <functional>

#include "e2e/provider.h"
#include "kelvorin.h"
#include "support/children.h"
#include "support/loopback_server.h"
#include "support/ports.h"

namespace {

#ifdef KELVORIN_TOOL
const char *const TOOL = KELVORIN_TOOL;
#else
const char *const TOOL = nullptr;
#endif

using e2e::CONSUMER_KEY;
using e2e::CONSUMER_SECRET;
using e2e::take;
using e2e::TOKEN;
using e2e::TOKEN_SECRET;

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sets NAME=value in env, replacing an earlier value (getenv takes the first).
std::vector<std::string> with_env(std::vector<std::string> env, const std::string &entry) {
  std::string name = entry.substr(0, entry.find('=') + 1);
  for (std::string &e : env)
    if (e.rfind(name, 0) == 0) {
      e = entry;
      return env;
    }
  env.push_back(entry);
  return env;
}

// A loopback port that was free a moment ago: nothing listens there.
// Port 1 (privileged, nothing of ours there) when the system gave none.
int closed_port() {
  const int port = ports::free_loopback_port();
  return port > 0 ? port : 1;
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A secret file as a careful user keeps it: readable by its owner only.
void write_secret_file(const std::string &path, const std::string &content) {
  write_file(path, content);
  chmod(path.c_str(), 0600);
}

class Tool : public ::testing::Test {
 protected:
  static e2e::Provider provider;
  static std::string start_error;

  static void SetUpTestSuite() {
    setenv("CURLOPT_TIMEOUT", "20", 1);
    setenv("CURLOPT_CONNECTTIMEOUT", "5", 1);
    if (TOOL != nullptr && !e2e::start_provider(&provider, &start_error))
      e2e::stop_provider(&provider);
  }
  static void TearDownTestSuite() { e2e::stop_provider(&provider); }
  void SetUp() override {
    if (TOOL == nullptr) GTEST_SKIP() << "the kelvorin command is not built";
    ASSERT_TRUE(start_error.empty()) << start_error;
  }

  // The provider's credentials, as a shell user would set them.
  static std::vector<std::string> credentials() {
    return {std::string("KELVORIN_CONSUMER_KEY=") + CONSUMER_KEY,
            std::string("KELVORIN_CONSUMER_SECRET=") + CONSUMER_SECRET,
            std::string("KELVORIN_TOKEN=") + TOKEN,
            std::string("KELVORIN_TOKEN_SECRET=") + TOKEN_SECRET,
            "CURLOPT_TIMEOUT=20",
            "CURLOPT_CONNECTTIMEOUT=5"};
  }

  static e2e::RunResult kelvorin(std::vector<std::string> args,
                                 const std::vector<std::string> &env = credentials(),
                                 const std::string &input = "") {
    args.insert(args.begin(), TOOL);
    return e2e::run_program(args, env, input);
  }

  static std::string url(const std::string &path_and_query) {
    return provider.base + path_and_query;
  }
};

e2e::Provider Tool::provider;
std::string Tool::start_error;

void expect_verified(const std::string &answer, const char *method, const char *signature_method,
                     const char *placement) {
  EXPECT_EQ(e2e::json_field(answer, "verdict"), "verified") << answer;
  EXPECT_EQ(e2e::json_field(answer, "method"), method);
  EXPECT_EQ(e2e::json_field(answer, "signature_method"), signature_method);
  EXPECT_EQ(e2e::json_field(answer, "placement"), placement);
}

void expect_no_secret(const e2e::RunResult &r, const std::string &extra_secret = "") {
  for (const std::string &secret :
       {std::string(CONSUMER_SECRET), std::string(TOKEN_SECRET), extra_secret}) {
    if (secret.empty()) continue;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret in standard output";
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret in standard error";
  }
}

// get and post, in the query, the body or the header, with each method.
struct SendCase {
  const char *name;
  std::vector<std::string> args;  // before the URL
  bool rsa;
  const char *method;
  const char *signature_method;
  const char *placement;
};

// A name holding an encoded '=' (the name "a=b"), an '&' in the path and a
// '+' in a form body, through every command that signs, as the provider
// (oauthlib) reads them; a value that decodes to NUL is never signed.
TEST_F(Tool, NamesPathsAndPlusesAsThePeerReadsThem) {
  struct Case {
    const char *name;
    std::vector<std::string> args;  // before the URL
    const char *placement;
  };
  const Case cases[] = {
      {"get", {"get"}, "query"},
      {"get --in-header", {"get", "--in-header"}, "header"},
      {"post", {"post", "--data", "c=a+b"}, "body"},
      {"post --in-header", {"post", "--in-header", "--data", "c=a+b"}, "header"},
      {"request", {"request", "POST", "--data", "c=a+b"}, "header"},
      {"request --in-query", {"request", "POST", "--in-query", "--data", "c=a+b"}, "query"},
      {"request --in-body", {"request", "POST", "--in-body", "--data", "c=a+b"}, "body"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(url("/files/Tom&Jerry.txt?a%3Db=1"));
    e2e::RunResult r = kelvorin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::json_field(r.out, "verdict"), "verified") << r.out;
    EXPECT_EQ(e2e::json_field(r.out, "placement"), c.placement) << r.out;
    EXPECT_EQ(e2e::json_field(r.out, "path"), "/files/Tom&Jerry.txt") << r.out;
    EXPECT_EQ(e2e::json_field(r.out, "a=b"), "1") << r.out;
    if (c.args.size() > 1 && c.args.back() == "c=a+b") {
      EXPECT_EQ(e2e::json_field(r.out, "c"), "a b") << r.out;
    }
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"sign"}, {"sign", "--post"}, {"header"}, {"get"},
        {"request", "GET"}, {"request", "GET", "--in-query"}}) {
    std::vector<std::string> with_url = args;
    with_url.push_back(url("/x?a=x%00y"));
    SCOPED_TRACE(with_url[0] + " " + std::to_string(args.size()));
    e2e::RunResult r = kelvorin(with_url);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("NUL byte"), std::string::npos) << r.err;
  }
}

TEST_F(Tool, GetAndPostAreVerifiedInEveryPlacement) {
  const std::string key = "--consumer-secret-file=" + provider.key_path;
  const SendCase cases[] = {
      {"get", {"get"}, false, "GET", "HMAC-SHA1", "query"},
      {"get --in-header", {"get", "--in-header"}, false, "GET", "HMAC-SHA1", "header"},
      {"post",
       {"post", "--data", "note=Gr%C3%BC%C3%9Fe%20%26%20more"},
       false,
       "POST",
       "HMAC-SHA1",
       "body"},
      {"post --in-header",
       {"post", "--in-header", "--data", "note=Gr%C3%BC%C3%9Fe%20%26%20more"},
       false,
       "POST",
       "HMAC-SHA1",
       "header"},
      {"get RSA", {"get", "--signature-method", "RSA-SHA1", key}, true, "GET", "RSA-SHA1", "query"},
      {"post --in-header RSA",
       {"post", "--in-header", "--signature-method=rsa-sha1", key, "--data", "x=1"},
       true,
       "POST",
       "RSA-SHA1",
       "header"},
      {"get PLAINTEXT",
       {"get", "--signature-method", "PLAINTEXT"},
       false,
       "GET",
       "PLAINTEXT",
       "query"},
      {"post PLAINTEXT",
       {"post", "--signature-method", "PLAINTEXT", "--data", "x=1"},
       false,
       "POST",
       "PLAINTEXT",
       "body"},
      {"get HMAC-SHA256",
       {"get", "--signature-method", "HMAC-SHA256"},
       false,
       "GET",
       "HMAC-SHA256",
       "query"},
      {"post --in-header hmac-sha512",
       {"post", "--in-header", "--signature-method=hmac-sha512", "--data", "x=1"},
       false,
       "POST",
       "HMAC-SHA512",
       "header"},
      {"get RSA-SHA256",
       {"get", "--signature-method", "RSA-SHA256", key},
       true,
       "GET",
       "RSA-SHA256",
       "query"},
      {"post RSA-SHA512",
       {"post", "--signature-method", "RSA-SHA512", key, "--data", "x=1"},
       true,
       "POST",
       "RSA-SHA512",
       "body"},
  };
  for (const SendCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(url("/items/caf%C3%A9?q=a+b&sym=%26%3D%2B"));
    e2e::RunResult r = kelvorin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_verified(r.out, c.method, c.signature_method, c.placement);
    // '+' is a space in a GET query, in the query of a POST and in a form
    // body alike (RFC 5849, 3.4.1.3.1); "%2B" is the plus.
    EXPECT_EQ(e2e::json_field(r.out, "q"), "a b") << r.out;
    EXPECT_EQ(e2e::json_field(r.out, "sym"), "&=+") << r.out;
    if (std::string(c.method) == "POST" && c.args.back() != "x=1") {
      EXPECT_EQ(e2e::json_field(r.out, "note"), "Grüße & more") << r.out;
    }
    // PLAINTEXT puts the secrets on the wire, but never in the tool's output.
    expect_no_secret(r);
  }
}

TEST_F(Tool, PostReadsItsBodyFromAFileOrStandardInput) {
  std::string body_file = provider.dir + "/body.txt";
  write_file(body_file, "title=From%20a%20file&n=1\n");  // the line break is not part of it
  e2e::RunResult from_file = kelvorin({"post", url("/notes"), "--data-file", body_file});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  expect_verified(from_file.out, "POST", "HMAC-SHA1", "body");
  EXPECT_EQ(e2e::json_field(from_file.out, "title"), "From a file");
  EXPECT_EQ(e2e::json_field(from_file.out, "n"), "1");

  e2e::RunResult from_stdin =
      kelvorin({"post", "--data-file", "-", url("/notes")}, credentials(), "title=stdin\n");
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  expect_verified(from_stdin.out, "POST", "HMAC-SHA1", "body");
  EXPECT_EQ(e2e::json_field(from_stdin.out, "title"), "stdin");
}

// verify judges what header and sign --post produce, as a server would.
TEST_F(Tool, VerifyPrintsTheVerdictAndExitsByIt) {
  const std::string target = "http://example.com/items?q=a+b";
  e2e::RunResult header = kelvorin({"header", target});
  ASSERT_EQ(header.status, 0) << header.err;
  std::string authorization = lines(header.out)[0].substr(std::string("Authorization: ").size());
  e2e::RunResult form = kelvorin({"sign", "--post", "http://example.com/notes?title=T%C3%BCr&n=1"});
  ASSERT_EQ(form.status, 0) << form.err;
  std::string body_file = provider.dir + "/verify-body.txt";
  write_file(body_file, lines(form.out)[1]);
  std::string other_key = std::string("KELVORIN_CONSUMER_KEY=") + CONSUMER_KEY + "x";
  struct Case {
    const char *label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char *out;
  };
  const Case cases[] = {
      {"header",
       {"verify", "--authorization", authorization, target},
       credentials(),
       0,
       "verified\n"},
      {"lower-case method",
       {"verify", "--http-method", "get", "--authorization", authorization, target},
       credentials(),
       0,
       "verified\n"},
      {"form body",
       {"verify", "--http-method", "POST", "--data-file", body_file, "--content-type",
        "application/x-www-form-urlencoded", "http://example.com/notes"},
       credentials(),
       0,
       "verified\n"},
      {"changed query",
       {"verify", "--authorization", authorization, target + "c"},
       credentials(),
       1,
       "bad signature\n"},
      {"other method",
       {"verify", "--http-method", "PUT", "--authorization", authorization, target},
       credentials(),
       1,
       "bad signature\n"},
      {"another consumer",
       {"verify", "--authorization", authorization, target},
       with_env(credentials(), other_key),
       1,
       "unknown consumer\n"},
      {"method not accepted",
       {"verify", "--signature-method", "PLAINTEXT", "--authorization", authorization, target},
       credentials(),
       1,
       "unsupported signature method\n"},
      {"no header", {"verify", target}, credentials(), 1, "missing parameter\n"},
      {"body not a form",
       {"verify", "--http-method", "POST", "--data-file", body_file, "http://example.com/notes"},
       credentials(),
       1,
       "missing parameter\n"},
      {"no URL", {"verify", "--authorization", authorization}, credentials(), 2, ""},
      {"relative URL",
       {"verify", "--authorization", authorization, "/items"},
       credentials(),
       2,
       ""},
      {"missing body file",
       {"verify", "--data-file", provider.dir + "/none", target},
       credentials(),
       2,
       ""},
      {"not for verify", {"verify", "--post", target}, credentials(), 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    e2e::RunResult r = kelvorin(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
    expect_no_secret(r);
  }
}

// verify --raw reads a captured request as the server saw it; --now and
// --max-skew move the clock and the window.
TEST_F(Tool, VerifyRawRequestsAsTheServerSawThem) {
  const std::string host = "api.example.com:8080";
  e2e::RunResult header = kelvorin({"header", "http://" + host + "/items?q=a+b&x=%2F"});
  ASSERT_EQ(header.status, 0) << header.err;
  const std::string auth_line = lines(header.out)[0];
  e2e::RunResult https = kelvorin({"header", "https://" + host + "/items"});
  ASSERT_EQ(https.status, 0) << https.err;
  const std::string https_auth = lines(https.out)[0];
  e2e::RunResult query = kelvorin({"sign", "http://" + host + "/q?n=1"});
  ASSERT_EQ(query.status, 0) << query.err;
  const std::string signed_target = lines(query.out)[0].substr(("http://" + host).size());
  e2e::RunResult form = kelvorin({"sign", "--post", "http://" + host + "/notes?title=T%C3%BCr"});
  ASSERT_EQ(form.status, 0) << form.err;
  const std::string form_body = lines(form.out)[1];
  const std::string get = "GET /items?q=a+b&x=%2F HTTP/1.1\r\nHost: " + host + "\r\n";
  const std::string post = "POST /notes HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%zx", form_body.size());
  const std::string now = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 3600);
  struct Case {
    const char *label;
    std::vector<std::string> args;  // after "verify"
    std::string input;
    int status;
    const char *out;
  };
  const Case cases[] = {
      {"header", {"--raw"}, get + auth_line + "\r\n\r\n", 0, "verified\n"},
      {"bare line feeds, lower-case names",
       {"--raw"},
       "GET /items?q=a+b&x=%2F HTTP/1.1\nhost: " + host + "\nauthorization:  " +
           auth_line.substr(15) + "\n\n",
       0,
       "verified\n"},
      {"absolute target, Host ignored",
       {"--raw"},
       "GET http://" + host + "/items?q=a+b&x=%2F HTTP/1.1\r\nHost: other\r\n" + auth_line +
           "\r\n\r\n",
       0,
       "verified\n"},
      {"signed in the query", {"--raw"}, "GET " + signed_target + " HTTP/1.1\r\nHost: " + host +
                                             "\r\n\r\n",
       0, "verified\n"},
      {"form body by Content-Length",
       {"--raw"},
       post + "Content-Length: " + std::to_string(form_body.size()) + "\r\n\r\n" + form_body,
       0,
       "verified\n"},
      {"form body chunked, a last line break",
       {"--raw"},
       post + "Transfer-Encoding: chunked\r\n\r\n" + hex + "\r\n" + form_body + "\r\n0\r\n\r\n\r\n",
       0,
       "verified\n"},
      {"https signed, http assumed", {"--raw"},
       "GET /items HTTP/1.1\r\nHost: " + host + "\r\n" + https_auth + "\r\n\r\n", 1,
       "bad signature\n"},
      {"https", {"--raw", "--scheme", "https"},
       "GET /items HTTP/1.1\r\nHost: " + host + "\r\n" + https_auth + "\r\n\r\n", 0,
       "verified\n"},
      {"another host", {"--raw"},
       "GET /items?q=a+b&x=%2F HTTP/1.1\r\nHost: api.example.com\r\n" + auth_line + "\r\n\r\n", 1,
       "bad signature\n"},
      {"changed body",
       {"--raw"},
       post + "Content-Length: " + std::to_string(form_body.size() + 2) + "\r\n\r\n" + form_body +
           "&a",
       1,
       "bad signature\n"},
      {"two Authorization headers", {"--raw"}, get + auth_line + "\r\n" + auth_line + "\r\n\r\n",
       1, "malformed request\n"},
      {"an hour later", {"--raw", "--now", later}, get + auth_line + "\r\n\r\n", 1,
       "stale timestamp\n"},
      {"an hour later, a window of two", {"--raw", "--now", later, "--max-skew", "7200"},
       get + auth_line + "\r\n\r\n", 0, "verified\n"},
      {"a window of one second, now", {"--raw", "--now", now, "--max-skew", "1"},
       get + auth_line + "\r\n\r\n", 0, "verified\n"},
      // Usage errors: the request cannot be read, or the options contradict it.
      {"no Host", {"--raw"}, "GET /items HTTP/1.1\r\n" + auth_line + "\r\n\r\n", 2, ""},
      {"no empty line", {"--raw"}, get + auth_line + "\r\n", 2, ""},
      {"not HTTP/1.1", {"--raw"}, "GET /items HTTP/2\r\nHost: h\r\n\r\n", 2, ""},
      {"short body", {"--raw"}, post + "Content-Length: 99\r\n\r\na=1", 2, ""},
      {"body without framing", {"--raw"}, post + "\r\na=1", 2, ""},
      {"length and chunked",
       {"--raw"},
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
       2,
       ""},
      {"folded header", {"--raw"}, get + auth_line + "\r\n x=1\r\n\r\n", 2, ""},
      {"Host with a path", {"--raw"}, "GET /items HTTP/1.1\r\nHost: h/x\r\n\r\n", 2, ""},
      {"empty input", {"--raw"}, "", 2, ""},
      {"a NUL in the method", {"--raw"}, std::string("G\0ET / HTTP/1.1\r\nHost: h\r\n\r\n", 28), 2,
       ""},
      {"a URL too", {"--raw", "http://" + host + "/items"}, get + "\r\n", 2, ""},
      {"--authorization too", {"--raw", "--authorization", "OAuth x=1"}, get + "\r\n", 2, ""},
      {"--scheme without --raw", {"--scheme", "https", "http://h/"}, "", 2, ""},
      {"--scheme ftp", {"--raw", "--scheme", "ftp"}, get + "\r\n", 2, ""},
      {"--max-skew 0", {"--raw", "--max-skew", "0"}, get + "\r\n", 2, ""},
      {"--now not a number", {"--raw", "--now", "noon"}, get + "\r\n", 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    e2e::RunResult r = kelvorin(args, credentials(), c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
    expect_no_secret(r);
  }
}

// verify accepts only the methods that fit the key it is given: with a
// certificate or public key (as its help advises for RSA) a request whose
// HMAC key is that public PEM text must not verify, whoever made it.
TEST_F(Tool, VerifyAcceptsOnlyTheMethodsThatFitTheKey) {
  const std::string certificate = provider.dir + "/verify-cert.pem";
  const std::string public_key = provider.dir + "/verify-pub.pem";
  write_secret_file(certificate, e2e::read_file(provider.dir + "/cert.pem"));
  e2e::RunResult pub = e2e::run_program(
      {"/usr/bin/openssl", "x509", "-pubkey", "-noout", "-in", provider.dir + "/cert.pem"}, {});
  ASSERT_EQ(pub.status, 0) << pub.err;
  write_secret_file(public_key, pub.out);
  // The verifier takes a secret file without its last line break, so that
  // is the text a forger would sign with.
  auto without_line_break = [](std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string target = "https://example.com/items?q=1";
  auto header = [&](int method, const std::string &secret, const char *token,
                    const char *token_secret) {
    std::string value = take(oauth_sign_header("GET", target.c_str(), nullptr, nullptr, 0, method,
                                               nullptr, CONSUMER_KEY, secret.c_str(), token,
                                               token_secret));
    EXPECT_NE(value, "<null>");
    return value;
  };
  const std::string forged_cert = header(
      METHOD_HMAC_SHA1, without_line_break(e2e::read_file(certificate)), TOKEN, TOKEN_SECRET);
  const std::string forged_pub =
      header(METHOD_HMAC_SHA256, without_line_break(pub.out), TOKEN, TOKEN_SECRET);
  const std::string genuine_rsa = header(METHOD_RSA_SHA1, provider.key_pem, TOKEN, nullptr);
  const std::string plaintext = header(METHOD_PLAINTEXT, CONSUMER_SECRET, TOKEN, TOKEN_SECRET);
  const std::string hmac = header(METHOD_HMAC_SHA1, CONSUMER_SECRET, TOKEN, TOKEN_SECRET);
  struct Case {
    const char *label;
    std::vector<std::string> args;
    const char *out;
  };
  const Case cases[] = {
      {"HMAC keyed with the certificate", {"--consumer-secret-file", certificate, "--authorization",
       forged_cert}, "unsupported signature method\n"},
      {"HMAC keyed with the public key", {"--consumer-secret-file", public_key, "--authorization",
       forged_pub}, "unsupported signature method\n"},
      {"an HMAC method named for a certificate",
       {"--signature-method", "HMAC-SHA1", "--consumer-secret-file", certificate,
        "--authorization", forged_cert},
       "unsupported signature method\n"},
      {"RSA with the certificate", {"--consumer-secret-file", certificate, "--authorization",
       genuine_rsa}, "verified\n"},
      {"RSA with the public key", {"--consumer-secret-file", public_key, "--authorization",
       genuine_rsa}, "verified\n"},
      {"RSA with a shared secret", {"--authorization", genuine_rsa},
       "unsupported signature method\n"},
      {"HMAC with a shared secret", {"--authorization", hmac}, "verified\n"},
      {"PLAINTEXT not named", {"--authorization", plaintext}, "unsupported signature method\n"},
      {"PLAINTEXT named",
       {"--signature-method", "PLAINTEXT", "--authorization", plaintext},
       "verified\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(target);
    e2e::RunResult r = kelvorin(args);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.status, std::string(c.out) == "verified\n" ? 0 : 1) << r.err;
  }
}

// What sign and header print is accepted when sent by other means.
TEST_F(Tool, SignPrintsASignedUrlOrBaseAndBody) {
  e2e::RunResult get = kelvorin({"sign", url("/photos?size=large")});
  ASSERT_EQ(get.status, 0) << get.err;
  std::vector<std::string> out = lines(get.out);
  ASSERT_EQ(out.size(), 1u) << get.out;
  EXPECT_EQ(out[0].rfind(url("/photos?"), 0), 0u) << out[0];
  EXPECT_NE(out[0].find("&oauth_signature="), std::string::npos);
  expect_verified(take(oauth_http_get(out[0].c_str(), nullptr)), "GET", "HMAC-SHA1", "query");

  e2e::RunResult post = kelvorin({"sign", "--post", url("/photos?size=large")});
  ASSERT_EQ(post.status, 0) << post.err;
  out = lines(post.out);
  ASSERT_EQ(out.size(), 2u) << post.out;
  EXPECT_EQ(out[0], url("/photos"));
  EXPECT_NE(out[1].find("size=large"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find("&oauth_signature="), std::string::npos) << out[1];
  std::string answer = take(oauth_http_post(out[0].c_str(), out[1].c_str()));
  expect_verified(answer, "POST", "HMAC-SHA1", "body");
  EXPECT_EQ(e2e::json_field(answer, "size"), "large");
}

// --http-method signs for another method; the request then goes out as that
// method through the library's upload function.
TEST_F(Tool, SignForAnotherHttpMethod) {
  e2e::RunResult r = kelvorin({"sign", "--post", "--http-method", "put", url("/items/7?name=x")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  std::string answer =
      take(oauth_send_data(out[0].c_str(), out[1].c_str(), out[1].size(),
                           "Content-Type: application/x-www-form-urlencoded", "PUT"));
  expect_verified(answer, "PUT", "HMAC-SHA1", "body");
  EXPECT_EQ(e2e::json_field(answer, "name"), "x");
  // Signed for PUT, sent as POST: the provider must refuse it.
  e2e::RunResult again = kelvorin({"sign", "--post", "--http-method", "PUT", url("/items/7")});
  out = lines(again.out);
  ASSERT_EQ(out.size(), 2u) << again.out;
  answer = take(oauth_http_post(out[0].c_str(), out[1].c_str()));
  EXPECT_EQ(e2e::json_field(answer, "reason"), "invalid signature") << answer;
}

TEST_F(Tool, HeaderPrintsTheAuthorizationLineAndTheUrl) {
  e2e::RunResult r = kelvorin({"header", "--realm", "Photos", url("/photos?size=small&n=2")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  const std::string prefix = "Authorization: OAuth realm=\"Photos\", oauth_";
  EXPECT_EQ(out[0].rfind(prefix, 0), 0u) << out[0];
  EXPECT_NE(out[0].find("oauth_signature_method=\"HMAC-SHA1\", "), std::string::npos) << out[0];
  EXPECT_NE(out[0].find(std::string("oauth_token=\"") + TOKEN + "\""), std::string::npos);
  EXPECT_EQ(out[0].find("size"), std::string::npos) << "only OAuth parameters in the header";
  // The URL as the caller wrote it (the header carries every oauth_* field).
  EXPECT_EQ(out[1], url("/photos?size=small&n=2"));
  std::string answer = take(oauth_http_get2(out[1].c_str(), nullptr, out[0].c_str()));
  expect_verified(answer, "GET", "HMAC-SHA1", "header");
  EXPECT_EQ(e2e::json_field(answer, "realm"), "Photos");

  // Without other parameters the URL is the base URL alone.
  e2e::RunResult bare = kelvorin({"header", url("/photos")});
  ASSERT_EQ(bare.status, 0) << bare.err;
  out = lines(bare.out);
  ASSERT_EQ(out.size(), 2u) << bare.out;
  EXPECT_EQ(out[0].rfind("Authorization: OAuth oauth_", 0), 0u) << out[0];
  EXPECT_EQ(out[1], url("/photos"));
}

TEST_F(Tool, BodyHashPrintsTheParameter) {
  std::string file = provider.dir + "/hello.txt";
  write_file(file, "hello\n");
  // SHA-1 of "hello\n" in Base64, from: printf 'hello\n' | openssl sha1 -binary | base64
  // holds a '+' and a '=', which a URL or a form body would change.
  struct Case {
    std::vector<std::string> args;
    const char *out;
  };
  const Case cases[] = {
      {{"body-hash", file}, "oauth_body_hash=9XLTlvrpIGYocU%2ByzgD3LpTyJY8%3D\n"},
      {{"body-hash", "--raw", file}, "oauth_body_hash=9XLTlvrpIGYocU+yzgD3LpTyJY8=\n"},
  };
  for (const Case &c : cases) {
    e2e::RunResult r = kelvorin(c.args, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// A failing request exits with curl's status for the failure, and names
// the failure without the secret.
TEST_F(Tool, FailedRequestsExitWithCurlsStatus) {
  struct Failure {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    int status;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/nothing";
  const Failure failures[] = {
      {"nothing listens", {"get", closed}, {}, 7},
      {"nothing listens, PLAINTEXT", {"post", "--signature-method", "PLAINTEXT", closed}, {}, 7},
      {"nothing listens, password in the URL",
       {"get", "http://admin:hunter2@127.0.0.1:" + std::to_string(closed_port()) + "/x?a=1"},
       {},
       7},
      {"401 with CURLOPT_FAILONERROR",
       {"get", url("/t?a=1")},
       {"CURLOPT_FAILONERROR=1", "KELVORIN_CONSUMER_KEY=someoneElseEntirely01"},
       22},
  };
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> env = credentials();
    for (const std::string &e : f.extra_env) env = with_env(env, e);
    e2e::RunResult r = kelvorin(f.args, env);
    EXPECT_EQ(r.status, f.status) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("kelvorin: request failed: ", 0), 0u) << err[0];
    expect_no_secret(r, "hunter2");
  }
  // Without CURLOPT_FAILONERROR the provider's refusal is the reply.
  std::vector<std::string> env = with_env(credentials(), "KELVORIN_CONSUMER_KEY=someoneElseEntirely01");
  e2e::RunResult refused = kelvorin({"get", url("/t?a=1")}, env);
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(e2e::json_field(refused.out, "reason"), "unknown consumer key") << refused.out;
}

// Usage errors exit with 2 and one line that names the problem.
TEST_F(Tool, UsageErrorsExitWithTwoAndNameTheProblem) {
  const std::string missing = provider.dir + "/no-such-file";
  const std::string target = url("/t");
  const std::string shared_secret = provider.dir + "/shared.secret";
  write_file(shared_secret, CONSUMER_SECRET);
  chmod(shared_secret.c_str(), 0640);
  const std::string huge_secret = provider.dir + "/huge.secret";
  write_secret_file(huge_secret, std::string(64 * 1024 + 1, 'k'));
  std::vector<std::string> no_key = credentials();
  no_key.erase(no_key.begin());  // KELVORIN_CONSUMER_KEY
  std::vector<std::string> no_secret = credentials();
  no_secret.erase(no_secret.begin() + 1);
  std::vector<std::string> no_token_secret = credentials();
  no_token_secret.erase(no_token_secret.begin() + 3);
  std::vector<std::string> no_token = credentials();
  no_token.erase(no_token.begin() + 2, no_token.begin() + 4);
  struct Usage {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Usage cases[] = {
      {"no command", {}, credentials(), "kelvorin: missing command"},
      {"unknown command", {"fetch", target}, credentials(), "kelvorin: unknown command 'fetch'"},
      {"no URL", {"get"}, credentials(), "kelvorin: get: missing URL"},
      {"relative URL", {"sign", "/photos?a=1"}, credentials(), "kelvorin: not an absolute URL"},
      {"unknown option",
       {"get", "--verbosely", target},
       credentials(),
       "kelvorin: unknown option '--verbosely'"},
      {"option without value",
       {"get", target, "--token"},
       credentials(),
       "kelvorin: option '--token' needs a value"},
      {"secret on the command line",
       {"get", "--consumer-secret", "x", target},
       credentials(),
       "kelvorin: no --consumer-secret option"},
      {"option of another command",
       {"sign", "--data", "a=1", target},
       credentials(),
       "kelvorin: option '--data' does not apply to 'sign'"},
      {"missing consumer key", {"get", target}, no_key, "kelvorin: missing consumer key"},
      {"missing consumer secret", {"get", target}, no_secret, "kelvorin: missing consumer secret"},
      {"missing token secret", {"get", target}, no_token_secret, "kelvorin: missing token secret"},
      {"missing RSA key",
       {"get", "--signature-method", "RSA-SHA1", target},
       no_secret,
       "kelvorin: missing RSA private key"},
      {"unreadable secret file",
       {"get", "--consumer-secret-file", missing, target},
       credentials(),
       "kelvorin: cannot read secret file"},
      {"unreadable token secret file",
       {"get", "--token-secret-file", missing, target},
       credentials(),
       "kelvorin: cannot read secret file"},
      {"unreadable data file",
       {"post", "--data-file", missing, target},
       credentials(),
       "kelvorin: cannot read data file"},
      {"unreadable body-hash file", {"body-hash", missing}, {}, "kelvorin: cannot read '"},
      {"body-hash of a directory", {"body-hash", provider.dir}, {}, "kelvorin: cannot read '"},
      {"secret file others can read",
       {"get", "--consumer-secret-file", shared_secret, target},
       credentials(),
       "kelvorin: secret file '" + shared_secret +
           "' can be read by other users (mode 0640): run chmod 600 '" + shared_secret + "'"},
      {"token secret file others can read",
       {"get", "--token-secret-file", shared_secret, target},
       credentials(),
       "kelvorin: secret file '"},
      {"secret file too large",
       {"get", "--consumer-secret-file", huge_secret, target},
       credentials(),
       "kelvorin: secret file '" + huge_secret + "' is larger than 64 KiB"},
      {"secret file is a directory",
       {"get", "--consumer-secret-file", provider.dir, target},
       credentials(),
       "kelvorin: cannot read secret file"},
      {"not a PEM key",
       {"get", "--signature-method", "RSA-SHA1", target},
       credentials(),
       "kelvorin: cannot read the RSA private key"},
      {"unknown method",
       {"get", "--signature-method", "HMAC-MD5", target},
       credentials(),
       "kelvorin: unknown signature method 'HMAC-MD5'"},
      {"not a PEM key, RSA-SHA256",
       {"get", "--signature-method", "RSA-SHA256", target},
       credentials(),
       "kelvorin: cannot read the RSA private key"},
      {"bad HTTP method",
       {"sign", "--http-method", "GET /x", target},
       credentials(),
       "kelvorin: invalid HTTP method"},
      {"no URL", {"request", "GET"}, credentials(), "kelvorin: request: missing URL"},
      {"no method", {"request"}, credentials(), "kelvorin: request: missing URL"},
      {"bad method", {"request", "GE T", target}, credentials(), "kelvorin: invalid HTTP method"},
      {"JSON without a type",
       {"request", "POST", "--data", "{\"a\":1}", target},
       credentials(),
       "kelvorin: request: the body is not a form"},
      {"JSON sent by post",
       {"post", "--data", " [1, 2]", target},
       credentials(),
       "kelvorin: post: the body is not a form"},
      {"in the body without a form",
       {"request", "PUT", "--in-body", "--content-type", "text/plain", "--data", "x", target},
       credentials(),
       "kelvorin: request: --in-body needs a form body"},
      {"both placements",
       {"request", "GET", "--in-query", "--in-body", target},
       credentials(),
       "kelvorin: request: give one of --in-header, --in-query and --in-body"},
      {"realm outside the header",
       {"request", "GET", "--in-query", "--realm", "R", target},
       credentials(),
       "kelvorin: request: --realm goes with the Authorization header only"},
      {"two content types",
       {"request", "POST", "--content-type", "a/b", "--header-line", "content-type: c/d", target},
       credentials(),
       "kelvorin: request: give --content-type or a Content-Type header line, not both"},
      {"own Authorization line",
       {"request", "GET", "--header-line", "Authorization: Basic eA==", target},
       credentials(),
       "kelvorin: request: the Authorization header is the signature's"},
      {"header line without a name",
       {"request", "GET", "--header-line", ": x", target},
       credentials(),
       "kelvorin: invalid header line"},
      {"header line with a line break",
       {"request", "GET", "--header-line", "X-A: 1\r\nX-B: 2", target},
       credentials(),
       "kelvorin: invalid header line"},
      {"timeout not a number",
       {"request", "GET", "--timeout", "soon", target},
       credentials(),
       "kelvorin: option '--max-time' needs a number of seconds above 0"},
      {"connect timeout zero",
       {"get", "--connect-timeout", "0", target},
       credentials(),
       "kelvorin: option '--connect-timeout' needs a number of seconds above 0"},
      {"no RSA key",
       {"request", "GET", "--signature-method", "RSA-SHA1", target},
       credentials(),
       "kelvorin: cannot read the RSA private key"},
      {"no RSA key, in the query",
       {"request", "GET", "--in-query", "--signature-method", "RSA-SHA1", target},
       credentials(),
       "kelvorin: cannot read the RSA private key"},
      {"sign has no --fail",
       {"sign", "--fail", target},
       credentials(),
       "kelvorin: option '--fail' does not apply to 'sign'"},
      {"token without a step",
       {"token", target},
       credentials(),
       "kelvorin: token: give 'request' or 'access'"},
      {"access without verifier",
       {"token", "access", target},
       credentials(),
       "kelvorin: token access: missing --verifier VERIFIER"},
      {"access without request token",
       {"token", "access", "--verifier", "v", target},
       no_token,
       "kelvorin: token access: missing request token"},
      {"authorize without request token",
       {"authorize", target},
       no_token,
       "kelvorin: authorize: missing request token"},
      {"verifier for a request token",
       {"token", "request", "--verifier", "v", target},
       credentials(),
       "kelvorin: option '--verifier' does not apply to 'token request'"},
      {"authorize a relative URL",
       {"authorize", "--token", "t", "user:pw@host/authorize"},
       credentials(),
       "kelvorin: not an absolute URL: 'host/authorize'"},
  };
  for (const Usage &u : cases) {
    SCOPED_TRACE(u.name);
    e2e::RunResult r = kelvorin(u.args, u.env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind(u.message, 0), 0u) << err[0];
    expect_no_secret(r);
  }
}

TEST_F(Tool, SecretsComeFromFilesAndNeverShow) {
  std::string consumer = provider.dir + "/consumer.secret";
  std::string token = provider.dir + "/token.secret";
  write_secret_file(consumer, std::string(CONSUMER_SECRET) + "\n");
  write_secret_file(token, std::string(TOKEN_SECRET) + "\r\n");
  std::vector<std::string> env = {std::string("KELVORIN_CONSUMER_KEY=") + CONSUMER_KEY,
                                  std::string("KELVORIN_TOKEN=") + TOKEN,
                                  "KELVORIN_CONSUMER_SECRET=wrong", "CURLOPT_TIMEOUT=20"};
  // The files win over the environment.
  e2e::RunResult r = kelvorin(
      {"get", "--consumer-secret-file", consumer, "--token-secret-file", token, url("/files")},
      env);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_verified(r.out, "GET", "HMAC-SHA1", "query");
  expect_no_secret(r);

  // Options instead of the key and token variables.
  e2e::RunResult opts =
      kelvorin({"get", "--consumer-key", CONSUMER_KEY, "--token=" + std::string(TOKEN),
                "--consumer-secret-file", consumer, "--token-secret-file", token, url("/options")},
               {"CURLOPT_TIMEOUT=20"});
  EXPECT_EQ(opts.status, 0) << opts.err;
  expect_verified(opts.out, "GET", "HMAC-SHA1", "query");

  // The RSA private key is a secret too.
  e2e::RunResult rsa = kelvorin({"sign", "--signature-method", "RSA-SHA1", "--consumer-secret-file",
                                 provider.key_path, url("/rsa")});
  EXPECT_EQ(rsa.status, 0) << rsa.err;
  std::string key_body = provider.key_pem.substr(40, 64);
  EXPECT_EQ(rsa.out.find(key_body), std::string::npos);
  expect_verified(take(oauth_http_get(lines(rsa.out)[0].c_str(), nullptr)), "GET", "RSA-SHA1",
                  "query");
}

TEST_F(Tool, HelpForTheCommandAndEachSubcommand) {
  struct Help {
    std::vector<std::string> args;
    const char *first_line;
  };
  const Help cases[] = {
      {{"--help"}, "Usage: kelvorin COMMAND [OPTIONS] URL"},
      {{"help"}, "Usage: kelvorin COMMAND [OPTIONS] URL"},
      {{"sign", "--help"}, "Usage: kelvorin sign [OPTIONS] URL"},
      {{"help", "header"}, "Usage: kelvorin header [OPTIONS] URL [--data TEXT | --data-file FILE]"},
      {{"get", "-h"}, "Usage: kelvorin get [OPTIONS] URL"},
      {{"post", "--help"}, "Usage: kelvorin post [OPTIONS] URL [--data TEXT | --data-file FILE]"},
      {{"body-hash", "--help"}, "Usage: kelvorin body-hash [--raw] [--signature-method M] FILE"},
      {{"token", "request", "--help"},
       "Usage: kelvorin token request [OPTIONS] URL [--callback URL|oob]"},
      {{"help", "token", "access"},
       "Usage: kelvorin token access [OPTIONS] URL --verifier VERIFIER"},
      {{"authorize", "-h"}, "Usage: kelvorin authorize URL [--token TOKEN]"},
      {{"verify", "--help"}, "Usage: kelvorin verify [OPTIONS] URL | verify [OPTIONS] --raw < REQUEST"},
  };
  for (const Help &h : cases) {
    std::string traced;
    for (const std::string &a : h.args) traced += a + " ";
    SCOPED_TRACE(traced);
    e2e::RunResult r = kelvorin(h.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(lines(r.out)[0], h.first_line);
    expect_no_secret(r);
  }
}

}  // namespace

namespace {

// The options a command's help lists, each with whether it takes a value.
std::vector<std::pair<std::string, bool>> listed_options(const std::string &help) {
  std::vector<std::pair<std::string, bool>> out;
  for (const std::string &line : lines(help)) {
    if (line.rfind("  --", 0) != 0) continue;
    size_t end = line.find(' ', 2);
    std::string name = line.substr(2, end - 2);
    bool takes_value = end != std::string::npos && end + 1 < line.size() && line[end + 1] != ' ';
    out.emplace_back(name, takes_value);
  }
  return out;
}

// The help, the parser and the checks read one table: every option a
// command's help lists is known to the parser, and every option listed only
// for other commands is refused by this one.
TEST_F(Tool, HelpListsExactlyTheOptionsEachCommandTakes) {
  struct Command {
    std::vector<std::string> words;  // as typed, with the operands before the URL
    std::string name;                // as messages name it
  };
  const Command commands[] = {
      {{"sign"}, "sign"},
      {{"header"}, "header"},
      {{"get"}, "get"},
      {{"post"}, "post"},
      {{"body-hash"}, "body-hash"},
      {{"token", "request"}, "token request"},
      {{"token", "access"}, "token access"},
      {{"authorize"}, "authorize"},
      {{"request", "GET"}, "request"},
      {{"verify"}, "verify"},
  };
  std::vector<std::vector<std::pair<std::string, bool>>> listed;
  std::vector<std::pair<std::string, bool>> every;  // each option once
  for (const Command &command : commands) {
    std::vector<std::string> args = {command.words[0]};
    if (command.words.size() > 1 && command.words[0] == "token") args.push_back(command.words[1]);
    args.push_back("--help");
    listed.push_back(listed_options(kelvorin(args).out));
    for (const auto &option : listed.back()) {
      bool known = false;
      for (const auto &e : every) known = known || e.first == option.first;
      if (!known) every.push_back(option);
    }
  }
  ASSERT_FALSE(listed[0].empty());
  for (size_t i = 0; i < listed.size(); ++i) {
    for (const auto &option : every) {
      bool own = false;
      for (const auto &mine : listed[i]) own = own || mine.first == option.first;
      const std::string &name = commands[i].name;
      SCOPED_TRACE(name + " " + option.first);
      std::vector<std::string> args = commands[i].words;
      args.push_back(option.first);
      if (option.second) args.push_back("x");
      // A closed port: nothing is sent anywhere.
      args.push_back("http://127.0.0.1:" + std::to_string(closed_port()) + "/t");
      e2e::RunResult r = kelvorin(args);
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
      bool refused = r.err.find("does not apply to '" + name + "'") != std::string::npos;
      bool needs_other = r.err.find("' without ") != std::string::npos;
      EXPECT_EQ(refused && !needs_other, !own) << r.err;
      if (!own) {
        EXPECT_EQ(r.status, 2);
      }
    }
  }
}

}  // namespace

namespace {

bool directory_has_core(const std::string &dir) {
  bool found = false;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d))
      if (std::string(entry->d_name).rfind("core", 0) == 0) found = true;
    closedir(d);
  }
  return found;
}

// A SIGQUIT after the secrets are read leaves no core file, even where the
// user allows core files: it would hold the consumer secret.
TEST_F(Tool, NoCoreFileHoldsTheSecrets) {
  const std::string dir = provider.dir + "/core-test";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/consumer.secret";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int data_pipe[2];
  ASSERT_EQ(pipe(data_pipe), 0);
  std::vector<std::string> env = credentials();
  std::vector<char *> cenv;
  for (std::string &e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  std::string target = url("/core");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGQUIT must end it (and would dump a core, were the command not to
    // forbid one), even when this test inherited SIGQUIT ignored.
    children::reset_signals_in_child();
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(data_pipe[0], 0);
    close(data_pipe[1]);
    // The secret comes from the pipe; the body from standard input, which
    // stays open, so the command waits with the secret in its memory.
    const char *argv[] = {TOOL,          "post", "--consumer-secret-file", fifo.c_str(),
                          "--data-file", "-",    target.c_str(),           nullptr};
    execve(TOOL, const_cast<char **>(argv), cenv.data());
    _exit(127);
  }
  close(data_pipe[0]);
  // The FIFO opens once the command opens it to read: at most 30 s.
  int secret_fd = -1;
  for (long long until = children::monotonic_ms() + 30000;
       secret_fd < 0 && children::monotonic_ms() < until;) {
    secret_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (secret_fd < 0) usleep(5000);
  }
  if (secret_fd < 0) {
    int ignored = 0;
    close(data_pipe[1]);
    children::wait_child(pid, &ignored, 0, "kelvorin");
    FAIL() << "kelvorin did not open the secret file within 30 s: killed with SIGKILL";
  }
  fcntl(secret_fd, F_SETFL, 0);
  ASSERT_EQ(write(secret_fd, CONSUMER_SECRET, std::strlen(CONSUMER_SECRET)),
            static_cast<ssize_t>(std::strlen(CONSUMER_SECRET)));
  close(secret_fd);
  // The command has read the secret once it has closed the FIFO; it then
  // waits for its body on standard input.
  int wstatus = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !(ended = waitpid(pid, &wstatus, WNOHANG) == pid); ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    bool fifo_open = false;
    if (DIR *d = opendir(path)) {
      while (dirent *entry = readdir(d)) {
        char link[512];
        std::string fd_path = std::string(path) + "/" + entry->d_name;
        ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == fifo) fifo_open = true;
      }
      closedir(d);
    }
    if (!fifo_open) break;
    usleep(20000);
  }
  if (!ended) {
    kill(pid, SIGQUIT);
    EXPECT_TRUE(children::wait_child(pid, &wstatus, 30000, "kelvorin after SIGQUIT"));
  }
  close(data_pipe[1]);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "status " << wstatus;
  EXPECT_EQ(WTERMSIG(wstatus), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(wstatus));
  EXPECT_FALSE(directory_has_core(dir));
}

// Every symbol is bound at start (full RELRO), so no lazy binding runs while
// secrets are in registers.
TEST_F(Tool, IsLinkedWithFullRelro) {
  e2e::RunResult r = e2e::run_program({"/usr/bin/readelf", "-d", "-l", TOOL}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("GNU_RELRO"), std::string::npos);
  EXPECT_NE(r.out.find("BIND_NOW"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The value of "export NAME='...'" in the lines the token commands print.
std::string exported(const std::string &lines_text, const std::string &name) {
  for (const std::string &line : lines(lines_text)) {
    const std::string prefix = "export " + name + "=";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string word = line.substr(prefix.size()), value;
    // Undo the shell's single quotes: 'a'\''b' is a'b.
    bool quoted = false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '\'') quoted = !quoted;
      else if (!quoted && word[i] == '\\' && i + 1 < word.size()) value += word[++i];
      else value += word[i];
    }
    return value;
  }
  return "<absent>";
}

// The three legs through the command: request token, authorize URL (the
// provider approves at once), access token into a private file; then a
// request with the access token.
TEST_F(Tool, TokenFlowEndToEnd) {
  std::vector<std::string> consumer = {std::string("KELVORIN_CONSUMER_KEY=") + CONSUMER_KEY,
                                       std::string("KELVORIN_CONSUMER_SECRET=") + CONSUMER_SECRET,
                                       // Left from an earlier flow: not used for a request token.
                                       "KELVORIN_TOKEN=stale-token", "CURLOPT_TIMEOUT=20"};
  e2e::RunResult request =
      kelvorin({"token", "request", url("/oauth/request_token"), "--callback", "oob"}, consumer);
  ASSERT_EQ(request.status, 0) << request.err;
  EXPECT_EQ(request.err, "");
  const std::string request_token = exported(request.out, "KELVORIN_TOKEN");
  const std::string request_secret = exported(request.out, "KELVORIN_TOKEN_SECRET");
  ASSERT_NE(request_token, "<absent>") << request.out;
  ASSERT_NE(request_secret, "<absent>") << request.out;
  expect_no_secret(request);

  e2e::RunResult authorize =
      kelvorin({"authorize", url("/oauth/authorize"), "--token", request_token}, {});
  ASSERT_EQ(authorize.status, 0) << authorize.err;
  EXPECT_EQ(authorize.out, url("/oauth/authorize?oauth_token=") + request_token + "\n");
  std::string approval = take(oauth_http_get(lines(authorize.out)[0].c_str(), nullptr));
  const std::string verifier = take(oauth_param_value(approval.c_str(), "oauth_verifier"));
  ASSERT_FALSE(verifier.empty()) << approval;

  // The request token and its secret as 'token request' exported them.
  std::vector<std::string> approved = consumer;
  approved = with_env(approved, "KELVORIN_TOKEN=" + request_token);
  approved.push_back("KELVORIN_TOKEN_SECRET=" + request_secret);
  // An older file of that name, readable by others, ends up private too.
  const std::string saved = provider.dir + "/access.env";
  write_file(saved, "stale contents, longer than what replaces them\n");
  chmod(saved.c_str(), 0644);
  e2e::RunResult access = kelvorin(
      {"token", "access", url("/oauth/access_token"), "--verifier", verifier, "--output", saved},
      approved);
  ASSERT_EQ(access.status, 0) << access.err;
  EXPECT_EQ(access.out, "");
  struct stat st;
  ASSERT_EQ(stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = e2e::read_file(saved);
  EXPECT_EQ(file.find("stale"), std::string::npos) << file;
  const std::string token = exported(file, "KELVORIN_TOKEN");
  const std::string token_secret = exported(file, "KELVORIN_TOKEN_SECRET");
  ASSERT_NE(token, "<absent>") << file;
  // oauthlib's access token reply has a field of its own: in the file too.
  EXPECT_NE(exported(file, "KELVORIN_REPLY_oauth_authorized_realms"), "<absent>") << file;
  EXPECT_NE(token, request_token);
  expect_no_secret(access, request_secret);

  std::vector<std::string> with_access = with_env(consumer, "KELVORIN_TOKEN=" + token);
  with_access.push_back("KELVORIN_TOKEN_SECRET=" + token_secret);
  e2e::RunResult get = kelvorin({"get", "--in-header", url("/photos?size=small")}, with_access);
  EXPECT_EQ(get.status, 0) << get.err;
  expect_verified(get.out, "GET", "HMAC-SHA1", "header");
  EXPECT_EQ(e2e::json_field(get.out, "token"), token);

  // The request token is spent: a second trade is refused, in plain words.
  e2e::RunResult again =
      kelvorin({"token", "access", url("/oauth/access_token"), "--verifier", verifier}, approved);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(lines(again.err).size(), 1u) << again.err;
  EXPECT_EQ(again.err.rfind("kelvorin: no token in the reply (status 401)", 0), 0u) << again.err;
  expect_no_secret(again, request_secret);
}

}  // namespace

namespace {

// A server that takes connections and never answers: for the timeouts.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd); }
};

// request METHOD URL: every method, form and other bodies, each placement
// and signature method, verified by the provider, which also checks the
// body hash against the body it received.
// --output writes a new file, mode 0600 from its creation, and renames it
// into place: a reader that holds the older file open (readable by others)
// goes on reading the older contents, never the new secret, and nothing is
// left beside it. A path that is a link is refused, and its target stays.
TEST_F(Tool, TokenFileIsANewPrivateFileRenamedIntoPlace) {
  const std::vector<std::string> env = credentials();
  const std::string dir = provider.dir + "/tokens";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string saved = dir + "/request.env";
  const std::string old_contents = "stale contents, longer than what replaces them\n";
  write_file(saved, old_contents);
  ASSERT_EQ(chmod(saved.c_str(), 0644), 0);
  struct stat before;
  ASSERT_EQ(stat(saved.c_str(), &before), 0);
  int reader = open(saved.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  e2e::RunResult request = kelvorin(
      {"token", "request", url("/oauth/request_token"), "--callback", "oob", "--output", saved},
      env);
  ASSERT_EQ(request.status, 0) << request.err;
  EXPECT_EQ(request.out, "");

  std::string seen(4096, '\0');
  ssize_t got = pread(reader, &seen[0], seen.size(), 0);
  close(reader);
  ASSERT_GE(got, 0);
  seen.resize(static_cast<size_t>(got));
  EXPECT_EQ(seen, old_contents) << "the reader of the older file saw the new one";
  struct stat after;
  ASSERT_EQ(stat(saved.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);
  const std::string file = e2e::read_file(saved);
  EXPECT_NE(exported(file, "KELVORIN_TOKEN_SECRET"), "<absent>") << file;
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d))
      if (entry->d_name[0] != '.' || (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")))
        names.push_back(entry->d_name);
    closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"request.env"});

  // A link in its place: refused, the target untouched.
  const std::string target = dir + "/target", link = dir + "/link.env";
  write_file(target, "target\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  e2e::RunResult linked = kelvorin(
      {"token", "request", url("/oauth/request_token"), "--callback", "oob", "--output", link},
      env);
  EXPECT_EQ(linked.status, 2) << linked.err;
  EXPECT_EQ(linked.err, "kelvorin: cannot write '" + link + "': not a regular file\n");
  EXPECT_EQ(e2e::read_file(target), "target\n");
  struct stat link_stat;
  ASSERT_EQ(lstat(link.c_str(), &link_stat), 0);
  EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
}

TEST_F(Tool, RequestIsVerifiedForEachMethodBodyAndPlacement) {
  const std::string key = "--consumer-secret-file=" + provider.key_path;
  const std::string json_file = provider.dir + "/item.json";
  write_file(json_file, "{\"name\": \"caf\xC3\xA9\", \"tags\": [\"a+b\", \"c&d\"]}\n");
  struct Case {
    const char *name;
    std::vector<std::string> args;  // the URL is added at the end
    const char *path_and_query;
    const char *method;
    const char *signature_method;
    const char *placement;
    const char *param;  // a parameter the provider must see, as name=value
    bool body_hash;
  };
  const Case cases[] = {
      {"GET in the header",
       {"request", "GET"},
       "/items?q=a+b&sym=%26%3D%2B",
       "GET",
       "HMAC-SHA1",
       "header",
       "q=a b",
       false},
      {"get in the query",
       {"request", "get", "--in-query"},
       "/items?q=a+b",
       "GET",
       "HMAC-SHA1",
       "query",
       "q=a b",
       false},
      {"form POST in the header",
       {"request", "POST", "--data", "note=Gr%C3%BC%C3%9Fe+%26+more"},
       "/notes",
       "POST",
       "HMAC-SHA1",
       "header",
       "note=Grüße & more",
       false},
      {"form POST in the body",
       {"request", "POST", "--in-body", "--data", "note=x+y"},
       "/notes?src=cli",
       "POST",
       "HMAC-SHA1",
       "body",
       "note=x y",
       false},
      {"JSON POST",
       {"request", "POST", "--content-type", "application/json", "--data", "{\"a\": 1}"},
       "/notes?draft=1",
       "POST",
       "HMAC-SHA1",
       "header",
       "draft=1",
       true},
      {"PUT JSON from a file, typed by a header line",
       {"request", "PUT", "--data-file", json_file, "--header-line",
        "Content-Type: application/json; charset=utf-8"},
       "/items/7?rev=3",
       "PUT",
       "HMAC-SHA1",
       "header",
       "rev=3",
       true},
      {"PATCH JSON, RSA-SHA1",
       {"request", "PATCH", "--signature-method", "RSA-SHA1", key, "--content-type",
        "application/merge-patch+json", "--data", "{\"a\": null}"},
       "/items/7",
       "PATCH",
       "RSA-SHA1",
       "header",
       nullptr,
       true},
      {"JSON in the query, body hash there too",
       {"request", "PUT", "--in-query", "--content-type", "application/json", "--data", "[1,2]"},
       "/items/8",
       "PUT",
       "HMAC-SHA1",
       "query",
       nullptr,
       true},
      {"DELETE, PLAINTEXT in the query",
       {"request", "DELETE", "--in-query", "--signature-method", "PLAINTEXT"},
       "/items/7?force=1",
       "DELETE",
       "PLAINTEXT",
       "query",
       "force=1",
       false},
      {"DELETE with a realm",
       {"request", "DELETE", "--realm", "Items"},
       "/items/9",
       "DELETE",
       "HMAC-SHA1",
       "header",
       nullptr,
       false},
      {"JSON PUT, HMAC-SHA256",
       {"request", "PUT", "--signature-method", "HMAC-SHA256", "--content-type", "application/json",
        "--data", "{\"a\": 2}"},
       "/items/5",
       "PUT",
       "HMAC-SHA256",
       "header",
       nullptr,
       true},
      {"JSON POST in the query, HMAC-SHA512",
       {"request", "POST", "--in-query", "--signature-method", "HMAC-SHA512", "--content-type",
        "application/json", "--data", "{}"},
       "/items",
       "POST",
       "HMAC-SHA512",
       "query",
       nullptr,
       true},
      {"JSON PATCH, RSA-SHA256",
       {"request", "PATCH", "--signature-method", "RSA-SHA256", key, "--content-type",
        "application/json", "--data", "[]"},
       "/items/6",
       "PATCH",
       "RSA-SHA256",
       "header",
       nullptr,
       true},
      {"form POST in the body, RSA-SHA512",
       {"request", "POST", "--in-body", "--signature-method", "RSA-SHA512", key, "--data", "x=1"},
       "/items",
       "POST",
       "RSA-SHA512",
       "body",
       "x=1",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(url(c.path_and_query));
    e2e::RunResult r = kelvorin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_verified(r.out, c.method, c.signature_method, c.placement);
    if (c.param != nullptr) {
      const std::string param = c.param;
      const size_t eq = param.find('=');
      EXPECT_EQ(e2e::json_field(r.out, param.substr(0, eq)), param.substr(eq + 1)) << r.out;
    }
    // The provider checked the hash against the body; it is there exactly
    // when the body is not a form.
    const std::string hash = e2e::json_field(r.out, "body_hash");
    EXPECT_EQ(hash != "<absent>", c.body_hash) << r.out;
    // ... with the digest of the method's hash: Base64 of 20, 32 or 64 bytes.
    if (c.body_hash) {
      const std::string method = c.signature_method;
      const size_t digest = method.find("512") != std::string::npos   ? 64
                            : method.find("256") != std::string::npos ? 32
                                                                      : 20;
      EXPECT_EQ(hash.size(), 4 * ((digest + 2) / 3)) << hash;
    }
    expect_no_secret(r);
  }
}

// -i, --fail, -v and the timeouts, and what each prints.
TEST_F(Tool, RequestOptionsForHeadersFailureVerbosityAndTimeouts) {
  // -i: the status line and the headers, a blank line, then the body.
  e2e::RunResult included = kelvorin({"request", "GET", "-i", url("/i")});
  ASSERT_EQ(included.status, 0) << included.err;
  EXPECT_EQ(included.out.rfind("HTTP/1.", 0), 0u) << included.out;
  const size_t blank = included.out.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos) << included.out;
  expect_verified(included.out.substr(blank + 4), "GET", "HMAC-SHA1", "header");

  // A 401 is a reply: printed, exit 0; with --fail, exit 22 (curl's) and
  // no body.
  std::vector<std::string> stranger =
      with_env(credentials(), "KELVORIN_CONSUMER_KEY=strangerToTheProvider");
  e2e::RunResult refused = kelvorin({"request", "GET", url("/f")}, stranger);
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(e2e::json_field(refused.out, "reason"), "unknown consumer key") << refused.out;
  e2e::RunResult failed = kelvorin({"get", "--fail", url("/f")}, stranger);
  EXPECT_EQ(failed.status, 22);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "kelvorin: request failed: the server answered with status 401: GET " +
                            url("/f") + "\n");

  // -v: the base string is the one the provider checked, and the request
  // line; neither shows a secret, not even a PLAINTEXT signature.
  for (const char *placement : {"--in-header", "--in-query"}) {
    SCOPED_TRACE(placement);
    std::vector<std::string> args = {"request", "GET", "-v", placement, url("/v?a=1&b=x+y")};
    e2e::RunResult verbose = kelvorin(args);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    std::vector<std::string> err = lines(verbose.err);
    ASSERT_EQ(err.size(), 2u) << verbose.err;
    EXPECT_EQ(err[0],
              "kelvorin: signature base string: " + e2e::json_field(verbose.out, "base_string"))
        << verbose.out;
    EXPECT_EQ(err[1].rfind("> GET " + url("/v?a=1&b=x+y"), 0), 0u) << err[1];
  }
  e2e::RunResult plaintext = kelvorin(
      {"request", "GET", "-v", "--in-query", "--signature-method", "PLAINTEXT", url("/v")});
  EXPECT_EQ(plaintext.status, 0) << plaintext.err;
  EXPECT_NE(plaintext.err.find("&oauth_signature=...\n"), std::string::npos) << plaintext.err;
  expect_no_secret(plaintext);

  // A server that never answers: --timeout (curl's --max-time) ends the
  // wait, in plain words.
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  e2e::RunResult timed_out =
      kelvorin({"request", "GET", "--timeout", "1",
                "http://admin:hunter2@127.0.0.1:" + std::to_string(silent.port) + "/slow?x=1"},
               {std::string("KELVORIN_CONSUMER_KEY=") + CONSUMER_KEY,
                std::string("KELVORIN_CONSUMER_SECRET=") + CONSUMER_SECRET});
  EXPECT_EQ(timed_out.status, 28);  // curl's "operation timed out"
  EXPECT_EQ(timed_out.out, "");
  EXPECT_EQ(timed_out.err, "kelvorin: request failed: timed out: GET http://127.0.0.1:" +
                               std::to_string(silent.port) + "/slow\n");
  expect_no_secret(timed_out, "hunter2");
}

}  // namespace

namespace {

// curl's habits, as a table of command lines: each with its standard input,
// the exit status curl would give, and what must show on standard output
// and error. The provider checks every signature with oauthlib; the
// recording server shows the request exactly as it went out.
struct Habit {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::function<void(const e2e::RunResult &)> check;  // null: nothing more
};

std::string field(const e2e::RunResult &r, const char *name) {
  return e2e::json_field(r.out, name);
}

TEST_F(Tool, CurlHabitsAsCommandLines) {
  loopback::Server echo;
  ASSERT_TRUE(echo.start());
  const std::string dir = provider.dir + "/habits";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string form_file = dir + "/form.txt", json_file = dir + "/item.json";
  write_file(form_file, "title=two\r\nlines&n=1\n");
  write_file(json_file, "{\"a\": [1,\n2]}\n");
  const std::string out_file = dir + "/reply.json";
  const std::string items = url("/items?q=a+b");

  const Habit habits[] = {
      {"-X with --json: a PUT with a body hash",
       {"request", "-X", "PUT", "--json", "{\"a\": 1}", items},
       "",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "PUT", "HMAC-SHA1", "header");
         EXPECT_NE(field(r, "body_hash"), "<absent>");
         EXPECT_EQ(field(r, "q"), "a b");
       }},
      {"-XPATCH glued, --no-body-hash",
       {"request", "-XPATCH", "--no-body-hash", "--json", "[]", items},
       "",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "PATCH", "HMAC-SHA1", "header");
         EXPECT_EQ(field(r, "body_hash"), "<absent>");
       }},
      {"no method: GET, or POST with -d; -d repeated joins with '&'",
       {"request", "-d", "a=1", "-d", "b=x+y", items},
       "",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "POST", "HMAC-SHA1", "header");
         EXPECT_EQ(field(r, "a"), "1");
         EXPECT_EQ(field(r, "b"), "x y");
       }},
      {"-d @FILE drops the line breaks, as curl does",
       {"request", "POST", "-d", "@" + form_file, url("/notes")},
       "",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "POST", "HMAC-SHA1", "header");
         EXPECT_EQ(field(r, "title"), "twolines");
         EXPECT_EQ(field(r, "n"), "1");
       }},
      {"-d @- reads standard input",
       {"request", "-d", "@-", url("/notes")},
       "from=stdin\n",
       0,
       [](const e2e::RunResult &r) { EXPECT_EQ(field(r, "from"), "stdin") << r.out; }},
      {"--json @FILE keeps every byte, under -i and -v combined",
       {"request", "-iv", "-X", "POST", "--json", "@" + json_file, url("/j")},
       "",
       0,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.out.rfind("HTTP/1.", 0), 0u) << r.out;
         const size_t blank = r.out.find("\r\n\r\n");
         ASSERT_NE(blank, std::string::npos);
         expect_verified(r.out.substr(blank + 4), "POST", "HMAC-SHA1", "header");
         EXPECT_EQ(r.err.rfind("kelvorin: signature base string: POST&", 0), 0u) << r.err;
       }},
      {"post --data keeps the URL's query in the URL, both signed",
       {"post", "--data", "note=hi", url("/notes?draft=1")},
       "",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "POST", "HMAC-SHA1", "body");
         EXPECT_EQ(field(r, "draft"), "1");
         EXPECT_EQ(field(r, "note"), "hi");
       }},
      {"get with --token on the command line, in the header",
       {"get", "--token", TOKEN, "--in-header", url("/t")},
       "",
       0,
       [](const e2e::RunResult &r) { expect_verified(r.out, "GET", "HMAC-SHA1", "header"); }},
      {"-o FILE: the body in the file, nothing on standard output",
       {"request", "-s", "-o", out_file, url("/o")},
       "",
       0,
       [&](const e2e::RunResult &r) {
         EXPECT_EQ(r.out, "");
         expect_verified(e2e::read_file(out_file), "GET", "HMAC-SHA1", "header");
       }},
      {"-o - is standard output",
       {"get", "-o", "-", url("/o")},
       "",
       0,
       [](const e2e::RunResult &r) { expect_verified(r.out, "GET", "HMAC-SHA1", "query"); }},
      {"-f on 401: 22, no body, one line",
       {"request", "-f", echo.url("/status/401")},
       "",
       22,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
       }},
      {"-sSf: quiet, but the failure named",
       {"request", "-sSf", echo.url("/status/404")},
       "",
       22,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.out, "");
         EXPECT_NE(r.err.find("status 404"), std::string::npos) << r.err;
       }},
      {"-sf: quiet",
       {"request", "-sf", echo.url("/status/404")},
       "",
       22,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
       }},
      {"--fail-with-body: 22 and the body",
       {"request", "--fail-with-body", echo.url("/status/404")},
       "",
       22,
       [](const e2e::RunResult &r) { EXPECT_EQ(r.out, "status 404 body"); }},
      {"-T FILE: a PUT of the file's bytes, signed with their hash",
       {"request", "-T", json_file, url("/up")},
       "",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "PUT", "HMAC-SHA1", "header");
         EXPECT_NE(field(r, "body_hash"), "<absent>");
       }},
      {"-T - reads standard input",
       {"request", "-T", "-", "-X", "POST", "-H", "Content-Type: text/plain", url("/up")},
       "plain text\n",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "POST", "HMAC-SHA1", "header");
         EXPECT_NE(field(r, "body_hash"), "<absent>");
       }},
      {"-T of a form: its fields signed",
       {"request", "-T", "-", "-X", "POST", "--content-type",
        "application/x-www-form-urlencoded", url("/up")},
       "note=a+b&n=2",
       0,
       [](const e2e::RunResult &r) {
         expect_verified(r.out, "POST", "HMAC-SHA1", "header");
         EXPECT_EQ(field(r, "note"), "a b");
         EXPECT_EQ(field(r, "body_hash"), "<absent>");
       }},
      {"two readers of standard input",
       {"request", "-T", "-", "--consumer-secret-file", "-", url("/up")},
       "",
       2,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.err.rfind("kelvorin: standard input can be read once", 0), 0u) << r.err;
       }},
      {"an unknown letter among known ones",
       {"request", "-sQ", url("/x")},
       "",
       2,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.err.rfind("kelvorin: unknown option '-Q' in '-sQ'", 0), 0u) << r.err;
       }},
      {"a letter without its value",
       {"request", url("/x"), "-sX"},
       "",
       2,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.err, "kelvorin: option '-X' needs a value\n");
       }},
      {"the method twice",
       {"request", "-X", "PUT", "POST", url("/x")},
       "",
       2,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.err, "kelvorin: request: give the method once, as METHOD or as -X\n");
       }},
      {"--json beside -d",
       {"request", "--json", "{}", "-d", "a=1", url("/x")},
       "",
       2,
       nullptr},
      {"-T beside -d",
       {"request", "-T", json_file, "-d", "a=1", url("/x")},
       "",
       2,
       nullptr},
      {"an upload file that cannot be read: 26",
       {"request", "-T", dir + "/missing", url("/x")},
       "",
       26,
       [](const e2e::RunResult &r) {
         EXPECT_EQ(r.err.rfind("kelvorin: cannot read upload file", 0), 0u) << r.err;
       }},
      {"an output file that cannot be written: 23",
       {"get", "-o", dir + "/no/such/dir/out", url("/x")},
       "",
       23,
       [](const e2e::RunResult &r) { EXPECT_EQ(r.err.rfind("kelvorin: cannot write", 0), 0u); }},
  };
  for (const Habit &h : habits) {
    SCOPED_TRACE(h.name);
    e2e::RunResult r = kelvorin(h.args, credentials(), h.input);
    EXPECT_EQ(r.status, h.status) << r.err;
    if (h.check) h.check(r);
    expect_no_secret(r);
  }
}

// What the recording server saw: the header lines of -H and --json, the
// bytes of --data-binary, the method of -X.
TEST_F(Tool, CurlHabitsReachTheWireAsTyped) {
  loopback::Server echo;
  ASSERT_TRUE(echo.start());
  const std::string bytes_file = provider.dir + "/bytes.bin";
  write_file(bytes_file, std::string("a\r\nb\0c\n", 7));
  e2e::RunResult r =
      kelvorin({"request", "-XPOST", "-H", "X-One: 1", "--header-line", "X-Two: 2",
                "--data-binary", "@" + bytes_file, "--content-type", "application/octet-stream",
                echo.url("/echo")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("a\r\nb\0c\n", 7));
  loopback::Request sent = echo.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("X-One"), "1");
  EXPECT_EQ(sent.header("X-Two"), "2");
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_NE(sent.header("Authorization").find("oauth_body_hash="), std::string::npos);

  e2e::RunResult json = kelvorin({"request", "--json", "{\"k\":true}", echo.url("/echo")});
  ASSERT_EQ(json.status, 0) << json.err;
  sent = echo.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.body, "{\"k\":true}");

  // The user's own Accept and Content-Type win over --json's.
  e2e::RunResult typed = kelvorin({"request", "--json", "[]", "-H", "Accept: text/x-list", "-H",
                                   "Content-Type: application/vnd.list+json", echo.url("/echo")});
  ASSERT_EQ(typed.status, 0) << typed.err;
  sent = echo.requests().back();
  EXPECT_EQ(sent.all("Accept"), std::vector<std::string>{"text/x-list"});
  EXPECT_EQ(sent.all("Content-Type"), std::vector<std::string>{"application/vnd.list+json"});
}

// header takes a body: the line it prints signs that body, and the
// provider accepts the request sent with it.
TEST_F(Tool, HeaderSignsTheBodyItIsGiven) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *content_type;
    bool body_hash;
  };
  const std::string body = "{\"title\": \"caf\xC3\xA9\"}";
  const Case cases[] = {
      {"JSON: with its body hash",
       {"header", "--content-type", "application/json", "--data", body},
       "application/json",
       true},
      {"JSON, --no-body-hash",
       {"header", "--content-type", "application/json", "--no-body-hash", "--data", body},
       "application/json",
       false},
      {"--json: typed as JSON, with its body hash",
       {"header", "--json", body},
       "application/json",
       true},
      {"a form: its fields", {"header", "--data", "note=a+b"}, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(url("/h?draft=1"));
    e2e::RunResult r = kelvorin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[1], url("/h?draft=1"));
    EXPECT_EQ(out[0].find("oauth_body_hash=") != std::string::npos, c.body_hash) << out[0];
    const std::string sent_body = c.content_type != nullptr ? body : "note=a+b";
    const std::string type_line =
        std::string("Content-Type: ") +
        (c.content_type != nullptr ? c.content_type : "application/x-www-form-urlencoded");
    const char *header_lines[] = {out[0].c_str(), type_line.c_str(), nullptr};
    OAuthResponse response = {};
    ASSERT_EQ(oauth_http_request("POST", out[1].c_str(), header_lines, sent_body.data(),
                                 sent_body.size(), &response),
              0);
    const std::string answer = response.body != nullptr ? response.body : "";
    oauth_response_free(&response);
    expect_verified(answer, "POST", "HMAC-SHA1", "header");
    EXPECT_EQ(e2e::json_field(answer, "draft"), "1");
  }
}

// body-hash: the digest of the method's hash, of a file or of standard
// input (vectors: sha1sum/sha256sum of "hello", in Base64).
TEST_F(Tool, BodyHashFollowsTheMethodAndReadsStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const std::string file = provider.dir + "/hello.txt";
  write_file(file, "hello");
  const Case cases[] = {
      {{"body-hash", "--raw", "-"}, "hello", 0, "oauth_body_hash=qvTGHdzF6KLavt4PO0gs2a6pQ00=\n"},
      {{"body-hash", "--raw", "--signature-method", "HMAC-SHA256", "-"},
       "hello",
       0,
       "oauth_body_hash=LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=\n"},
      {{"body-hash", "--signature-method", "rsa-sha256", file},
       "",
       0,
       "oauth_body_hash=LPJNul%2Bwow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ%3D\n"},
      {{"body-hash", "--signature-method", "PLAINTEXT", file}, "", 2, ""},
  };
  for (const Case &c : cases) {
    e2e::RunResult r = kelvorin(c.args, {}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The token commands: GET with the query (as some services document it),
// POST with the body, and every field of the reply exported.
TEST_F(Tool, TokenCommandsTakeTheMethodThePlacementAndKeepEveryField) {
  const std::vector<std::string> consumer = {
      std::string("KELVORIN_CONSUMER_KEY=") + CONSUMER_KEY,
      std::string("KELVORIN_CONSUMER_SECRET=") + CONSUMER_SECRET, "CURLOPT_TIMEOUT=20"};
  const std::vector<std::vector<std::string>> ways = {
      {"--token-method", "GET", "--in-query"},
      {"--token-method", "post", "--in-body"},
      {"--in-query"},
      {},
  };
  for (const auto &way : ways) {
    std::vector<std::string> args = {"token", "request", url("/oauth/request_token")};
    args.insert(args.end(), way.begin(), way.end());
    SCOPED_TRACE(way.empty() ? "default" : way.back());
    e2e::RunResult r = kelvorin(args, consumer);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(exported(r.out, "KELVORIN_TOKEN"), "<absent>") << r.out;
    EXPECT_NE(exported(r.out, "KELVORIN_TOKEN_SECRET"), "<absent>") << r.out;
    EXPECT_EQ(exported(r.out, "KELVORIN_REPLY_oauth_callback_confirmed"), "true") << r.out;
  }
  // A service's own fields (Evernote's edam_noteStoreUrl, say) reach the
  // user under shell-safe names; the recording server's /echo answers a
  // GET with its target, so the query is the reply.
  loopback::Server echo;
  ASSERT_TRUE(echo.start());
  e2e::RunResult own = kelvorin(
      {"token", "request", "-s", "--token-method", "GET", "--in-query",
       echo.url("/echo?aaa=1&oauth_token=t1&oauth_token_secret=s1&edam-note.Url=https%3A%2F%2F"
                "n.example%2Fshard%2Fs1&quote=it%27s")},
      consumer);
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(exported(own.out, "KELVORIN_TOKEN"), "t1") << own.out;
  EXPECT_EQ(exported(own.out, "KELVORIN_TOKEN_SECRET"), "s1");
  EXPECT_EQ(exported(own.out, "KELVORIN_REPLY_edam_note_Url"), "https://n.example/shard/s1")
      << own.out;
  EXPECT_EQ(exported(own.out, "KELVORIN_REPLY_quote"), "it's") << own.out;
  EXPECT_EQ(own.out.find("KELVORIN_REPLY_oauth_token="), std::string::npos) << own.out;

  e2e::RunResult body_with_get = kelvorin(
      {"token", "request", "--token-method", "GET", "--in-body", url("/oauth/request_token")},
      consumer);
  EXPECT_EQ(body_with_get.status, 2);
  EXPECT_EQ(body_with_get.err,
            "kelvorin: token request: --in-body needs --token-method POST\n");
  e2e::RunResult put = kelvorin(
      {"token", "request", "--token-method", "PUT", url("/oauth/request_token")}, consumer);
  EXPECT_EQ(put.status, 2);
}

}  // namespace

namespace {

// The oauth_nonce of an Authorization header value.
std::string nonce_of(const std::string &authorization) {
  const size_t at = authorization.find("oauth_nonce=\"");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + std::strlen("oauth_nonce=\"");
  return authorization.substr(start, authorization.find('"', start) - start);
}

// A self-signed certificate for 127.0.0.1, and a directory that trusts it
// by its hashed name (as --capath wants).
struct TestCa {
  std::string dir, cert, key, hashed_dir;
  bool make(const std::string &parent) {
    dir = parent + "/tls";
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    hashed_dir = dir + "/cas";
    if (mkdir(dir.c_str(), 0700) != 0 || mkdir(hashed_dir.c_str(), 0700) != 0) return false;
    e2e::RunResult made = e2e::run_program(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
         "-out", cert},
        {});
    if (made.status != 0) return false;
    write_file(hashed_dir + "/cert.pem", e2e::read_file(cert));
    return e2e::run_program({"/usr/bin/openssl", "rehash", hashed_dir}, {}).status == 0;
  }
};

// curl's exit statuses for the failures curl has too, each against a real
// loopback peer (or a name under .invalid, which never resolves), and the
// TLS options that mend the certificate failure.
TEST_F(Tool, TransferFailuresExitWithCurlsNumbers) {
  TestCa ca;
  ASSERT_TRUE(ca.make(provider.dir));
  loopback::Server tls, plain;
  ASSERT_TRUE(tls.start({"--tls", ca.cert, ca.key}));
  ASSERT_TRUE(plain.start());
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  const std::string secure = tls.url("/echo", "https");
  const std::string ca_pem = e2e::read_file(ca.cert);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *message;  // how standard error starts; null: empty
  };
  const Case cases[] = {
      {"no connection: 7",
       {"get", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"},
       "",
       7,
       "kelvorin: request failed: connection refused: GET http://127.0.0.1:"},
      {"a name that does not resolve: 6",
       {"request", "http://kelvorin-test.invalid/x"},
       "",
       6,
       "kelvorin: request failed: host name not found: GET http://kelvorin-test.invalid/x"},
      {"a server that never answers, -m 1: 28",
       {"request", "-m", "1", "http://127.0.0.1:" + std::to_string(silent.port) + "/x"},
       "",
       28,
       "kelvorin: request failed: timed out"},
      {"fractions of a second, as curl takes them: 28",
       {"request", "--max-time", "0.5", "http://127.0.0.1:" + std::to_string(silent.port) + "/x"},
       "",
       28,
       "kelvorin: request failed: timed out"},
      {"an untrusted certificate: 60",
       {"request", secure},
       "",
       60,
       "kelvorin: request failed: TLS certificate not trusted"},
      {"TLS to a server that speaks plain HTTP: 35",
       {"request", plain.url("/echo", "https")},
       "",
       35,
       "kelvorin: request failed: TLS handshake failed"},
      {"-f on 404: 22",
       {"request", "-f", plain.url("/status/404")},
       "",
       22,
       "kelvorin: request failed: the server answered with status 404"},
      {"-s: the status alone tells",
       {"request", "-s", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"},
       "",
       7,
       nullptr},
      {"--cacert trusts the certificate", {"request", "--cacert", ca.cert, secure}, "", 0, nullptr},
      {"--cacert - reads it from standard input",
       {"request", "--cacert", "-", secure},
       ca_pem,
       0,
       nullptr},
      {"--capath trusts a directory of hashed names",
       {"request", "--capath", ca.hashed_dir, secure},
       "",
       0,
       nullptr},
      {"-k checks nothing", {"request", "-k", secure}, "", 0, nullptr},
      {"--retry needs a count",
       {"request", "--retry", "many", secure},
       "",
       2,
       "kelvorin: option '--retry' needs a whole number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = kelvorin(c.args, credentials(), c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.out, "/echo");
    }
    expect_no_secret(r);
  }
}

// -L follows redirects and --retry tries again, each attempt signed afresh:
// the recording server sees a new nonce every time.
TEST_F(Tool, RedirectsAndRetriesAreSignedAfresh) {
  loopback::Server server;
  ASSERT_TRUE(server.start());
  e2e::RunResult followed = kelvorin({"request", "-sSL", server.url("/redirect")});
  ASSERT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.out, "landed");
  std::vector<loopback::Request> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/landed");
  EXPECT_NE(nonce_of(sent[0].header("Authorization")), "<none>");
  EXPECT_NE(nonce_of(sent[1].header("Authorization")), nonce_of(sent[0].header("Authorization")));

  // Without -L (and without CURLOPT_FOLLOWLOCATION) the redirect is the reply.
  e2e::RunResult kept = kelvorin({"request", server.url("/redirect")});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "redirect body");
  // --max-redirs 0: the same.
  e2e::RunResult none = kelvorin({"request", "-L", "--max-redirs", "0", server.url("/redirect")});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "redirect body");

  // A 503 twice: --retry 1 sends two requests, the second with a nonce of
  // its own; the last reply is the result, and -f makes it 22.
  const size_t before = server.requests().size();
  e2e::RunResult retried = kelvorin({"request", "--retry", "1", "-f", server.url("/status/503")});
  EXPECT_EQ(retried.status, 22) << retried.err;
  sent = server.requests();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_NE(nonce_of(sent[before].header("Authorization")),
            nonce_of(sent[before + 1].header("Authorization")));

  // -v with -L: no one base string, said so; the request line still shown.
  e2e::RunResult verbose = kelvorin({"request", "-vL", server.url("/redirect")});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("signed afresh"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("> GET " + server.url("/redirect")), std::string::npos)
      << verbose.err;
}

// -o streams the body into the file (put in place at the end, left out
// when --fail refuses the reply); -i puts the headers first; -# draws a
// bar on standard error; -T streams a file up.
TEST_F(Tool, OutputFilesProgressAndUploads) {
  loopback::Server server;
  ASSERT_TRUE(server.start());
  const std::string dir = provider.dir + "/output";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string big = dir + "/big.bin";

  e2e::RunResult download = kelvorin({"request", "-o", big, server.url("/bytes/300000")});
  ASSERT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(download.out, "");
  // Standard error is no terminal here: no meter.
  EXPECT_EQ(download.err, "");
  const std::string got = e2e::read_file(big);
  ASSERT_EQ(got.size(), 300000u);
  EXPECT_EQ(got.substr(0, 3), "abc");

  e2e::RunResult bar = kelvorin({"request", "-#", "-o", big, server.url("/bytes/300000")});
  ASSERT_EQ(bar.status, 0) << bar.err;
  EXPECT_NE(bar.err.find("####"), std::string::npos) << bar.err;
  EXPECT_NE(bar.err.find("100.0%"), std::string::npos) << bar.err;
  e2e::RunResult quiet_bar =
      kelvorin({"request", "-s#", "-o", dir + "/small.bin", server.url("/bytes/10")});
  EXPECT_EQ(quiet_bar.err, "");

  // On a terminal (script(1) gives the command one) the meter shows the
  // bytes received; -s keeps it quiet there too.
  for (const bool silent : {false, true}) {
    std::string command = std::string("'") + TOOL + "' request " + (silent ? "-s " : "") +
                          "-o '" + dir + "/tty.bin' '" + server.url("/bytes/200000") + "'";
    e2e::RunResult tty = e2e::run_program(
        {"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"},
        with_env(credentials(), "SHELL=/bin/sh"));
    EXPECT_EQ(tty.status, 0) << tty.out << tty.err;
    if (silent) {
      EXPECT_EQ(tty.out, "");
    } else {
      EXPECT_NE(tty.out.find("195.3K of   195.3K 100%"), std::string::npos) << tty.out;
    }
  }
  unlink((dir + "/tty.bin").c_str());

  const std::string with_headers = dir + "/with-headers.txt";
  e2e::RunResult included = kelvorin({"request", "-i", "-o", with_headers, server.url("/landed")});
  ASSERT_EQ(included.status, 0) << included.err;
  const std::string file = e2e::read_file(with_headers);
  EXPECT_EQ(file.rfind("HTTP/1.", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 8), "\r\nlanded");

  const std::string refused = dir + "/refused.txt";
  e2e::RunResult failed = kelvorin({"request", "-f", "-o", refused, server.url("/status/404")});
  EXPECT_EQ(failed.status, 22);
  EXPECT_NE(access(refused.c_str(), F_OK), 0) << "a refused reply left a file";
  e2e::RunResult kept = kelvorin({"request", "--fail-with-body", "-o", refused, server.url("/status/404")});
  EXPECT_EQ(kept.status, 22);
  EXPECT_EQ(e2e::read_file(refused), "status 404 body");
  // Nothing but the files asked for is left in the directory.
  int entries = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d)) entries += entry->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(entries, 4);

  // -T streams the file up; the server got every byte, signed with its hash.
  e2e::RunResult up = kelvorin({"request", "-T", big, server.url("/echo")});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out.size(), 300000u);
  loopback::Request sent = server.requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_TRUE(sent.body == got) << "the server got other bytes";
  EXPECT_NE(sent.header("Authorization").find("oauth_body_hash="), std::string::npos);
}

}  // namespace
