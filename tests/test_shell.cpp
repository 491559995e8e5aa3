// Shell-command transport: escaping, the command lines built from the
// built-in and user templates, injection safety, and real curl against the
// loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "kelvorin.h"
#include "oauth_http.h"
#include "support/loopback_server.h"
#include "support/hostile.h"

namespace {

using loopback::Reply;
using loopback::ScopedEnv;
using loopback::TempDir;

const char kBuiltinPost[] = "curl -sA 'kelvorin-agent/1.0.1' -d '%p' '%u' ";
const char kBuiltinGet[] = "curl -sA 'kelvorin-agent/1.0.1' '%u' ";

std::string printargs() {
  return std::string("'") + KELVORIN_SOURCE_DIR + "/tests/support/printargs.sh'";
}

// What printargs.sh prints for these arguments.
std::string argv_output(const std::vector<std::string> &args) {
  std::string out;
  for (const auto &a : args) out += "<" + a + ">\n";
  return out;
}

std::string escaped(const char *text) {
  Reply e(oauth_escape_shell(text));
  return e.str();
}

bool exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Values a URL or body may carry that a shell would act on if they were
// not one literal word. MARK stands for the path of a marker file.
const std::vector<std::string> &hostile_values() {
  static const std::vector<std::string> values = {
      "it's",
      "'",
      "''",
      "'\\''",
      "\"double\"",
      "$(touch MARK)",
      "`touch MARK`",
      "a; touch MARK",
      "a | touch MARK",
      "a && touch MARK",
      "a\ntouch MARK",
      "'; touch MARK; '",
      "\"; touch MARK; \"",
      "'$(touch MARK)'",
      "\\'; touch MARK #",
      "%u %p %s %%",
      "${HOME} $HOME ~ * ?",
      "line1\nline2\r\n\ttab",
  };
  return values;
}

std::string with_marker(std::string value, const std::string &marker) {
  for (size_t at; (at = value.find("MARK")) != std::string::npos;) value.replace(at, 4, marker);
  return value;
}

// The rule for single-quoted markers: the first "%u" and the first "%p"
// of the template become the escaped values; every other byte stays.
std::string plain_fill(const std::string &tmpl, const std::string &url, const std::string *body) {
  size_t u = tmpl.find("%u");
  size_t p = body ? tmpl.find("%p") : std::string::npos;
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (i == u) {
      out += escaped(url.c_str());
      i += 2;
    } else if (i == p) {
      out += escaped(body->c_str());
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// ----------------------------------------------------------------------
// Escaping
// ----------------------------------------------------------------------

TEST(EscapeShell, QuoteBecomesFourBytesEverythingElseStays) {
  struct Case {
    const char *text, *expected;
  };
  static const Case cases[] = {
      {"", ""},
      {"no quotes, \"double\" and $(x) stay", "no quotes, \"double\" and $(x) stay"},
      {"'", "'\\''"},
      {"a'b'c", "a'\\''b'\\''c"},
      {"''", "'\\'''\\''"},
      {"end'", "end'\\''"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escaped(c.text), c.expected);
  }
  EXPECT_EQ(oauth_escape_shell(nullptr), nullptr);
}

TEST(EscapeShell, ShellReadsEscapedValueBackAsOneWord) {
  for (const std::string &value : hostile_values()) {
    SCOPED_TRACE(value);
    std::string command = printargs() + " '" + escaped(value.c_str()) + "'";
    Reply out(oauth_exec_shell(command.c_str()));
    EXPECT_EQ(out.str(), argv_output({value}));
  }
}

// ----------------------------------------------------------------------
// Running commands
// ----------------------------------------------------------------------

TEST(ExecShell, ReturnsAllOutputWhateverTheExitStatus) {
  struct Case {
    const char *command;
    std::string expected;
  };
  const Case cases[] = {
      {"true", ""},
      {"printf 'out'; exit 3", "out"},
      {"head -c 5000 /dev/zero | tr '\\000' x", std::string(5000, 'x')},
      {"printf 'a\\000b'", "a"},  // no length comes back: the text ends at NUL
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Reply out(oauth_exec_shell(c.command));
    ASSERT_FALSE(out.null());
    EXPECT_EQ(out.str(), c.expected);
  }
  EXPECT_EQ(oauth_exec_shell(nullptr), nullptr);
}

// ----------------------------------------------------------------------
// Command lines
// ----------------------------------------------------------------------

// Under templates whose markers stand between single quotes, each marker is
// replaced by the escaped value and nothing else changes.
TEST(CommandTemplate, SingleQuotedMarkersTakeTheEscapedValue) {
  struct Case {
    const char *tmpl;
    bool post;
  };
  static const Case templates[] = {
      {kBuiltinPost, true},
      {kBuiltinGet, false},
      {"prog '%u' --data='%p' '%u' %% %s", true},
      {"prog -d 'x%py' 'u:%u'", true},
  };
  for (const Case &t : templates) {
    for (const std::string &value : hostile_values()) {
      SCOPED_TRACE(std::string(t.tmpl) + " <- " + value);
      std::string url = "http://h/?" + value, body = "b=" + value;
      std::string expected = plain_fill(t.tmpl, url, t.post ? &body : nullptr);
      Reply command(fill_command_template(t.tmpl, url.c_str(), t.post ? body.c_str() : nullptr));
      EXPECT_EQ(command.str(), expected);
    }
  }
}

// A marker outside single quotes in a user template would leave the value
// open to word splitting and expansion; it is still inserted as one literal
// word.
TEST(CommandTemplate, MarkerInAnyQuotingContextYieldsOneLiteralWord) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string marker = dir.file("injected");
  struct Case {
    const char *tail;             // after the printargs program
    const char *prefix, *suffix;  // around the value in the one argument
  };
  static const Case cases[] = {
      {" %u", "", ""},
      {" '%u'", "", ""},
      {" \"%u\"", "", ""},
      {" \"pre %u post\"", "pre ", " post"},
      {" pre%u'post'", "pre", "post"},
      {" \\%u", "", ""},
      {" \"a\\%u\"", "a\\", ""},
      {" \"it's\"%u", "it's", ""},
      {" 'a\"b'%u", "a\"b", ""},
  };
  for (const Case &c : cases) {
    for (const std::string &raw : hostile_values()) {
      std::string value = with_marker(raw, marker);
      std::string tmpl = printargs() + c.tail;
      SCOPED_TRACE(tmpl + " <- " + value);
      ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", tmpl.c_str());
      Reply out(oauth_exec_get(value.c_str(), nullptr));
      EXPECT_EQ(out.str(), argv_output({c.prefix + value + c.suffix}));
    }
  }
  // Both markers of a POST template, each in its own context.
  enum Shape { kUrlThenBody, kBodyThenUrl, kBodyJoinedToUrl };
  struct PostCase {
    const char *tail;
    Shape shape;
  };
  static const PostCase post_cases[] = {
      {" %p \"%u\"", kBodyThenUrl},
      {" \"%u\" %p", kUrlThenBody},
      {" '%p'%u", kBodyJoinedToUrl},
      {" \"%p\"'%u'", kBodyJoinedToUrl},
  };
  for (const PostCase &c : post_cases) {
    for (const std::string &raw : hostile_values()) {
      std::string value = with_marker(raw, marker);
      std::string tmpl = printargs() + c.tail;
      SCOPED_TRACE(tmpl + " <- " + value);
      ScopedEnv post_cmd("OAUTH_HTTP_CMD", tmpl.c_str());
      std::string url = "u" + value, body = "b" + value;
      Reply out(oauth_exec_post(url.c_str(), body.c_str()));
      std::vector<std::string> expected =
          c.shape == kUrlThenBody   ? std::vector<std::string>{url, body}
          : c.shape == kBodyThenUrl ? std::vector<std::string>{body, url}
                                    : std::vector<std::string>{body + url};
      EXPECT_EQ(out.str(), argv_output(expected));
    }
  }
  // bash would read "$'...'" as ANSI-C quoting; whatever the shell, nothing
  // is run.
  for (const std::string &raw : hostile_values()) {
    std::string value = with_marker(raw, marker);
    ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", (printargs() + " $%u").c_str());
    Reply out(oauth_exec_get(value.c_str(), nullptr));
  }
  EXPECT_FALSE(exists(marker));
}

TEST(CommandTemplate, BuiltinTemplatesRunCurlWithTheValuesAsArguments) {
  // A stand-in curl first on the search path shows the exact arguments the
  // built-in templates hand over.
  TempDir bin;
  ASSERT_FALSE(bin.path.empty());
  std::string fake = bin.file("curl");
  loopback::write_file(fake, "#!/bin/sh\nexec " + printargs() + " \"$@\"\n");
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  std::string path = bin.path + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ScopedEnv search_path("PATH", path.c_str());
  ScopedEnv post_cmd("OAUTH_HTTP_CMD", nullptr);
  ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", nullptr);
  std::string marker = bin.file("injected");

  for (const std::string &raw : hostile_values()) {
    std::string value = with_marker(raw, marker);
    SCOPED_TRACE(value);
    std::string url = "http://h/p?q=" + value;
    Reply post(oauth_exec_post(url.c_str(), value.c_str()));
    EXPECT_EQ(post.str(), argv_output({"-sA", "kelvorin-agent/1.0.1", "-d", value, url}));
    Reply get(oauth_exec_get(url.c_str(), value.c_str()));
    EXPECT_EQ(get.str(), argv_output({"-sA", "kelvorin-agent/1.0.1", url + "?" + value}));
  }
  EXPECT_FALSE(exists(marker));
}

TEST(CommandTemplate, MarkersAreReplacedOnceInTemplateOrder) {
  struct Case {
    const char *tail;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {" '%u' '%p'", {"U", "B"}},
      {" '%p' '%u'", {"B", "U"}},
      {" '%u' %% %s %u '%p' %p", {"U", "%%", "%s", "%u", "B", "%p"}},
  };
  for (const Case &c : cases) {
    std::string tmpl = printargs() + c.tail;
    SCOPED_TRACE(tmpl);
    ScopedEnv post_cmd("OAUTH_HTTP_CMD", tmpl.c_str());
    Reply out(oauth_exec_post("U", "B"));
    EXPECT_EQ(out.str(), argv_output(c.args));
  }
}

TEST(CommandTemplate, GetJoinsQueryAndLeavesBodyMarker) {
  std::string tmpl = printargs() + " '%u' %p";
  ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", tmpl.c_str());
  struct Case {
    const char *query;
    const char *arg;
  };
  static const Case cases[] = {
      {nullptr, "http://h/p"}, {"", "http://h/p?"}, {"a=1&b='2'", "http://h/p?a=1&b='2'"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query ? c.query : "(null)");
    Reply out(oauth_exec_get("http://h/p", c.query));
    EXPECT_EQ(out.str(), argv_output({c.arg, "%p"}));
  }
}

// A command is never cut: a long signed URL and body arrive whole.
TEST(CommandTemplate, LongValuesArriveWhole) {
  std::string url = "http://h/p?q=" + std::string(5000, 'u') + "'" + std::string(100, 'v');
  std::string body = std::string(3000, 'b') + "'end";
  ScopedEnv post_cmd("OAUTH_HTTP_CMD", (printargs() + " '%u' '%p'").c_str());
  Reply out(oauth_exec_post(url.c_str(), body.c_str()));
  EXPECT_EQ(out.str(), argv_output({url, body}));
}

TEST(CommandTemplate, TemplateWithoutMarkersPrintsMessageAndRunsNothing) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string marker = dir.file("ran");
  std::string touch = "touch '" + marker + "'";
  struct Case {
    const char *variable;
    std::string tmpl;
    bool post;
  };
  const Case cases[] = {
      {"OAUTH_HTTP_CMD", "", true},
      {"OAUTH_HTTP_CMD", touch + " '%u'", true},
      {"OAUTH_HTTP_CMD", touch + " '%p'", true},
      {"OAUTH_HTTP_GET_CMD", "", false},
      {"OAUTH_HTTP_GET_CMD", touch + " '%p'", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.tmpl);
    ScopedEnv env(c.variable, c.tmpl.c_str());
    testing::internal::CaptureStderr();
    char *out = c.post ? oauth_exec_post("http://h/", "b") : oauth_exec_get("http://h/", "q");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    free(out);
    EXPECT_EQ(err, std::string("\nkelvorin: invalid HTTP command. set the '") + c.variable +
                       "' environment variable.\n\n");
  }
  EXPECT_FALSE(exists(marker));
}

TEST(CommandTemplate, NullArgumentsGiveNullQuietly) {
  ScopedEnv post_cmd("OAUTH_HTTP_CMD", "");
  ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(oauth_exec_post(nullptr, "b"), nullptr);
  EXPECT_EQ(oauth_exec_post("http://h/", nullptr), nullptr);
  EXPECT_EQ(oauth_exec_get(nullptr, "q"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ----------------------------------------------------------------------
// Real curl against the loopback server
// ----------------------------------------------------------------------

class ShellCurl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  loopback::Server server;
  ScopedEnv post_cmd{"OAUTH_HTTP_CMD", nullptr};
  ScopedEnv get_cmd{"OAUTH_HTTP_GET_CMD", nullptr};
  ScopedEnv no_proxy{"http_proxy", nullptr};
  ScopedEnv no_all_proxy{"ALL_PROXY", nullptr};
};

TEST_F(ShellCurl, PostSendsBodyLiterallyWithUserAgent) {
  TempDir dir;
  std::string marker = dir.file("injected");
  std::string body = with_marker("a='1'&b=\"2\"&c=$(touch MARK)&d=`touch MARK`;|&&x", marker);
  Reply out(oauth_exec_post(server.url("/echo").c_str(), body.c_str()));
  EXPECT_EQ(out.str(), body);
  loopback::Request r = server.only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/echo");
  EXPECT_EQ(r.header("User-Agent"), "kelvorin-agent/1.0.1");
  EXPECT_EQ(r.body, body);
  EXPECT_FALSE(exists(marker));
}

TEST_F(ShellCurl, GetSendsLongQueryWhole) {
  std::string query = "q='x'&r=$(id)&s=" + std::string(5000, 'a');
  Reply out(oauth_exec_get(server.url("/echo").c_str(), query.c_str()));
  EXPECT_EQ(out.str(), "/echo?" + query);
  loopback::Request r = server.only_request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/echo?" + query);
  EXPECT_EQ(r.header("User-Agent"), "kelvorin-agent/1.0.1");
}

TEST_F(ShellCurl, ErrorStatusStillYieldsCurlOutput) {
  Reply out(oauth_exec_get(server.url("/status/500").c_str(), nullptr));
  EXPECT_EQ(out.str(), "status 500 body");
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile input: values built to break out of their quoting
// ---------------------------------------------------------------------------

namespace {

using hostile::escape;
using test_support::scaled;
using test_support::Text;

// Values built to break out of their quoting, in templates that put the
// marker in every quoting context, short and past the kernel's limit of one
// argument (128 KiB): nothing in a value may run; a short command comes back
// as a text, one too long to start as null.
TEST(ShellHostile, ShellValuesNeverRun) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string marker = dir.path + "/ran";
  const std::string payloads[] = {
      "';touch " + marker + ";'",   "\";touch " + marker + ";\"",
      "$(touch " + marker + ")",    "`touch " + marker + "`",
      "x\ntouch " + marker + "\n",  "'\\''$(touch " + marker + ")'\\''",
      "\\';touch " + marker + ";#",
  };
  const char *templates[] = {"echo '%u'", "echo \"%u\"", "echo %u", "echo x%uy"};
  // Under valgrind the long value stays below the limit: valgrind cannot
  // survive an exec that the kernel refuses, and says so for the child.
  const size_t long_size = scaled(size_t{1} << 20, size_t{100} << 10);
  for (const char *t : templates) {
    setenv("OAUTH_HTTP_GET_CMD", t, 1);
    for (const std::string &p : payloads) {
      for (size_t pad : {size_t{0}, long_size}) {
        SCOPED_TRACE(std::string(t) + " <- " + escape(p) + " padded by " + std::to_string(pad));
        std::string value = std::string(pad, 'a') + p;
        Text out(oauth_exec_get(value.c_str(), nullptr));
        // A command past the argument limit cannot start: null.
        if (pad == 0) {
          ASSERT_NE(out, nullptr);
        }
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a value ran as a command";
        unlink(marker.c_str());
      }
    }
  }
  unsetenv("OAUTH_HTTP_GET_CMD");
}

}  // namespace
