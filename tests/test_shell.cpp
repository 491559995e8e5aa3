// SPDX-License-Identifier: MIT
// Shell-command transport: escaping, running commands, the templates a user
// may set and the ones refused, the built-in curl commands seen through a
// stand-in, and real curl against the loopback server with hostile values,
// failures, timeouts and the process list.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"
#include "shell_transport.h"
#include "support/loopback_server.h"
#include "support/hostile.h"
#include "support/children.h"
#include "support/ports.h"

namespace {

using loopback::Reply;
using loopback::ScopedEnv;
using loopback::TempDir;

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
      "-K /dev/null",
      "@/etc/hostname",
      "trailing\n\n",
  };
  return values;
}

std::string with_marker(std::string value, const std::string &marker) {
  for (size_t at; (at = value.find("MARK")) != std::string::npos;) value.replace(at, 4, marker);
  return value;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string invalid_message(const char *variable) {
  return std::string("\nkelvorin: invalid HTTP command. set the '") + variable +
         "' environment variable.\n\n";
}

// Runs one shell-transport call with standard error captured.
struct Captured {
  std::string reply;
  bool null;
  std::string err;
};

Captured capture_call(const char *url, const char *body, bool post, const char *query = nullptr) {
  testing::internal::CaptureStderr();
  char *out = post ? oauth_exec_post(url, body) : oauth_exec_get(url, query);
  Captured c{out ? out : "", out == nullptr, testing::internal::GetCapturedStderr()};
  free(out);
  return c;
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
      {"head -c 3000000 /dev/zero | tr '\\000' y", std::string(3000000, 'y')},
      {"printf 'a\\000b'", "a"},  // no length comes back: the text ends at NUL
      {"kill -9 $$", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Reply out(oauth_exec_shell(c.command));
    ASSERT_FALSE(out.null());
    EXPECT_EQ(out.str(), c.expected);
  }
  EXPECT_EQ(oauth_exec_shell(nullptr), nullptr);
}

// A descriptor the caller left inheritable (a socket of a transfer running on
// another thread, say) never reaches a command, whichever way it is started.
TEST(ExecShell, CommandsGetOnlyTheStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  std::string probe = "for fd in 3 4 " + std::to_string(leaked) +
                      "; do [ -e /proc/$$/fd/$fd ] && printf 'open %s;' $fd; done; printf done; :";
  Reply direct(oauth_exec_shell(probe.c_str()));
  EXPECT_EQ(direct.str(), "done");
  // A template sees neither the caller's descriptor nor the pipes that
  // brought the values in.
  ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", (probe + " '%u'").c_str());
  ScopedEnv post_cmd("OAUTH_HTTP_CMD", (probe + " '%u' '%p'").c_str());
  Reply get(oauth_exec_get("http://h/", "q"));
  EXPECT_EQ(get.str(), "done");
  Reply post(oauth_exec_post("http://h/", "b"));
  EXPECT_EQ(post.str(), "done");
  close(leaked);
}

// ----------------------------------------------------------------------
// Templates from the environment
// ----------------------------------------------------------------------

// The script is made from the template alone: no value can be part of the
// text the shell parses. Each marker becomes a quoted reference that fits
// where it stands.
TEST(TemplateScript, MarkersBecomeQuotedReferences) {
  const std::string get_preamble =
      "kelvorin_url=$(cat <&3; echo .); kelvorin_url=${kelvorin_url%.}; exec 3<&-\n";
  const std::string post_preamble =
      get_preamble +
      "kelvorin_body=$(cat <&4; echo .); kelvorin_body=${kelvorin_body%.}; exec 4<&-\n";
  struct Case {
    const char *tmpl;
    bool post;
    const char *script;  // after the preamble
  };
  static const Case cases[] = {
      {"prog '%u'", false, "prog ''\"${kelvorin_url}\"''"},
      {"prog \"%u\"", false, "prog \"${kelvorin_url}\""},
      {"prog %u", false, "prog \"${kelvorin_url}\""},
      {"prog x%uy", false, "prog x\"${kelvorin_url}\"y"},
      {"prog \\%u \"a\\%u\"", false, "prog \"${kelvorin_url}\" \"a\\%u\""},
      {"prog \"a\\%u\"", false, "prog \"a\\\\${kelvorin_url}\""},
      {"prog $%u", false, "prog \\$\"${kelvorin_url}\""},
      {"prog -d '%p' '%u' %p %u", true,
       "prog -d ''\"${kelvorin_body}\"'' ''\"${kelvorin_url}\"'' %p %u"},
      {"prog \"$HOME\" %u | tr a b > out 2>&1", false,
       "prog \"$HOME\" \"${kelvorin_url}\" | tr a b > out 2>&1"},
      {"prog -H \"Date: $(date)\" %u", false, "prog -H \"Date: $(date)\" \"${kelvorin_url}\""},
      {"prog '%u' %p", false, "prog ''\"${kelvorin_url}\"'' %p"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpl);
    Reply script(ShellTemplateScript(c.tmpl, c.post));
    EXPECT_EQ(script.str(), (c.post ? post_preamble : get_preamble) + c.script);
  }
}

// The shell reads the values back exactly, whatever the quoting around the
// marker, and runs nothing that is in them.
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
      {" $%u", "$", ""},
      {" \"$%u\"", "$", ""},
  };
  for (const Case &c : cases) {
    for (const std::string &raw : hostile_values()) {
      // A URL begins with a letter; the rest is the hostile value.
      std::string value = "u" + with_marker(raw, marker);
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
  EXPECT_FALSE(exists(marker));
}

// The rule, in one table: a marker stands only in an argument of a command
// whose name is a literal word; wrappers put the word where their command
// stands under the same rule; command names, assignments and redirections
// hold no marker and no expansion. Templates of the first kind run (the
// output shows what reached the program); each of the second kind starts
// with "touch RAN;", which would show a refusal that came too late, and is
// refused before anything runs. The values would leave INJ behind, were
// any of them run.
TEST(CommandTemplate, RuleDecidesWhichTemplatesRunAndWhichAreRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string ran = dir.file("ran"), injected = dir.file("injected");
  const std::string url = with_marker("u'$(touch MARK)`touch MARK`", injected);
  const std::string body = with_marker("b\";touch MARK;\"", injected);
  const std::string pa = printargs();
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  struct Case {
    std::string tmpl;
    bool post;
    bool runs;
    std::string output;  // what a template that runs prints
  };
  auto runs = [](std::string tmpl, std::string output, bool post = false) {
    return Case{std::move(tmpl), post, true, std::move(output)};
  };
  auto refused = [](std::string tmpl, bool post = false) {
    return Case{std::move(tmpl), post, false, ""};
  };
  const std::vector<Case> cases = {
      // A marker as an argument, whole, quoted or joined to literal text.
      runs(pa + " %u", argv_output({url})),
      runs(pa + " '%u' 2>/dev/null", argv_output({url})),
      runs(pa + " '%u' | cat", argv_output({url})),
      runs(pa + " \"$HOME\" %u", argv_output({home, url})),
      runs(pa + " '#' x#y '%u'", argv_output({"#", "x#y", url})),
      runs(pa + " '%u'; true", argv_output({url})),
      runs(pa + " --url=%u", argv_output({"--url=" + url})),
      runs(pa + " '%p' \"%u\"", argv_output({body, url}), true),
      runs("printf %s \"%p\" | " + pa + " %u", argv_output({url}), true),
      runs("LC_ALL=C " + pa + " %u", argv_output({url})),
      // $(...) without a marker, as data.
      runs(pa + " -H \"Date: $(printf kelvorin)\" '%u'",
           argv_output({"-H", "Date: kelvorin", url})),
      runs(pa + " \"$(printf %s x)\"$(printf y) %u", argv_output({"xy", url})),
      // A shell given a script file: what follows are its arguments.
      runs("sh " + pa + " '%u'", argv_output({url})),
      runs("/bin/sh -e " + pa + " -x %u", argv_output({"-x", url})),
      // A shell's -c code under the same rule; the values as its $1.
      runs("sh -c 'printf %s \"$1\"' sh %u", url),
      runs("bash -c 'printf \"<%s>\" \"$@\"' bash %u", "<" + url + ">"),
      // Wrappers with a literal command where their command stands.
      runs("timeout 10 " + pa + " %u", argv_output({url})),
      runs("timeout -s KILL --kill-after=5 10 " + pa + " %u", argv_output({url})),
      runs("env -i A=1 " + pa + " %u", argv_output({url})),
      runs("nice -n 1 " + pa + " %u", argv_output({url})),
      runs("command -p " + pa + " %u", argv_output({url})),
      runs("stdbuf -o0 " + pa + " %u", argv_output({url})),
      runs("setsid -w " + pa + " %u", argv_output({url})),
      runs("timeout 10 env nice " + pa + " %u", argv_output({url})),
      runs("printf '%s\\n' %u | xargs -d '\\n' " + pa, argv_output({url})),
      // Compound commands and functions.
      runs("case %u in u*) printf match;; esac", "match"),
      runs("for x in a b; do printf %s \"$x\"; done; " + pa + " %u", "ab" + argv_output({url})),
      runs("f() { " + pa + " \"$@\"; }; f %u", argv_output({url})),
      runs("if true; then " + pa + " %u; fi", argv_output({url})),
      runs("[ -n %u ] && printf yes", "yes"),
      runs("find . -maxdepth 0 -printf found; " + pa + " %u", "found" + argv_output({url})),

      // Wrappers whose command would be a value.
      refused("timeout 10 %p %u", true),
      refused("env -i %p %u", true),
      refused("nice -n 1 %p %u", true),
      refused("command -p %p %u", true),
      refused("stdbuf -o0 %p %u", true),
      refused("setsid -w %p %u", true),
      refused("exec \"%u\""),
      refused("env %u"),
      refused("env -- %u"),
      refused("env A=%u " + pa),
      refused("env -S 'printf %s %u'"),
      refused("timeout %u " + pa),
      refused("nohup %u"),
      refused("busybox %u"),
      refused("sudo -s " + pa + " %u"),
      refused("chroot / %u"),
      refused("strace -f %u"),
      refused("find . -exec %u \\;"),
      refused("timeout 10 env %p %u", true),
      // Values fed to a command from standard input where a command or a
      // script would stand.
      refused("printf %s %u | xargs env"),
      refused("printf %s %u | xargs sh"),
      refused("printf %s %u | xargs -0 timeout 1"),
      refused("printf %s '%u' | xargs sh -c"),
      // Shells reading code from a value, standard input or a string.
      refused("sh %u"),
      refused("sh -c %u"),
      refused("sh -c 'printf %s \"%u\"'"),
      refused("/bin/sh -c \"printf %s '%u'\""),
      refused("bash -c 'printf %s %u'"),
      refused("env sh -c 'printf %s \"%u\"'"),
      refused("sh -c '$1' sh %u"),
      refused("printf %s %u | sh"),
      refused("printf %s %u | bash -s"),
      refused("sh /dev/stdin %u"),
      refused("sh -s " + pa + " %u"),
      refused("bash -k " + pa + " X=%u"),
      refused("sh -c \"$(printf %s '%u')\""),
      refused("sh -c \"sh -c 'eval %s'\" %u"),
      // Code runners and commands that set variables.
      refused("eval \"printf %s '%u'\""),
      refused("eval printf %s %u"),
      refused("command eval 'printf %s \"%u\"'"),
      refused("x='%u'; eval \"$x\""),
      refused("trap 'printf %u' EXIT"),
      refused("alias p='printf %s %u'"),
      refused(". '%u'"),
      refused("source %u"),
      refused("ssh localhost printf %s '%u'"),
      refused("printf %s %u | read x"),
      refused("export %u"),
      refused("export X=%u; " + pa),
      refused("declare X=%u"),
      refused("let x=%u"),
      refused("printf -v PATH %s %u"),
      refused("for f in %u; do cat <\"$f\"; done"),
      refused("set -- %u; cat <\"$1\""),
      refused("set -k; " + pa + " X=%u"),
      refused("cd %u && printf x >out"),
      refused("[[ %u -eq 1 ]]"),
      refused("[ -v %u ]"),
      refused("[ %p %u ]", true),
      refused("printf %p PATH %u", true),
      refused("jobs -x %u"),
      refused("jobs %p %u", true),
      refused("test -n x -a -v %u"),
      refused("(( x = %u ))"),
      // The value as the command, an assignment or a file name, directly or
      // through an expansion.
      refused("%u"),
      refused("'%u' -x"),
      refused("X=1 %u"),
      refused("X=%u " + pa),
      refused("PATH=%u " + pa),
      refused("printf x; %u"),
      refused("printf x && \"%u\""),
      refused("f=%u; echo %p >$f", true),
      refused("f=%u; cat <$f"),
      refused("cat < %u"),
      refused("printf x > '%u'"),
      refused("printf x 2>>\"%u\""),
      refused("printf x >&%u"),
      refused("printf %s %u; cat <\"$_\""),
      refused(pa + " %u >\"$HOME/out\""),
      refused("x=$(cat); " + pa + " \"$x\" %u"),
      refused("$CMD '%u'"),
      refused("\"$HOME\"/bin/x %u"),
      refused("$(printf printf) %s %u"),
      refused("{eval,x} %u"),
      refused("/bin/ech? '%u'"),
      refused(pa + " /etc/*%u"),
      // A value in code the shell reads again.
      refused("printf %s \"$(printf %s \"%u\")\""),
      refused("printf %s $(printf %s '%u')"),
      refused("printf %s `printf %s '%u'`"),
      refused("printf %s \"`echo '%u'`\""),
      refused("printf %s `date` '%u'"),
      refused("printf %s $((%u))"),
      refused("printf %s $[%u]"),
      refused("printf %s \"${X:-%u}\""),
      refused("printf %s ${X:-'%u'}"),
      refused("printf %s $'%u'"),
      refused("printf %s \"$(case x in x) echo;; esac)\" %u"),
      // Here-documents, comments, and what is no complete command.
      refused("curl -q -s -K- <<EOF\nurl = \"%u\"\nEOF\n"),
      refused("cat <<-EOF\n%u\nEOF\n"),
      refused("cat <<<%u"),
      refused("printf x # %u"),
      refused("printf x\n#%u\n"),
      refused("printf %s '%u' # %p", true),
      refused("printf %s '%u"),
      refused("printf %s \"%u"),
      refused("printf %s %u\\"),
      refused("printf %s \"$(printf x %u"),
      refused("printf %s '%u' > %p", true),
      refused("%p '%u'", true),
  };
  for (const Case &c : cases) {
    const std::string tmpl = c.runs ? c.tmpl : "touch '" + ran + "'; " + c.tmpl;
    const char *variable = c.post ? "OAUTH_HTTP_CMD" : "OAUTH_HTTP_GET_CMD";
    SCOPED_TRACE(std::string(c.runs ? "runs: " : "refused: ") + tmpl);
    ScopedEnv env(variable, tmpl.c_str());
    Captured out = capture_call(url.c_str(), body.c_str(), c.post);
    if (c.runs) {
      EXPECT_FALSE(out.null) << out.err;
      EXPECT_EQ(out.reply, c.output) << out.err;
    } else {
      EXPECT_TRUE(out.null) << out.reply;
      EXPECT_EQ(out.err, invalid_message(variable));
    }
    EXPECT_FALSE(exists(ran)) << "a refused template ran";
    unlink(ran.c_str());
  }
  EXPECT_FALSE(exists(injected)) << "a value ran as a command";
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
  // Past the kernel's limit for one argument, as long as the template's
  // command is a shell built-in.
  std::string big = "b'$(x)" + std::string(300000, 'z');
  ScopedEnv builtin_cmd("OAUTH_HTTP_CMD", "printf '%s|' \"%u\"; printf %s \"%p\"");
  Reply whole(oauth_exec_post(url.c_str(), big.c_str()));
  EXPECT_EQ(whole.str(), url + "|" + big);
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
    Captured out = capture_call("http://h/", "b", c.post, "q");
    EXPECT_TRUE(out.null);
    EXPECT_EQ(out.err, invalid_message(c.variable));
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

// No URL begins with anything but a letter (its scheme); "-K..." would be an
// option and "@..." a file to curl. Refused quietly, whatever the template,
// before anything runs.
TEST(CommandTemplate, UrlNotBeginningWithALetterIsRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string ran = dir.file("ran");
  const std::string user = "touch '" + ran + "'; " + printargs() + " '%u' '%p'";
  static const char *const kUrls[] = {"-K/tmp/evil.cfg",
                                      "--config=/tmp/x",
                                      "@/etc/hostname",
                                      " http://h/",
                                      "/local/path",
                                      "1http://h/",
                                      "",
                                      "\thttp://h/",
                                      "\xc3\xa9://h/"};
  for (const char *tmpl : {static_cast<const char *>(nullptr), user.c_str()}) {
    ScopedEnv post_cmd("OAUTH_HTTP_CMD", tmpl);
    ScopedEnv get_cmd("OAUTH_HTTP_GET_CMD", tmpl);
    for (const char *url : kUrls) {
      SCOPED_TRACE(std::string(tmpl ? "user template" : "built-in") + " <- " + url);
      for (bool post : {false, true}) {
        Captured c = capture_call(url, "b", post, "q=1");
        EXPECT_TRUE(c.null);
        EXPECT_EQ(c.err, "");
      }
    }
  }
  EXPECT_FALSE(exists(ran));
}

// ----------------------------------------------------------------------
// The built-in commands, seen through a stand-in curl
// ----------------------------------------------------------------------

class StandInCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bin.path.empty());
    // Prints its arguments, then what came on descriptor 3 and on standard
    // input, and which other descriptors it holds.
    std::string fake = bin.file("curl");
    loopback::write_file(fake,
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                         "if [ -e /proc/$$/fd/3 ]; then printf 'fd3['; cat <&3; printf ']\\n'; fi\n"
                         "printf 'stdin['; cat; printf ']\\n'\n"
                         // (dash holds the script itself at 10)
                         "for fd in 4 5 6 7 8 9; do\n"
                         "  [ -e /proc/$$/fd/$fd ] && printf 'open %s\\n' $fd\n"
                         "done\n"
                         "printf 'ca[%s%s%s]\\n' \"$CURL_CA_BUNDLE\" \"$SSL_CERT_FILE\" "
                         "\"$SSL_CERT_DIR\"\n"
                         "exit \"${FAKE_CURL_EXIT:-0}\"\n");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  }
  TempDir bin;
  std::string path = bin.path + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ScopedEnv search_path{"PATH", path.c_str()};
  ScopedEnv post_cmd{"OAUTH_HTTP_CMD", nullptr};
  ScopedEnv get_cmd{"OAUTH_HTTP_GET_CMD", nullptr};
  ScopedEnv timeout{"CURLOPT_TIMEOUT", nullptr};
  ScopedEnv connect_timeout{"CURLOPT_CONNECTTIMEOUT", nullptr};
};

