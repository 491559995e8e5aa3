// SPDX-License-Identifier: MIT
// Command templates from the environment: the template read as the POSIX
// shell reads it (2.2 Quoting, 2.3 Token Recognition, 2.6 Word Expansions,
// 2.9.1 Simple Commands), far enough to know for every word what the shell
// will do with it, and rendered with each marker as a quoted reference to a
// variable. The main path starts at ShellTemplateScript(), at the end.
//
//   Names            the commands this reading knows: wrappers and their
//                    options, shells, the commands refused or kept literal
//   Words            one word: its text after quote removal and what in it
//                    the shell expands
//   Simple commands  what each word of a simple command is (assignment,
//                    command name, argument, a wrapper's option or command)
//   Reading          the characters: quotes, $(...), operators, redirections
//
// A word is tainted when it holds a marker or an expansion (a parameter or
// $(...)): text this reading cannot show. Tainted words stand only where the
// shell takes a word as data, an argument; where it takes a word as a
// command, a file to redirect, a variable or code, the word must be
// literal. Everything this reading cannot be certain of refuses the
// template.
#include "shell_template.h"

#include <cstring>

#include "text.h"

namespace {

constexpr size_t kNoMarker = static_cast<size_t>(-1);
// sh -c 'sh -c "..."' and $( $( ... ) ): deep enough for any template.
constexpr int kMaxDepth = 4;

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

bool in_list(const char *name, const char *const *list) {
  for (; *list; ++list)
    if (strcmp(name, *list) == 0) return true;
  return false;
}

const char *const kNone[] = {nullptr};

// A program that runs the command its arguments name. Options are those of
// GNU coreutils, util-linux, sudo and bash; one not listed refuses the
// template, since it may take the next word as its argument.
struct Wrapper {
  const char *name;
  const char *short_flags;     // options without an argument
  const char *short_with_arg;  // options whose argument follows (attached or next word)
  const char *short_rest;      // options taking the rest of their word, if any
  const char *short_refused;   // options that run a shell or a string as code
  const char *const *long_flags;
  const char *const *long_with_arg;
  const char *const *long_refused;
  int operands;              // words before the command (timeout's duration)
  bool assignments;          // NAME=VALUE words before the command
  bool feeds;                // its command gets more arguments from standard input
  bool digit_options;        // -NUMBER is an option (nice)
  bool needs_command;        // without a command it starts an interactive shell
};

const char *const kEnvFlags[] = {"--ignore-environment", "--null", "--debug", "--default-signal",
                                 "--ignore-signal", "--block-signal", "--list-signal-handling",
                                 nullptr};
const char *const kEnvArgs[] = {"--unset", "--chdir", nullptr};
const char *const kEnvRefused[] = {"--split-string", nullptr};
const char *const kTimeoutFlags[] = {"--foreground", "--preserve-status", "--verbose", nullptr};
const char *const kTimeoutArgs[] = {"--kill-after", "--signal", nullptr};
const char *const kNiceArgs[] = {"--adjustment", nullptr};
const char *const kSetsidFlags[] = {"--ctty", "--fork", "--wait", nullptr};
const char *const kStdbufArgs[] = {"--input", "--output", "--error", nullptr};
const char *const kTimeFlags[] = {"--append", "--verbose", "--portability", "--quiet", nullptr};
const char *const kTimeArgs[] = {"--format", "--output", nullptr};
const char *const kXargsFlags[] = {"--null", "--interactive", "--no-run-if-empty", "--verbose",
                                   "--exit", "--open-tty", "--eof", "--replace", "--max-lines",
                                   nullptr};
const char *const kXargsArgs[] = {"--arg-file", "--delimiter", "--max-args", "--max-procs",
                                  "--max-chars", "--process-slot-var", nullptr};
const char *const kSudoFlags[] = {"--askpass", "--background", "--bell", "--preserve-env",
                                  "--set-home", "--non-interactive", "--preserve-groups",
                                  "--stdin", "--validate", "--reset-timestamp",
                                  "--remove-timestamp", "--list", nullptr};
const char *const kSudoArgs[] = {"--close-from", "--chdir", "--group", "--host", "--prompt",
                                 "--role", "--type", "--command-timeout", "--other-user",
                                 "--user", nullptr};
const char *const kSudoRefused[] = {"--shell", "--login", "--edit", nullptr};
const char *const kChrootFlags[] = {"--skip-chdir", nullptr};
const char *const kChrootArgs[] = {"--userspec", "--groups", nullptr};

const Wrapper kWrappers[] = {
    {"env", "i0v", "uC", "", "S", kEnvFlags, kEnvArgs, kEnvRefused, 0, true, false, false, false},
    {"timeout", "v", "ks", "", "", kTimeoutFlags, kTimeoutArgs, kNone, 1, false, false, false,
     false},
    {"nice", "", "n", "", "", kNone, kNiceArgs, kNone, 0, false, false, true, false},
    {"nohup", "", "", "", "", kNone, kNone, kNone, 0, false, false, false, false},
    {"setsid", "cfw", "", "", "", kSetsidFlags, kNone, kNone, 0, false, false, false, false},
    {"stdbuf", "", "ioe", "", "", kNone, kStdbufArgs, kNone, 0, false, false, false, false},
    {"command", "pvV", "", "", "", kNone, kNone, kNone, 0, false, false, false, false},
    {"builtin", "", "", "", "", kNone, kNone, kNone, 0, false, false, false, false},
    {"exec", "cl", "a", "", "", kNone, kNone, kNone, 0, false, false, false, false},
    {"time", "pavq", "fo", "", "", kTimeFlags, kTimeArgs, kNone, 0, false, false, false, false},
    {"xargs", "0prtx", "aEdILnPs", "eil", "", kXargsFlags, kXargsArgs, kNone, 0, false, true,
     false, false},
    {"sudo", "AbBEHhKklnNPSv", "CDgprTtUu", "", "sie", kSudoFlags, kSudoArgs, kSudoRefused, 0,
     true, false, false, false},
    {"doas", "nL", "uC", "", "s", kNone, kNone, kNone, 0, false, false, false, false},
    {"chroot", "", "", "", "", kChrootFlags, kChrootArgs, kNone, 1, false, false, false, true},
    {"ionice", "t", "cnpPu", "", "", kNone, kNone, kNone, 0, false, false, false, false},
    {"chrt", "abdefimoprRv", "TPD", "", "", kNone, kNone, kNone, 1, false, false, false, false},
    {"taskset", "acp", "", "", "", kNone, kNone, kNone, 1, false, false, false, false},
    {"busybox", "", "", "", "", kNone, kNone, kNone, 0, false, false, false, false},
};

const Wrapper *find_wrapper(const char *name) {
  for (const Wrapper &w : kWrappers)
    if (strcmp(name, w.name) == 0) return &w;
  return nullptr;
}

// Programs that run a command their arguments name, with options this
// reading does not model: no word of theirs may be tainted, and none may
// name a shell, a wrapper or a code runner.
const char *const kOpaqueWrappers[] = {
    "nsenter",  "unshare",    "setpriv",    "runcon",      "prlimit",    "numactl",
    "strace",   "ltrace",     "valgrind",   "gdb",         "firejail",   "bwrap",
    "proot",    "fakeroot",   "fakechroot", "faketime",    "torsocks",   "proxychains",
    "proxychains4", "setarch", "linux32",   "linux64",     "catchsegv",  "dbus-run-session",
    "dbus-launch", "pkexec",  "eatmydata",  "nocache",     "chpst",      "setuidgid",
    "envdir",   "envuidgid",  "softlimit",  "tini",        "dumb-init",  "daemonize",
    "start-stop-daemon", "cgexec", "sem",   "mpirun",      "srun",       "unbuffer",
    "rlwrap",   "caffeinate", "systemd-run", "systemd-inhibit", "flatpak-spawn", "find",
    nullptr};

// The shells. Those of the POSIX family share its options; the others are
// accepted only as NAME FILE ARGS.
const char *const kPosixShells[] = {"sh",  "bash", "rbash", "dash", "ash", "ksh", "ksh93",
                                    "mksh", "pdksh", "lksh", "zsh",  "yash", "posh", nullptr};
const char *const kOtherShells[] = {"csh", "tcsh", "fish", nullptr};
const char *const kShellLongFlags[] = {"--norc", "--noprofile", "--posix", "--restricted",
                                       "--verbose", "--noediting", "--login", nullptr};
const char *const kShellLongArgs[] = {"--rcfile", "--init-file", nullptr};

// Built-ins that read text as shell code (a string, a file, standard input),
// run a command they are given (jobs -x) or set variables from standard
// input: refused wherever they stand.
const char *const kRefused[] = {"eval",      "source",   ".",       "trap",    "alias",
                                "let",       "fc",       "enable",  "bind",    "complete",
                                "compgen",   "read",     "getopts", "mapfile", "readarray",
                                "coproc",    "function", "[[",      "jobs",    nullptr};
// Programs that hand their arguments (joined) or standard input to a shell.
const char *const kRefusedPrograms[] = {"su",       "runuser", "ssh",  "watch", "script",
                                        "flock",    "parallel", "at",  "batch", "sg",
                                        "newgrp",   "sudoedit", nullptr};

// Commands whose arguments name variables, options of the shell, or the
// directory that later relative names resolve in: only literal words.
const char *const kLiteralArgs[] = {"export", "readonly", "local", "declare", "typeset",
                                    "unset",  "set",      "cd",    "pushd",   "popd",
                                    "hash",   "shopt",    "umask", "ulimit",  "for",
                                    "select", nullptr};

// Words after which the shell still expects a command name.
const char *const kKeepCommandPosition[] = {"if", "then", "else", "elif", "do", "while",
                                            "until", "!", "{", nullptr};

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A program that could turn a word it is given into a command or code (a
// program can run no built-in).
bool names_runner(const char *word) {
  const char *base = base_name(word);
  return find_wrapper(base) || in_list(base, kOpaqueWrappers) || in_list(base, kPosixShells) ||
         in_list(base, kOtherShells) || in_list(base, kRefusedPrograms);
}

// ---------------------------------------------------------------------------
// Words
// ---------------------------------------------------------------------------

enum QuoteState { kUnquoted, kInSingle, kInDouble };
enum AssignmentState { kNamePending, kAssignment, kNotAssignment };

struct Word {
  bool open = false;
  TextBuilder literal = {nullptr, 0, 0};  // its bytes after quote removal, markers left out
  bool has_marker = false;
  bool has_expansion = false;  // $name, $1, $(...), ~: text this reading cannot show
  bool has_glob = false;       // unquoted * or ?, or a closed [...]
  bool open_bracket = false;
  bool has_brace = false;  // an unquoted { or }
  bool digits_only = true;
  AssignmentState assignment = kNamePending;

  ~Word() { text_release(&literal); }
  const char *text() const { return literal.text ? literal.text : ""; }
  bool tainted() const { return has_marker || has_expansion; }
  // A word that is exactly the text it shows.
  bool literal_only() const { return !tainted() && !has_glob; }
};

void word_reset(Word *w) {
  text_release(&w->literal);
  *w = Word{};
}

bool is_name_byte(char ch, bool first) {
  return ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         (!first && ch >= '0' && ch <= '9');
}

// ---------------------------------------------------------------------------
// Simple commands
// ---------------------------------------------------------------------------

// What the next word of the simple command is.
enum Role {
  kCommandName,  // assignments, then the command name
  kArguments,    // the command's arguments: anything
  kLiteralOnly,  // every further word untainted
  kWrapperWords, // a wrapper's options and operands, then its command
  kShellWords,   // a shell's options, then its script file or -c code
};

struct Simple {
  Role role = kCommandName;
  const Wrapper *wrapper = nullptr;
  bool option_argument = false;  // the next word is an option's argument
  bool options_done = false;
  int operands_left = 0;
  bool fed = false;           // words from standard input join its arguments (xargs)
  bool opaque = false;        // kLiteralOnly for an opaque wrapper
  bool set_options = false;   // set: its options
  bool printf_first = false;  // printf: the first argument decides (-v)
  bool test_command = false;  // test and [: -v and -R name variables
  int tainted_words = 0;      // test and [: how many so far
  bool posix_shell = false;
  bool code_next = false;  // -c: the first operand is code
  bool operand_seen = false;
};

struct Reader;
bool check_code(const Reader *reader, const char *code);

struct Lexer {
  const Reader *reader;
  bool substitution;  // inside $(...)
  QuoteState quote = kUnquoted;
  bool redirect_pending = false;
  Word word;
  Simple cmd;
};

// The command name (or the word in a wrapper's command position): a literal
// word, and what it names decides how its own words are read.
bool enter_command(Lexer *lx, const Word &w) {
  if (!w.literal_only()) return false;
  const char *name = w.text();
  if (w.has_brace && strcmp(name, "{") != 0 && strcmp(name, "}") != 0) return false;
  const char *base = base_name(name);
  bool fed = lx->cmd.fed;
  lx->cmd = Simple{};
  lx->cmd.fed = fed;
  if (in_list(name, kKeepCommandPosition)) return !fed;
  if (in_list(name, kRefused) || in_list(base, kRefusedPrograms)) return false;
  // Its patterns end in ')', which this reading would take for the end of
  // the substitution.
  if (lx->substitution && strcmp(name, "case") == 0) return false;
  if (in_list(name, kLiteralArgs)) {
    lx->cmd.role = kLiteralOnly;
    lx->cmd.set_options = strcmp(name, "set") == 0;
  } else if (const Wrapper *wrapper = find_wrapper(base)) {
    lx->cmd.role = kWrapperWords;
    lx->cmd.wrapper = wrapper;
    lx->cmd.operands_left = wrapper->operands;
  } else if (in_list(base, kOpaqueWrappers)) {
    lx->cmd.role = kLiteralOnly;
    lx->cmd.opaque = true;
  } else if (in_list(base, kPosixShells) || in_list(base, kOtherShells)) {
    lx->cmd.role = kShellWords;
    lx->cmd.posix_shell = in_list(base, kPosixShells);
  } else {
    lx->cmd.role = kArguments;
    lx->cmd.printf_first = strcmp(name, "printf") == 0;
    lx->cmd.test_command = strcmp(name, "test") == 0 || strcmp(name, "[") == 0;
  }
  return true;
}

// One option word of a wrapper ("-ab", "-n5", "--name", "--name=value").
bool wrapper_option(Simple *cmd, const char *text) {
  const Wrapper *wrapper = cmd->wrapper;
  if (text[1] == '-') {
    const char *equals = strchr(text, '=');
    size_t length = equals ? static_cast<size_t>(equals - text) : strlen(text);
    char name[32];
    if (length >= sizeof name) return false;
    memcpy(name, text, length);
    name[length] = '\0';
    if (in_list(name, wrapper->long_refused)) return false;
    if (in_list(name, wrapper->long_flags)) return true;
    if (in_list(name, wrapper->long_with_arg)) {
      cmd->option_argument = equals == nullptr;
      return true;
    }
    return false;
  }
  if (wrapper->digit_options) {
    const char *p = text + 1;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '\0' && p != text + 1) return true;
  }
  for (const char *p = text + 1; *p; ++p) {
    if (strchr(wrapper->short_refused, *p)) return false;
    if (strchr(wrapper->short_rest, *p)) return true;
    if (strchr(wrapper->short_with_arg, *p)) {
      cmd->option_argument = p[1] == '\0';
      return true;
    }
    if (!strchr(wrapper->short_flags, *p)) return false;
  }
  return true;
}

bool wrapper_word(Lexer *lx, const Word &w) {
  Simple &cmd = lx->cmd;
  if (cmd.option_argument) {
    cmd.option_argument = false;
    return true;
  }
  if (!cmd.options_done) {
    // A word that may be an option must show what it is: a value starting
    // with '-' would be one, and shift where the command stands.
    if (w.tainted()) return false;
    const char *text = w.text();
    if (text[0] == '-' && text[1] != '\0') {
      if (strcmp(text, "--") == 0) {
        cmd.options_done = true;
        return true;
      }
      return wrapper_option(&cmd, text);
    }
    if (strcmp(text, "-") == 0 && strcmp(cmd.wrapper->name, "env") == 0) return true;
    cmd.options_done = true;
  }
  if (cmd.wrapper->assignments && w.assignment == kAssignment) return !w.tainted();
  // A word that may be an assignment (env A=1) or the command: it must show.
  if (cmd.wrapper->assignments && w.tainted()) return false;
  if (cmd.operands_left > 0) {
    --cmd.operands_left;
    return true;
  }
  bool feeds = cmd.wrapper->feeds;
  if (!enter_command(lx, w)) return false;
  if (feeds) lx->cmd.fed = true;
  return true;
}

bool shell_option(Simple *cmd, const char *text) {
  if (!cmd->posix_shell) return false;
  if (text[0] == '-' && text[1] == '-') {
    if (in_list(text, kShellLongFlags)) return true;
    if (in_list(text, kShellLongArgs)) {
      cmd->option_argument = true;
      return true;
    }
    return false;
  }
  for (const char *p = text + 1; *p; ++p) {
    switch (*p) {
      case 'c': cmd->code_next = true; break;
      case 'o':
      case 'O':
        cmd->option_argument = p[1] == '\0';
        return true;
      case 's':  // commands from standard input
      case 'i':  // interactive: the same
        return false;
      default:
        // Not -k: it would take NAME=VALUE arguments into the environment.
        if (!strchr("abefhlmnprtuvxBCEHPT", *p)) return false;
    }
  }
  return true;
}

// A file the shell would read its commands from that is in fact its
// standard input (or another descriptor).
bool names_standard_input(const char *path) {
  return strcmp(path, "-") == 0 || strcmp(path, "/dev/stdin") == 0 ||
         strncmp(path, "/dev/fd/", 8) == 0 || strncmp(path, "/proc/", 6) == 0 ||
         strcmp(path, "/dev/tty") == 0;
}

bool shell_word(Lexer *lx, const Word &w) {
  Simple &cmd = lx->cmd;
  if (cmd.option_argument) {
    cmd.option_argument = false;
    // -o keyword: as set -k.
    return !w.tainted() && strcmp(w.text(), "keyword") != 0;
  }
  if (!cmd.options_done) {
    if (w.tainted()) return false;
    const char *text = w.text();
    if (strcmp(text, "--") == 0 || strcmp(text, "-") == 0) {
      cmd.options_done = true;
      return true;
    }
    if ((text[0] == '-' || text[0] == '+') && text[1] != '\0') return shell_option(&cmd, text);
    cmd.options_done = true;
  }
  if (cmd.operand_seen) return true;  // the script's arguments
  cmd.operand_seen = true;
  if (!w.literal_only()) return false;
  if (cmd.code_next) return check_code(lx->reader, w.text());
  return !names_standard_input(w.text());
}

// A word of the simple command, once complete.
bool take_word(Lexer *lx, const Word &w) {
  Simple &cmd = lx->cmd;
  switch (cmd.role) {
    case kCommandName:
      if (w.assignment == kAssignment) return !w.tainted();
      return enter_command(lx, w);
    case kArguments:
      if (cmd.printf_first) {
        cmd.printf_first = false;
        // printf -v NAME sets a variable (bash): its words must show, and a
        // value where -v could stand would be read as it.
        if (w.tainted()) return false;
        if (strcmp(w.text(), "-v") == 0) {
          cmd.role = kLiteralOnly;
          return true;
        }
      }
      if (cmd.test_command) {
        // test -v NAME (bash) evaluates an array subscript in NAME, and with
        // it any $(...) there: the names must show. Two values could be
        // "-v" and such a name.
        if (w.tainted() && ++cmd.tainted_words > 1) return false;
        if (!w.tainted() && (strcmp(w.text(), "-v") == 0 || strcmp(w.text(), "-R") == 0)) {
          cmd.role = kLiteralOnly;
          return true;
        }
      }
      // A value in a word that is also a pattern would select file names.
      return !(w.has_marker && w.has_glob);
    case kLiteralOnly:
      if (w.tainted()) return false;
      // set -k (bash): every NAME=VALUE argument, anywhere, joins the
      // command's environment, a value's included.
      if (cmd.set_options && (strcmp(w.text(), "keyword") == 0 ||
                              ((w.text()[0] == '-' || w.text()[0] == '+') && strchr(w.text(), 'k'))))
        return false;
      return !(cmd.opaque && names_runner(w.text()));
    case kWrapperWords: return wrapper_word(lx, w);
    case kShellWords: return shell_word(lx, w);
  }
  return false;
}

// The end of a simple command (an operator, a line break, the end).
bool end_simple(Lexer *lx) {
  const Simple &cmd = lx->cmd;
  bool ok = true;
  switch (cmd.role) {
    case kWrapperWords:
      // Without its command: words from standard input (xargs) would become
      // it, and chroot would start a shell reading standard input.
      ok = !cmd.fed && !cmd.wrapper->needs_command && !cmd.option_argument;
      break;
    case kShellWords: ok = cmd.operand_seen; break;  // else it reads standard input
    case kLiteralOnly: ok = !cmd.fed; break;
    default: break;
  }
  lx->cmd = Simple{};
  return ok;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct Reader {
  const char *text;
  size_t url_at, body_at;  // kNoMarker where there is none
  TextBuilder *out;        // null: only checked
  int depth;
  bool marker_at(size_t i) const { return i == url_at || i == body_at; }
};

void emit(Lexer *lx, const char *text) {
  if (lx->reader->out) text_append_cstr(lx->reader->out, text);
}
void emit_byte(Lexer *lx, char ch) {
  if (lx->reader->out) text_append(lx->reader->out, &ch, 1);
}

void word_open(Lexer *lx) {
  if (!lx->word.open) {
    word_reset(&lx->word);
    lx->word.open = true;
  }
}

// One byte of the word's value; unquoted tells whether the shell saw it
// outside quotes and unescaped.
void word_add(Lexer *lx, char ch, bool unquoted) {
  word_open(lx);
  Word &w = lx->word;
  text_append(&w.literal, &ch, 1);
  if (!(unquoted && ch >= '0' && ch <= '9')) w.digits_only = false;
  if (w.assignment == kNamePending) {
    if (unquoted && ch == '=' && w.literal.length > 1) w.assignment = kAssignment;
    else if (!(unquoted && is_name_byte(ch, w.literal.length == 1)))
      w.assignment = kNotAssignment;
  }
}

// Something in the word the shell does not read literally.
void word_mark_quoted(Lexer *lx) {
  word_open(lx);
  if (lx->word.assignment == kNamePending) lx->word.assignment = kNotAssignment;
  lx->word.digits_only = false;
}

void word_mark_expansion(Lexer *lx) {
  word_open(lx);
  lx->word.has_expansion = true;
  lx->word.digits_only = false;
}

// Ends the current word. An all-digit word directly before '<' or '>' is the
// redirection's descriptor number. False when the word refuses the template.
bool word_close(Lexer *lx, bool before_redirection) {
  Word &w = lx->word;
  if (!w.open) return true;
  w.open = false;
  if (before_redirection && w.digits_only && !lx->redirect_pending) return true;
  if (lx->redirect_pending) {
    // The file to read or write: exactly the text the template shows.
    lx->redirect_pending = false;
    return w.literal_only();
  }
  return take_word(lx, w);
}

void emit_marker(Lexer *lx, const char *reference) {
  word_mark_quoted(lx);
  lx->word.has_marker = true;
  switch (lx->quote) {
    case kInSingle:  // close the single quotes, expand, open them again
      emit(lx, "'\"");
      emit(lx, reference);
      emit(lx, "\"'");
      break;
    case kInDouble: emit(lx, reference); break;
    case kUnquoted:
      emit_byte(lx, '"');
      emit(lx, reference);
      emit_byte(lx, '"');
      break;
  }
}

bool read_script(const Reader *reader, size_t *at, bool substitution);

// "$(" at i: the command substitution, read as a script of its own up to
// its ')'; it holds no marker. *i ends after the ')'.
bool read_substitution(Lexer *lx, size_t *i) {
  const Reader *reader = lx->reader;
  if (reader->depth >= kMaxDepth) return false;
  emit(lx, "$(");
  Reader inner = *reader;
  inner.depth = reader->depth + 1;
  size_t at = *i + 2;
  if (!read_script(&inner, &at, true)) return false;
  emit_byte(lx, ')');
  word_mark_expansion(lx);
  *i = at;
  return true;
}

// The code of sh -c, read under the same rule (it holds no marker).
bool check_code(const Reader *reader, const char *code) {
  if (reader->depth >= kMaxDepth) return false;
  Reader inner{code, kNoMarker, kNoMarker, nullptr, reader->depth + 1};
  size_t at = 0;
  return read_script(&inner, &at, false);
}

// Reads from *at to the end of the text (a substitution: to its closing
// ')', *at then after it), rendering into reader->out. False when refused.
bool read_script(const Reader *reader, size_t *at, bool substitution) {
  const char *tmpl = reader->text;
  Lexer lx;
  lx.reader = reader;
  lx.substitution = substitution;
  int parens = 0;
  size_t i = *at;
  for (;;) {
    char ch = tmpl[i];
    if (ch == '\0') break;
    if (reader->marker_at(i)) {
      if (substitution) return false;  // a value in code the shell reads again
      emit_marker(&lx, i == reader->url_at ? "${kelvorin_url}" : "${kelvorin_body}");
      i += 2;
      continue;
    }
    char next = tmpl[i + 1];
    if (lx.quote == kInSingle) {
      if (ch == '\'') lx.quote = kUnquoted;
      else word_add(&lx, ch, false);
      emit_byte(&lx, ch);
      ++i;
      continue;
    }
    // '$' right before a marker: literal, as the shell reads "$%"; written
    // escaped so that it does not join the reference that follows.
    if (ch == '$' && reader->marker_at(i + 1)) {
      word_add(&lx, '$', false);
      emit(&lx, "\\$");
      ++i;
      continue;
    }
    if (ch == '$' && next == '(') {
      // $(( )) is arithmetic, which evaluates text as expressions.
      if (tmpl[i + 2] == '(') return false;
      if (!read_substitution(&lx, &i)) return false;
      continue;
    }
    // Backticks nest quotes by rules of their own; ${...} and $[...] nest
    // words and arithmetic; $'...' and $"..." quote in ways sh and bash
    // read apart.
    if (ch == '`' || (ch == '$' && (next == '{' || next == '['))) return false;
    if (lx.quote == kUnquoted && ch == '$' && (next == '\'' || next == '"')) return false;
    if (lx.quote == kInDouble) {
      if (ch == '\\') {
        if (reader->marker_at(i + 1)) {  // a literal backslash here, kept as one
          word_add(&lx, '\\', false);
          emit(&lx, "\\\\");
          ++i;
          continue;
        }
        if (next == '\0') return false;
        if (strchr("$`\"\\\n", next)) {
          if (next != '\n') word_add(&lx, next, false);
          emit_byte(&lx, ch);
          emit_byte(&lx, next);
          i += 2;
          continue;
        }
        word_add(&lx, ch, false);
      } else if (ch == '"') {
        lx.quote = kUnquoted;
      } else {
        if (ch == '$') word_mark_expansion(&lx);
        word_add(&lx, ch, false);
      }
      emit_byte(&lx, ch);
      ++i;
      continue;
    }
    // Unquoted.
    switch (ch) {
      case '\\':
        if (reader->marker_at(i + 1)) {  // it would quote '%', which changes nothing
          ++i;
          continue;
        }
        if (next == '\0') return false;
        if (next != '\n') {
          word_mark_quoted(&lx);
          word_add(&lx, next, false);
        }
        emit_byte(&lx, ch);
        emit_byte(&lx, next);
        i += 2;
        continue;
      case '\'':
      case '"':
        word_mark_quoted(&lx);
        lx.quote = ch == '\'' ? kInSingle : kInDouble;
        break;
      case '$':
        word_mark_expansion(&lx);
        word_add(&lx, ch, false);
        break;
      case '#':
        if (!lx.word.open) return false;  // a comment
        word_add(&lx, ch, true);
        break;
      case ' ':
      case '\t':
        if (!word_close(&lx, false)) return false;
        break;
      case '(':
      case ')':
      case '\n':
      case ';':
      case '&':
      case '|':
        if (!word_close(&lx, false)) return false;
        if (lx.redirect_pending) return false;  // an operator where a file name belongs
        if (!end_simple(&lx)) return false;
        if (ch == '(') {
          if (next == '(') return false;  // (( )): arithmetic
          ++parens;
        } else if (ch == ')') {
          if (substitution && parens == 0) {
            if (lx.quote != kUnquoted) return false;
            *at = i + 1;
            return true;
          }
          --parens;
        }
        break;
      case '<':
      case '>':
        if (!word_close(&lx, true)) return false;
        if (lx.redirect_pending) return false;
        if (ch == '<' && next == '<') return false;  // a here-document
        emit_byte(&lx, ch);
        ++i;
        if (tmpl[i] && strchr("<>&|", tmpl[i]) && !reader->marker_at(i)) emit_byte(&lx, tmpl[i++]);
        lx.redirect_pending = true;
        continue;
      case '*':
      case '?':
        word_add(&lx, ch, true);
        lx.word.has_glob = true;
        break;
      case '[':  // a bracket expression only once it is closed: "[" is test
        word_add(&lx, ch, true);
        lx.word.open_bracket = true;
        break;
      case ']':
        word_add(&lx, ch, true);
        if (lx.word.open_bracket) lx.word.has_glob = true;
        break;
      case '{':
      case '}':
        word_add(&lx, ch, true);
        lx.word.has_brace = true;
        break;
      case '~':
        if (!lx.word.open) {
          word_add(&lx, ch, true);
          word_mark_expansion(&lx);
        } else {
          word_add(&lx, ch, true);
        }
        break;
      default: word_add(&lx, ch, true);
    }
    emit_byte(&lx, ch);
    ++i;
  }
  // The end of the text: a substitution left open, quotes left open or a
  // redirection without its file are not a complete command.
  if (substitution || lx.quote != kUnquoted) return false;
  if (!word_close(&lx, false)) return false;
  if (lx.redirect_pending) return false;
  *at = i;
  return end_simple(&lx);
}

}  // namespace

char *ShellTemplateScript(const char *command_template, bool post) {
  if (!command_template) return nullptr;
  const char *url_marker = strstr(command_template, "%u");
  const char *body_marker = post ? strstr(command_template, "%p") : nullptr;
  if (!url_marker || (post && !body_marker)) return nullptr;
  TextBuilder out{nullptr, 0, 0};
  text_append(&out, "", 0);
  // Command substitution drops trailing line breaks; the '.' keeps them.
  text_append_cstr(&out,
                   "kelvorin_url=$(cat <&3; echo .); kelvorin_url=${kelvorin_url%.}; exec 3<&-\n");
  if (post)
    text_append_cstr(&out,
                     "kelvorin_body=$(cat <&4; echo .); kelvorin_body=${kelvorin_body%.}; "
                     "exec 4<&-\n");
  Reader reader{command_template, static_cast<size_t>(url_marker - command_template),
                post ? static_cast<size_t>(body_marker - command_template) : kNoMarker, &out, 0};
  size_t at = 0;
  if (!read_script(&reader, &at, false)) {
    text_release(&out);
    return nullptr;
  }
  return out.text;
}