// The argument vector is the same for every value; URL and body arrive on
// pipes, the URL in a curl config line.
const std::vector<std::string> kFixedCurlArgs = {
    "-q", "-g", "-s", "-A", "kelvorin-agent/1.0.1", "--proto", "=http,https", "--proto-redir",
    "=http,https"};

// The built-in command with its limits (300 and 30 seconds by default).
std::vector<std::string> curl_args(const char *max_time, const char *connect_timeout,
                                   const std::vector<std::string> &tail) {
  std::vector<std::string> args = kFixedCurlArgs;
  if (max_time) args.insert(args.end(), {"--max-time", max_time});
  if (connect_timeout) args.insert(args.end(), {"--connect-timeout", connect_timeout});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

TEST_F(StandInCurl, ValuesTravelOnPipesNeverInArguments) {
  ScopedEnv bundle("CURL_CA_BUNDLE", "/tmp/other-ca.pem");
  ScopedEnv cert_file("SSL_CERT_FILE", "/tmp/other-ca.pem");
  for (const std::string &value : hostile_values()) {
    SCOPED_TRACE(value);
    std::string url = "http://h/p?q=" + value;
    std::vector<std::string> get_args = curl_args("300", "30", {"-K", "-"});
    std::vector<std::string> post_args =
        curl_args("300", "30", {"-K", "/dev/fd/3", "--data-binary", "@-"});

    Reply get(oauth_exec_get(url.c_str(), nullptr));
    std::string get_out = get.str();
    std::string get_argv = argv_output(get_args);
    ASSERT_TRUE(starts_with(get_out, get_argv)) << get_out;
    std::string rest = get_out.substr(get_argv.size());
    EXPECT_TRUE(starts_with(rest, "stdin[url = \"")) << rest;
    EXPECT_EQ(rest.substr(rest.size() - 8), "\n]\nca[]\n") << rest;
    // One config line: a line break in the value is written as \n.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 3) << rest;

    Reply post(oauth_exec_post(url.c_str(), value.c_str()));
    std::string post_argv = argv_output(post_args);
    std::string post_out = post.str();
    ASSERT_TRUE(starts_with(post_out, post_argv)) << post_out;
    rest = post_out.substr(post_argv.size());
    EXPECT_TRUE(starts_with(rest, "fd3[url = \"")) << rest;
    EXPECT_NE(rest.find("]\nstdin[" + value + "]\nca[]\n"), std::string::npos) << rest;
  }
}

TEST_F(StandInCurl, LimitsBecomeCurlOptionsAndFailuresGiveNull) {
  ScopedEnv max_time("CURLOPT_TIMEOUT", " 7 ");
  ScopedEnv connect("CURLOPT_CONNECTTIMEOUT", "3");
  Reply get(oauth_exec_get("http://h/", nullptr));
  EXPECT_EQ(get.str(), argv_output(curl_args("7", "3", {"-K", "-"})) +
                           "stdin[url = \"http://h/\"\n]\nca[]\n");
  {
    // No limit (0): no option, curl's own; not a whole number: the default.
    ScopedEnv zero("CURLOPT_TIMEOUT", "0");
    ScopedEnv odd("CURLOPT_CONNECTTIMEOUT", "soon");
    Reply plain(oauth_exec_get("http://h/", nullptr));
    EXPECT_EQ(plain.str(), argv_output(curl_args(nullptr, "30", {"-K", "-"})) +
                               "stdin[url = \"http://h/\"\n]\nca[]\n");
    ScopedEnv zero_connect("CURLOPT_CONNECTTIMEOUT", "0");
    Reply none(oauth_exec_get("http://h/", nullptr));
    EXPECT_EQ(none.str(), argv_output(curl_args(nullptr, nullptr, {"-K", "-"})) +
                              "stdin[url = \"http://h/\"\n]\nca[]\n");
  }
  {
    // Unset: 300 s in all, 30 s to connect.
    ScopedEnv unset_timeout("CURLOPT_TIMEOUT", nullptr);
    ScopedEnv unset_connect("CURLOPT_CONNECTTIMEOUT", nullptr);
    Reply defaults(oauth_exec_post("http://h/", "b"));
    EXPECT_TRUE(starts_with(defaults.str(), argv_output(curl_args("300", "30", {"-K"}))))
        << defaults.str();
  }
  // A curl that fails gives null, not what it printed.
  for (const char *status : {"1", "7", "28", "35"}) {
    SCOPED_TRACE(status);
    ScopedEnv fail("FAKE_CURL_EXIT", status);
    EXPECT_TRUE(Reply(oauth_exec_get("http://h/", nullptr)).null());
    EXPECT_TRUE(Reply(oauth_exec_post("http://h/", "b")).null());
  }
  // No curl on the search path: nothing starts, null.
  ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_TRUE(Reply(oauth_exec_get("http://h/", nullptr)).null());
}

// The built-in command speaks http and https only: a URL of another scheme,
// or of none, is null before curl starts (the stand-in would print its
// arguments), whatever its case.
TEST_F(StandInCurl, OtherSchemesGiveNullBeforeAnythingRuns) {
  static const char *const kRefused[] = {
      "file:///etc/hostname", "FILE:///etc/hostname", "dict://127.0.0.1:1/d:x",
      "gopher://127.0.0.1:1/_x", "telnet://127.0.0.1:1/", "ftp://127.0.0.1/",
      "httpx://h/", "http:/h/", "https:h", "h/path", "localhost:80/"};
  for (const char *url : kRefused) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(Reply(oauth_exec_get(url, nullptr)).null());
    EXPECT_TRUE(Reply(oauth_exec_get(url, "q=1")).null());
    EXPECT_TRUE(Reply(oauth_exec_post(url, "b")).null());
  }
  for (const char *url : {"http://h/", "HTTP://h/", "https://h/", "HtTpS://h/"}) {
    SCOPED_TRACE(url);
    Reply get(oauth_exec_get(url, nullptr));
    EXPECT_TRUE(starts_with(get.str(), argv_output(kFixedCurlArgs))) << get.str();
  }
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
  ScopedEnv timeout{"CURLOPT_TIMEOUT", nullptr};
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
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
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

// Hostile values in the URL and the body, through the built-in commands and
// through templates a user may write: for each, exactly one request whose
// target and body arrive byte for byte, nothing run, no file read or written.
TEST_F(ShellCurl, HostileValuesArriveExactlyOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string marker = dir.file("injected"), written = dir.file("written");
  const std::string secret_file = dir.file("secret"), evil = dir.file("evil.cfg");
  loopback::write_file(secret_file, "FILE CONTENT");
  loopback::write_file(evil,
                       "url = \"" + server.url("/evil") + "\"\noutput = \"" + written + "\"\n");
  // Bytes that curl accepts in a URL (no blanks or control bytes, no
  // fragment), as they would reach a shell or curl's option parser.
  const std::vector<std::string> in_url = {
      "-K" + evil,
      "@" + secret_file,
      "p[1-5]",
      "{a,b}",
      "'q'\"d\"",
      "back\\slash\\",
      "$(touch${IFS}" + marker + ")",
      "`touch${IFS}" + marker + "`",
      ";touch${IFS}" + marker + ";&x=|&<y>",
      "%00%0a",
  };
  const size_t big = 200 << 10;
  std::vector<std::string> in_body = in_url;
  in_body.insert(in_body.end(), {"a b\nc\r\n\td", "x'$(touch " + marker + ")'\n\n", "-K " + evil,
                                 std::string(big, 'x') + "'$(touch " + marker + ")"});

  struct Template {
    const char *name;
    const char *get, *post;  // null: the built-in
    bool passes_body_as_argument;
  };
  static const Template templates[] = {
      {"built-in", nullptr, nullptr, false},
      {"single-quoted", "curl -q -g -s '%u'",
       "printf %s '%p' | curl -q -g -s --data-binary @- '%u'", false},
      {"double-quoted", "curl -q -g -s \"%u\"",
       "printf %s \"%p\" | curl -q -g -s --data-binary @- \"%u\"", false},
      {"unquoted", "curl -q -g -s %u", "printf %s %p | curl -q -g -s --data-binary @- %u", false},
      {"body as an argument", "curl -q -g -s --url %u", "curl -q -g -s --data-raw %p --url '%u'",
       true},
  };
  size_t seen = 0;
  for (const Template &t : templates) {
    ScopedEnv get_env("OAUTH_HTTP_GET_CMD", t.get);
    ScopedEnv post_env("OAUTH_HTTP_CMD", t.post);
    for (const std::string &value : in_url) {
      SCOPED_TRACE(std::string(t.name) + " GET <- " + value);
      Reply out(oauth_exec_get(server.url("/echo").c_str(), ("q=" + value).c_str()));
      EXPECT_EQ(out.str(), "/echo?q=" + value);
      auto all = server.requests();
      ASSERT_EQ(all.size(), seen + 1);
      EXPECT_EQ(all.back().target, "/echo?q=" + value);
      seen = all.size();
    }
    for (const std::string &value : in_body) {
      if (t.passes_body_as_argument && value.size() >= big) continue;  // the kernel's limit
      SCOPED_TRACE(std::string(t.name) + " POST <- " + value.substr(0, 80));
      std::string url = server.url("/echo?u=") + in_url[seen % in_url.size()];
      Reply out(oauth_exec_post(url.c_str(), value.c_str()));
      EXPECT_TRUE(out.str() == value) << out.str().substr(0, 80);
      auto all = server.requests();
      ASSERT_EQ(all.size(), seen + 1);
      EXPECT_EQ(all.back().target, url.substr(url.find("/echo")));
      EXPECT_TRUE(all.back().body == value);
      if (!t.get) {
        EXPECT_EQ(all.back().header("User-Agent"), "kelvorin-agent/1.0.1");
      }
      seen = all.size();
    }
  }
  EXPECT_FALSE(exists(marker));
  EXPECT_FALSE(exists(written));
}

// A failed transfer is null through the built-in commands: nothing listening,
// TLS that fails, a certificate libcurl would refuse. Neither ~/.curlrc nor
// the curl tool's own certificate variables change what is trusted.
TEST_F(ShellCurl, FailuresGiveNullAndCurlConfigurationIsNotRead) {
  TempDir home;
  ASSERT_FALSE(home.path.empty());
  const std::string cert = home.file("cert.pem"), key = home.file("key.pem");
  ASSERT_TRUE(children::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                                     cert}));
  loopback::Server tls;
  ASSERT_TRUE(tls.start({"--tls", cert, key}));
  loopback::write_file(home.file(".curlrc"), "insecure\ngloboff\n");

  const int closed_port = ports::free_loopback_port();  // nothing listens there now
  ASSERT_GT(closed_port, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";

  ScopedEnv home_env("HOME", home.path.c_str());
  ScopedEnv curl_home("CURL_HOME", home.path.c_str());
  ScopedEnv bundle("CURL_CA_BUNDLE", cert.c_str());
  ScopedEnv cert_file("SSL_CERT_FILE", cert.c_str());
  const std::string urls[] = {closed, server.url("/echo", "https"), tls.url("/echo", "https")};
  for (const std::string &url : urls) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(Reply(oauth_exec_get(url.c_str(), "q=1")).null());
    EXPECT_TRUE(Reply(oauth_exec_post(url.c_str(), "b=1")).null());
    // libcurl refuses the same.
    EXPECT_TRUE(Reply(oauth_http_get(url.c_str(), "q=1")).null());
  }
  // curl gives up before it reads a large body (its config line, the URL,
  // is past what it reads): the write to it fails, and the caller's process
  // lives on (no SIGPIPE reaches it).
  const std::string long_url = closed + "?q=" + std::string(200 << 10, 'u');
  const std::string big(4 << 20, 'b');
  EXPECT_TRUE(Reply(oauth_exec_post(long_url.c_str(), big.c_str())).null());
  // With a user template the exit status stays the template's affair.
  ScopedEnv get_env("OAUTH_HTTP_GET_CMD", "curl -q -s '%u'; printf 'exit %s' $?");
  Reply user(oauth_exec_get(closed.c_str(), nullptr));
  EXPECT_EQ(user.str(), "exit 7");
}

// Calls on several threads at once each get their own reply: no descriptor
// of one call reaches the command of another.
TEST_F(ShellCurl, ConcurrentCallsEachGetTheirOwnReply) {
  constexpr int kThreads = 8, kCalls = 6;
  for (const char *tmpl : {static_cast<const char *>(nullptr), "curl -q -g -s '%u'"}) {
    SCOPED_TRACE(tmpl ? tmpl : "built-in");
    ScopedEnv get_env("OAUTH_HTTP_GET_CMD", tmpl);
    ScopedEnv post_env("OAUTH_HTTP_CMD",
                       tmpl ? "printf %s '%p' | curl -q -g -s --data-binary @- '%u'" : nullptr);
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    const std::string base = server.url("/echo");
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string id = std::to_string(t) + "-" + std::to_string(i);
          Reply get(oauth_exec_get(base.c_str(), ("q=" + id).c_str()));
          if (get.str() != "/echo?q=" + id) failures[t].push_back("GET " + id + ": " + get.str());
          std::string body = "b=" + id + std::string(100000, 'x');
          Reply post(oauth_exec_post(base.c_str(), body.c_str()));
          if (post.str() != body) failures[t].push_back("POST " + id);
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    for (const auto &list : failures)
      for (const std::string &failure : list) ADD_FAILURE() << failure;
  }
  EXPECT_EQ(server.requests().size(), 2u * 2 * kThreads * kCalls);
}

// The process ids below the test process, with their argument vectors and
// environments (NUL bytes turned into blanks).
struct ProcessText {
  pid_t pid;
  std::string cmdline, environ_text;
};

std::vector<ProcessText> descendants() {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  if (DIR *proc = opendir("/proc")) {
    while (dirent *entry = readdir(proc)) {
      pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
      if (pid <= 0) continue;
      std::string stat = loopback::read_file("/proc/" + std::string(entry->d_name) + "/stat");
      size_t close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2)
        parent_of.emplace_back(pid, static_cast<pid_t>(ppid));
    }
    closedir(proc);
  }
  std::set<pid_t> family = {getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto &p : parent_of)
      if (family.count(p.second) && !family.count(p.first)) grew = family.insert(p.first).second;
  }
  std::vector<ProcessText> out;
  for (pid_t pid : family) {
    if (pid == getpid()) continue;
    std::string base = "/proc/" + std::to_string(pid);
    ProcessText text{pid, loopback::read_file(base + "/cmdline"),
                     loopback::read_file(base + "/environ")};
    for (char &ch : text.cmdline)
      if (ch == '\0') ch = ' ';
    for (char &ch : text.environ_text)
      if (ch == '\0') ch = ' ';
    out.push_back(text);
  }
  return out;
}

// A PLAINTEXT signature is the secrets themselves. While a silent server
// holds the request, no process started for it shows them in its argument
// vector or its environment; CURLOPT_TIMEOUT then ends the call with null,
// and no process of it is left behind.
TEST_F(ShellCurl, SilentServerSeesNoSecretAndTheTimeoutEndsTheCall) {
  loopback::Server silent;
  ASSERT_TRUE(silent.start({"--mode", "hang"}));
  ScopedEnv limit("CURLOPT_TIMEOUT", "2");
  const char *consumer_secret = "cs-Zq81";
  const char *token_secret = "ts-Wm27";
  char *body = nullptr;
  Reply base(oauth_sign_url2(silent.url("/post?a=1").c_str(), &body, METHOD_PLAINTEXT, nullptr,
                             "ck", consumer_secret, "tk", token_secret));
  Reply signed_body(body);
  Reply signed_url(oauth_sign_url2(silent.url("/get?a=1").c_str(), nullptr, METHOD_PLAINTEXT,
                                   nullptr, "ck", consumer_secret, "tk", token_secret));
  ASSERT_NE(signed_body.str().find(consumer_secret), std::string::npos);
  ASSERT_NE(signed_url.str().find(token_secret), std::string::npos);

  struct Case {
    const char *name;
    const char *tmpl;  // null: the built-in
    bool post;
  };
  static const Case cases[] = {
      {"built-in POST", nullptr, true},
      {"built-in GET", nullptr, false},
      {"user POST", "printf %s \"%p\" | curl -q -g -s --data-binary @- \"%u\"", true},
      {"user GET", "printf 'url = \"%s\"\\n' \"%u\" | curl -q -g -s -K -; printf done", false},
  };
  alarm(300);  // should no limit apply, the run dies instead of hanging
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.post ? "OAUTH_HTTP_CMD" : "OAUTH_HTTP_GET_CMD", c.tmpl);
    std::atomic<bool> done{false};
    char *reply = nullptr;
    std::thread call([&] {
      reply = c.post ? oauth_exec_post(base.text, signed_body.text)
                     : oauth_exec_get(signed_url.text, nullptr);
      done = true;
    });
    bool saw_curl = false;
    while (!done) {
      for (const ProcessText &p : descendants()) {
        if (p.pid == silent.pid || p.pid == server.pid) continue;
        if (p.cmdline.find("curl") != std::string::npos) saw_curl = true;
        for (const char *secret : {consumer_secret, token_secret}) {
          EXPECT_EQ(p.cmdline.find(secret), std::string::npos) << p.cmdline;
          EXPECT_EQ(p.environ_text.find(secret), std::string::npos) << p.cmdline;
        }
      }
      usleep(20 * 1000);
    }
    call.join();
    EXPECT_TRUE(saw_curl);
    EXPECT_EQ(reply, nullptr) << reply;
    free(reply);
    for (const ProcessText &p : descendants())
      EXPECT_EQ(p.cmdline.find("curl"), std::string::npos) << "left behind: " << p.cmdline;
  }
  alarm(0);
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
// argument (128 KiB): nothing in a value may run, and the command's output
// comes back whatever the length (the values never travel as arguments).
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
        // A URL begins with a letter: the payload follows one.
        std::string value = "u" + std::string(pad, 'a') + p;
        Text out(oauth_exec_get(value.c_str(), nullptr));
        ASSERT_NE(out, nullptr);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a value ran as a command";
        unlink(marker.c_str());
      }
    }
  }
  unsetenv("OAUTH_HTTP_GET_CMD");
}

}  // namespace
