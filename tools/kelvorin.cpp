// SPDX-License-Identifier: MIT
// kelvorin: sign and send OAuth 1.0 requests from the shell.
//
// A thin layer over the library's exported functions: the request is split
// into a parameter array, signed in place, and serialized for the chosen
// placement (query, form body or Authorization header); get and post send
// it through the library's libcurl transport.
//
// Secrets never come from the command line, where other users can read
// them: only from the environment or from files. Secrets read from files,
// and every text that can hold a secret (a PLAINTEXT signature is made of
// them), are wiped before they are released.
//
// Sections, in file order: Help texts, Errors and memory, Command line,
// Credentials, Signing and sending. The main path:
//   main -> run -> parse_args -> load_credentials -> run_sign / run_send
//     -> sign_request (split, oauth_sign_array2_process, serialize)
#include <kelvorin.h>

#include <openssl/crypto.h>

#include "text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#ifndef KELVORIN_VERSION
// A definition made earlier, by a compiler flag or by kelvorin.h, wins; without one, --version
// prints "kelvorin unknown".
#define KELVORIN_VERSION "unknown"
#endif

namespace {

// The int functions below that can fail return one of these statuses, so a caller can hand any
// nonzero result straight up until main returns it to the shell.
constexpr int kExitOk = 0;
constexpr int kExitRequest = 1;
// Also covers input that cannot be read, such as a secret file, a data file or the file of
// body-hash.
constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------
// Help texts
// ---------------------------------------------------------------------------

constexpr char kHelpMain[] =
    "Usage: kelvorin COMMAND [OPTIONS] URL\n"
    "\n"
    "Signs OAuth 1.0 requests (HMAC-SHA1, RSA-SHA1, PLAINTEXT) and sends them.\n"
    "\n"
    "Commands:\n"
    "  sign URL        print the signed URL (--post: base URL, then body)\n"
    "  header URL      print the Authorization header line and the URL\n"
    "  get URL         sign, send a GET request, print the reply body\n"
    "  post URL        sign, send a POST request with a form body, print the reply\n"
    "  body-hash FILE  print the oauth_body_hash parameter of a file\n"
    "  help [COMMAND]  show this text or the help of a command\n"
    "\n"
    "Options for signing:\n"
    "  --consumer-key KEY        consumer key (or KELVORIN_CONSUMER_KEY)\n"
    "  --token TOKEN             token (or KELVORIN_TOKEN); optional\n"
    "  --consumer-secret-file F  file with the consumer secret; for RSA-SHA1 the\n"
    "                            PEM private key (or KELVORIN_CONSUMER_SECRET)\n"
    "  --token-secret-file F     file with the token secret (or\n"
    "                            KELVORIN_TOKEN_SECRET); needed with a token\n"
    "  --signature-method M      HMAC-SHA1 (default), RSA-SHA1 or PLAINTEXT\n"
    "  --http-method M           method in the signature (sign, header)\n"
    "  --realm REALM             realm of the Authorization header\n"
    "\n"
    "Secrets are never taken from the command line. One trailing line break\n"
    "of a secret file is ignored (not for a PEM key, which keeps it).\n"
    "\n"
    "Requests go through the library's libcurl transport; the CURLOPT_*\n"
    "environment variables (CURLOPT_TIMEOUT, CURLOPT_FAILONERROR, ...) apply.\n"
    "\n"
    "Exit status: 0 success, 1 the request failed, 2 usage error.\n"
    "Run 'kelvorin COMMAND --help' for the options of a command, and\n"
    "'kelvorin --version' for the version.\n";

// The texts per command are reached through kCommands. Their option lists must stay in step with
// the rules in check_options, which decide what a command really accepts.
constexpr char kHelpSign[] =
    "Usage: kelvorin sign [OPTIONS] URL\n"
    "\n"
    "Signs URL (with its query) and prints the signed URL. With --post the\n"
    "query is taken as a form body: the base URL is printed on one line and\n"
    "the signed body on the next. In a GET query '+' means a space; in a\n"
    "POST body it stays '+'.\n"
    "\n"
    "Options:\n"
    "  --post                    sign as a POST with the query as body\n"
    "  --http-method M           method in the signature (default GET or POST)\n"
    "  --consumer-key, --token, --consumer-secret-file, --token-secret-file,\n"
    "  --signature-method        as in 'kelvorin --help'\n";

constexpr char kHelpHeader[] =
    "Usage: kelvorin header [OPTIONS] URL\n"
    "\n"
    "Signs URL and prints the line 'Authorization: OAuth ...' (the OAuth\n"
    "parameters quoted and joined by \", \") and, on the next line, the URL to\n"
    "request with the other parameters. With --post the base URL and the body\n"
    "with the other parameters follow on two lines.\n"
    "\n"
    "Options:\n"
    "  --realm REALM             put realm=\"REALM\" first in the header\n"
    "  --post                    sign as a POST with the query as body\n"
    "  --http-method M           method in the signature (default GET or POST)\n"
    "  --consumer-key, --token, --consumer-secret-file, --token-secret-file,\n"
    "  --signature-method        as in 'kelvorin --help'\n";

constexpr char kHelpGet[] =
    "Usage: kelvorin get [OPTIONS] URL\n"
    "\n"
    "Signs URL, sends a GET request and prints the reply body. The reply of\n"
    "an HTTP error status is printed like any other, unless the environment\n"
    "sets CURLOPT_FAILONERROR=1, which makes it a failed request.\n"
    "\n"
    "Options:\n"
    "  --header                  sign in the Authorization header instead of\n"
    "                            the query\n"
    "  --realm REALM             realm of the Authorization header (--header)\n"
    "  --consumer-key, --token, --consumer-secret-file, --token-secret-file,\n"
    "  --signature-method        as in 'kelvorin --help'\n";

constexpr char kHelpPost[] =
    "Usage: kelvorin post [OPTIONS] URL [--data TEXT | --data-file FILE]\n"
    "\n"
    "Signs a POST request and sends it with a form body\n"
    "(application/x-www-form-urlencoded); prints the reply body. The body is\n"
    "the query of URL followed by TEXT or the content of FILE ('-' reads\n"
    "standard input; one trailing line break is ignored), as name=value pairs\n"
    "joined by '&', percent-encoded like a query; a '+' stays a plus sign.\n"
    "\n"
    "Options:\n"
    "  --data TEXT               form parameters to send\n"
    "  --data-file FILE          read the form parameters from FILE\n"
    "  --header                  sign in the Authorization header instead of\n"
    "                            the body\n"
    "  --realm REALM             realm of the Authorization header (--header)\n"
    "  --consumer-key, --token, --consumer-secret-file, --token-secret-file,\n"
    "  --signature-method        as in 'kelvorin --help'\n";

constexpr char kHelpBodyHash[] =
    "Usage: kelvorin body-hash FILE\n"
    "\n"
    "Prints the oauth_body_hash parameter (SHA-1 of the file's bytes, in\n"
    "Base64) as name=value, ready to be added to a request before signing.\n";

// ---------------------------------------------------------------------------
// Errors and memory
// ---------------------------------------------------------------------------

int fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Returns the status it is given, so that callers can report and leave in one statement. A
// strerror(errno) among the arguments is evaluated before the first write here, so the output
// cannot change the error it names.
int fail(int status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fputs("kelvorin: ", stderr);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  return status;
}

// The array owns each string as well as itself. With count 0 and a null array the loop does not
// run and free(nullptr) does nothing, so a Signed that was never filled can be released too.
void wipe_free_array(int count, char **params) {
  for (int i = 0; i < count; ++i) wipe_and_free(params[i]);
  std::free(params);
}

// Reads a whole file ("-": standard input) into *out. On failure returns
// false with errno set.
bool read_file(const char *path, TextBuilder *out) {
  // Standard input belongs to the process: it is neither reopened, switched to unbuffered nor
  // closed here.
  bool is_stdin = std::strcmp(path, "-") == 0;
  FILE *f = is_stdin ? stdin : std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Unbuffered: no copy of a secret stays behind in a stdio buffer.
  if (!is_stdin) std::setvbuf(f, nullptr, _IONBF, 0);
  // An empty file never enters the loop below, so this is then the only call that touches out.
  // load_secret hands on out->text, where null would mean "no secret" rather than an empty one.
  text_append(out, "", 0);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text_append(out, buf, n);
  // A short read ends the loop both at end of file and on an error; only ferror tells them apart.
  // EIO stands in when errno is 0, so a failure always leaves a usable error number.
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  // The buffer still holds the last pieces read. OPENSSL_cleanse is used because a plain memset of
  // a dying local may be optimized away.
  OPENSSL_cleanse(buf, sizeof buf);
  if (!is_stdin) std::fclose(f);
  if (err != 0) {
    // fclose may have changed errno, so the saved value is put back for the caller's message. The
    // part read before the error stays in out, which the caller still has to release.
    errno = err;
    return false;
  }
  return true;
}

// Removes one line break at most: "abc\r\n" goes from length 5 to 4 to 3, while "abc\n\n" keeps
// its first '\n'. The '\n' has to go first, or the '\r' before it would not be the last character.
// The length tests keep an empty text from being read at index -1.
void strip_line_break(TextBuilder *t) {
  if (t->length > 0 && t->text[t->length - 1] == '\n') t->text[--t->length] = '\0';
  if (t->length > 0 && t->text[t->length - 1] == '\r') t->text[--t->length] = '\0';
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

enum Command {
  // Is 0, so the memset in run starts with no command chosen.
  kCommandNone,
  kCommandSign,
  kCommandHeader,
  kCommandGet,
  kCommandPost,
  kCommandBodyHash,
  kCommandHelp
};

// Filled by parse_args, except for command, which run sets once the word is found in kCommands.
// The strings point into argv and are never freed; null means the option was not given, which is
// different from an empty value.
struct Options {
  Command command;
  const char *command_word;
  const char *argument;  // URL, or FILE for body-hash, or COMMAND for help
  const char *consumer_key;
  const char *token;
  const char *consumer_secret_file;
  const char *token_secret_file;
  const char *signature_method;
  const char *http_method;
  const char *realm;
  const char *data;
  const char *data_file;
  bool post;
  bool header;
  bool help;
  bool version;
};

struct CommandName {
  const char *word;
  Command command;
  const char *help;
};

// Maps each command word to its code and help text. The entry for "help" carries the main text, so
// 'kelvorin help' without a topic needs no case of its own in run.
constexpr CommandName kCommands[] = {
    {"sign", kCommandSign, kHelpSign},
    {"header", kCommandHeader, kHelpHeader},
    {"get", kCommandGet, kHelpGet},
    {"post", kCommandPost, kHelpPost},
    {"body-hash", kCommandBodyHash, kHelpBodyHash},
    {"help", kCommandHelp, kHelpMain},
};

// The match is exact and case-sensitive. The result points into the constant table, so it stays
// valid for the whole run; null means an unknown word.
const CommandName *find_command(const char *word) {
  for (const CommandName &c : kCommands)
    if (std::strcmp(c.word, word) == 0) return &c;
  return nullptr;
}

// Options that take a value, and the slot each fills.
const char **value_slot(Options *o, const char *name) {
  // The name must come without its "=value" part, which parse_args cuts off first. Each slot
  // returned lies inside *o, so the caller stores the value by writing through it; null means no
  // option with a value has this name.
  if (std::strcmp(name, "--consumer-key") == 0) return &o->consumer_key;
  if (std::strcmp(name, "--token") == 0) return &o->token;
  if (std::strcmp(name, "--consumer-secret-file") == 0) return &o->consumer_secret_file;
  if (std::strcmp(name, "--token-secret-file") == 0) return &o->token_secret_file;
  if (std::strcmp(name, "--signature-method") == 0) return &o->signature_method;
  if (std::strcmp(name, "--http-method") == 0) return &o->http_method;
  if (std::strcmp(name, "--realm") == 0) return &o->realm;
  if (std::strcmp(name, "--data") == 0) return &o->data;
  if (std::strcmp(name, "--data-file") == 0) return &o->data_file;
  return nullptr;
}

// Options may stand before or after the command and its argument.
int parse_args(int argc, char **argv, Options *o) {
  // Set by "--": from then on each argument counts as a word, so a file name that begins with '-'
  // can be given.
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // A lone "-" and an empty argument are words, not options.
    if (!only_words && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        only_words = true;
        continue;
      }
      // The flags are compared with the whole argument. "--post=1" therefore matches none of them,
      // finds no slot further down and ends as an unknown option.
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        o->help = true;
        continue;
      }
      if (std::strcmp(arg, "--version") == 0) {
        o->version = true;
        continue;
      }
      if (std::strcmp(arg, "--post") == 0) {
        o->post = true;
        continue;
      }
      if (std::strcmp(arg, "--header") == 0) {
        o->header = true;
        continue;
      }
      // --name=value or --name value
      char name[64];
      // Splits at the first '=', so a value may hold more of them: "--data=a=1" gives the name
      // "--data" and the value "a=1".
      const char *eq = std::strchr(arg, '=');
      size_t name_len = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
      const char **slot = nullptr;
      // The name needs room for its terminator, so at most 63 characters are copied. A longer one
      // leaves slot null and is reported as unknown.
      if (name_len < sizeof name) {
        std::memcpy(name, arg, name_len);
        name[name_len] = '\0';
        slot = value_slot(o, name);
      }
      if (slot == nullptr) {
        // 17 is the length of "--consumer-secret", as 14 below is that of "--token-secret".
        // Testing name_len as well catches both "--consumer-secret X" and "--consumer-secret=X"
        // but no longer name. The value is not repeated in the message.
        if (std::strncmp(arg, "--consumer-secret", 17) == 0 && name_len == 17)
          return fail(kExitUsage,
                      "no --consumer-secret option: secrets on the command line "
                      "are visible to other users; set KELVORIN_CONSUMER_SECRET "
                      "or use --consumer-secret-file");
        if (std::strncmp(arg, "--token-secret", 14) == 0 && name_len == 14)
          return fail(kExitUsage,
                      "no --token-secret option: secrets on the command line "
                      "are visible to other users; set KELVORIN_TOKEN_SECRET "
                      "or use --token-secret-file");
        // The precision stops the output before any '=', so a value typed after a misspelled
        // option is not echoed, and it caps a long name at 200 characters.
        return fail(kExitUsage, "unknown option '%.*s' (see kelvorin --help)",
                    static_cast<int>(name_len > 200 ? 200 : name_len), arg);
      }
      // An option given twice keeps its last value, as the slot is simply overwritten.
      if (eq != nullptr) {
        *slot = eq + 1;
      } else {
        // The next argument is taken as the value whatever it looks like: "--token --post" sets
        // the token to "--post" and leaves the post flag unset.
        if (i + 1 >= argc) return fail(kExitUsage, "option '%s' needs a value", name);
        *slot = argv[++i];
      }
      continue;
    }
    // The first word is the command and the second its argument; a third is an error. Whether the
    // word names a command is checked later, in run.
    if (o->command_word == nullptr) {
      o->command_word = arg;
    } else if (o->argument == nullptr) {
      o->argument = arg;
    } else {
      return fail(kExitUsage, "unexpected argument '%s' (see kelvorin --help)", arg);
    }
  }
  return kExitOk;
}

// Rejects options that mean nothing to the command, so that a mistyped
// command line fails instead of silently doing something else.
int check_options(const Options *o) {
  // Not null here: run has already matched the word against kCommands.
  const char *cmd = o->command_word;
  // Help never gets this far, because run answers it before calling this function, so only
  // body-hash has to be excluded.
  bool signing = o->command != kCommandBodyHash;
  bool sends = o->command == kCommandGet || o->command == kCommandPost;
  struct Rule {
    bool given;
    bool allowed;
    const char *name;
  };
  // One row per option: whether it was given, and whether this command can use it. A new option
  // needs a row here as well as its place in parse_args, or it would be accepted and ignored where
  // it has no meaning.
  const Rule rules[] = {
      {o->post, o->command == kCommandSign || o->command == kCommandHeader, "--post"},
      {o->header, sends, "--header"},
      {o->data != nullptr, o->command == kCommandPost, "--data"},
      {o->data_file != nullptr, o->command == kCommandPost, "--data-file"},
      {o->http_method != nullptr, o->command == kCommandSign || o->command == kCommandHeader,
       "--http-method"},
      {o->realm != nullptr, o->command == kCommandHeader || (sends && o->header), "--realm"},
      {o->consumer_key != nullptr, signing, "--consumer-key"},
      {o->token != nullptr, signing, "--token"},
      {o->consumer_secret_file != nullptr, signing, "--consumer-secret-file"},
      {o->token_secret_file != nullptr, signing, "--token-secret-file"},
      {o->signature_method != nullptr, signing, "--signature-method"},
  };
  // Stops at the first offending row, so one message appears even if several options are out of
  // place. For get and post, --realm is refused only when --header is absent, which the added
  // words explain.
  for (const Rule &r : rules)
    if (r.given && !r.allowed)
      return fail(kExitUsage, "option '%s' does not apply to '%s'%s", r.name, cmd,
                  std::strcmp(r.name, "--realm") == 0 && sends ? " without --header" : "");
  if (o->data != nullptr && o->data_file != nullptr)
    return fail(kExitUsage, "post: give --data or --data-file, not both");
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Credentials
// ---------------------------------------------------------------------------

struct Credentials {
  int method;
  const char *consumer_key;
  const char *token;
  const char *consumer_secret;  // points into the environment or into a file text
  const char *token_secret;
  TextBuilder consumer_secret_file;  // owned; wiped on release
  TextBuilder token_secret_file;
};

// Call it only after the last use of the secrets, since consumer_secret and token_secret may point
// into these two texts.
void release_credentials(Credentials *c) {
  text_release(&c->consumer_secret_file);
  text_release(&c->token_secret_file);
}

// Treats a variable set to the empty text as unset. That suits a key or a token; load_secret reads
// the environment itself because there an empty value counts.
const char *nonempty_env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Without a word the method is HMAC-SHA1. Case is ignored, so "rsa-sha1" works, but an empty word
// is an error and not the default.
int parse_method(const char *word, int *method) {
  if (word == nullptr || strcasecmp(word, "HMAC-SHA1") == 0) {
    *method = METHOD_HMAC_SHA1;
  } else if (strcasecmp(word, "RSA-SHA1") == 0) {
    *method = METHOD_RSA_SHA1;
  } else if (strcasecmp(word, "PLAINTEXT") == 0) {
    *method = METHOD_PLAINTEXT;
  } else {
    return fail(kExitUsage, "unknown signature method '%s': use HMAC-SHA1, RSA-SHA1 or PLAINTEXT",
                word);
  }
  return kExitOk;
}

// A secret from its file (which wins) or from its environment variable; a
// variable set to the empty text is an empty secret, an unset one none.
int load_secret(const char *file, const char *variable, bool keep_line_break, TextBuilder *store,
                const char **secret) {
  // The secret is a pointer into store, not a copy, so store must stay alive and unchanged while
  // the secret is in use.
  if (file != nullptr) {
    // A failed read may leave part of the secret in store; run releases the credentials after a
    // failure too, which wipes it.
    if (!read_file(file, store))
      return fail(kExitUsage, "cannot read secret file '%s': %s", file, std::strerror(errno));
    if (!keep_line_break) strip_line_break(store);
    *secret = store->text;
    return kExitOk;
  }
  *secret = std::getenv(variable);
  // Success does not mean that a secret was found: with the variable unset *secret is null, and
  // load_credentials decides whether that is an error.
  return kExitOk;
}

// Settles the method first, because it decides how the consumer secret is read and whether a token
// secret is needed. After a failure c may be partly filled, and the caller still has to release
// it.
int load_credentials(const Options *o, Credentials *c) {
  int status = parse_method(o->signature_method, &c->method);
  if (status != kExitOk) return status;
  // An empty --consumer-key does not fall back to the environment; it is reported as missing just
  // below.
  c->consumer_key =
      o->consumer_key != nullptr ? o->consumer_key : nonempty_env("KELVORIN_CONSUMER_KEY");
  if (c->consumer_key == nullptr || c->consumer_key[0] == '\0')
    return fail(kExitUsage,
                "missing consumer key: use --consumer-key or set KELVORIN_CONSUMER_KEY");
  c->token = o->token != nullptr ? o->token : nonempty_env("KELVORIN_TOKEN");
  // An empty --token thus switches off a token set in KELVORIN_TOKEN, and the request is signed
  // with the consumer's credentials alone.
  if (c->token != nullptr && c->token[0] == '\0') c->token = nullptr;

  bool rsa = c->method == METHOD_RSA_SHA1;
  // For RSA-SHA1 the "secret" is the PEM text of the private key, so rsa also serves as the flag
  // to keep its final line break.
  status = load_secret(o->consumer_secret_file, "KELVORIN_CONSUMER_SECRET", rsa,
                       &c->consumer_secret_file, &c->consumer_secret);
  if (status != kExitOk) return status;
  if (rsa) {
    if (c->consumer_secret == nullptr || c->consumer_secret[0] == '\0')
      return fail(kExitUsage,
                  "missing RSA private key: use --consumer-secret-file with a PEM file "
                  "or set KELVORIN_CONSUMER_SECRET");
    // RSA-SHA1 signs with the private key alone; a token secret appended to
    // the PEM text would only damage it.
    c->token_secret = nullptr;
    return kExitOk;
  }
  // Only null counts as missing here. An empty consumer secret is accepted, unlike an empty RSA
  // key above.
  if (c->consumer_secret == nullptr)
    return fail(kExitUsage,
                "missing consumer secret: set KELVORIN_CONSUMER_SECRET or use "
                "--consumer-secret-file");
  // Without a token the token secret stays null, and neither its file nor its variable is looked
  // at.
  if (c->token == nullptr) return kExitOk;
  status = load_secret(o->token_secret_file, "KELVORIN_TOKEN_SECRET", false, &c->token_secret_file,
                       &c->token_secret);
  if (status != kExitOk) return status;
  // An empty token secret passes; only an absent one is refused, so that a forgotten variable does
  // not lead to a signature made without it.
  if (c->token_secret == nullptr)
    return fail(kExitUsage,
                "missing token secret: set KELVORIN_TOKEN_SECRET or use "
                "--token-secret-file");
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Signing and sending
// ---------------------------------------------------------------------------

// The signed request in the form it travels in.
struct Signed {
  int count;
  char **params;
  char *url;     // signed URL (GET), or the URL without OAuth parameters
  char *body;    // POST body, or null
  char *header;  // "Authorization: OAuth ..." line, or null
};

// Called after failures as well as after success, so it may meet fields that were never set. Each
// text is wiped, since under PLAINTEXT any of them can carry the secrets.
void release_signed(Signed *s) {
  wipe_free_array(s->count, s->params);
  wipe_and_free(s->url);
  wipe_and_free(s->body);
  wipe_and_free(s->header);
}

bool is_absolute_url(const char *url) {
  const char *sep = std::strstr(url, "://");
  return sep != nullptr && sep != url;
}

int check_http_method(const char *method) {
  // Null means no --http-method was given, and the choice is left to the signing call.
  if (method == nullptr) return kExitOk;
  if (method[0] == '\0') return fail(kExitUsage, "empty HTTP method");
  // The ranges are spelled out instead of using isalpha, so the locale has no say in which letters
  // pass.
  for (const char *p = method; *p != '\0'; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')))
      return fail(kExitUsage, "invalid HTTP method '%s'", method);
  return kExitOk;
}

// The realm goes between quotes in the header without escaping. A quote or backslash would break
// the quoted text, and a line break would begin a new header line. An empty realm is allowed.
int check_realm(const char *realm) {
  if (realm == nullptr) return kExitOk;
  // Read as unsigned char: where char is signed, the bytes of a UTF-8 letter would be negative and
  // fail the test for values below 0x20.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(realm); *p != '\0'; ++p)
    if (*p == '"' || *p == '\\' || *p < 0x20 || *p == 0x7f)
      return fail(kExitUsage, "invalid realm: no quotes, backslashes or control characters");
  return kExitOk;
}

// The request text to split: the URL, and for a POST the body after it.
char *request_text(const char *url, const char *body) {
  TextBuilder t = {nullptr, 0, 0};
  text_append_cstr(&t, url);
  if (body != nullptr && body[0] != '\0') {
    text_append_cstr(&t, std::strchr(url, '?') != nullptr ? "&" : "?");
    text_append_cstr(&t, body);
  }
  // The builder is deliberately not released: its buffer passes to the caller, who must wipe and
  // free it.
  return t.text;
}

// Fills s step by step and may return an error with part of it set, so the caller must run
// release_signed whatever the status is.
int sign_request(const Options *o, const Credentials *c, const char *url, const char *body,
                 bool post, bool in_header, Signed *s) {
  if (!is_absolute_url(url)) return fail(kExitUsage, "not an absolute URL: '%s'", url);
  char *text = request_text(url, body);
  // GET queries read '+' as a space, as browsers write them; a POST body
  // keeps its '+' (the library's own rule for the two modes).
  // The misspelled splitter is the only one that takes split flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  s->count = post ? oauth_split_post_paramters(text, &s->params, 0)
                  : oauth_split_url_parameters(text, &s->params);
#pragma GCC diagnostic pop
  wipe_and_free(text);
  if (s->count < 1) return fail(kExitUsage, "not an absolute URL: '%s'", url);

  // Only whether a pointer is passed differs between the two modes. The value it receives is not
  // read, because the result is serialized from s->params below.
  char *post_mode = nullptr;
  // Count and array go in by address because the OAuth parameters are added to them. Both must be
  // read afresh afterwards, as the next lines do for the signature.
  oauth_sign_array2_process(&s->count, &s->params, post ? &post_mode : nullptr, c->method,
                            o->http_method, c->consumer_key, c->consumer_secret, c->token,
                            c->token_secret);

  // An RSA failure comes back in place of the signature; Base64 never holds
  // a blank, the failure texts always do.
  const char *signature = s->params[s->count - 1];
  if (c->method == METHOD_RSA_SHA1 && std::strchr(signature, ' ') != nullptr) {
    // A key that cannot be read is the user's to correct and counts as a usage error; any other
    // RSA failure is a failed request.
    if (std::strstr(signature, "can not read private key") != nullptr)
      return fail(kExitUsage,
                  "cannot read the RSA private key: not an unencrypted PEM private key");
    return fail(kExitRequest, "RSA-SHA1 signing failed");
  }

  if (!in_header) {
    if (post) {
      // Serializes the first entry alone, which is the base URL. The body then starts at entry 1,
      // so no parameter appears in both.
      s->url = oauth_serialize_url_sep(1, 0, s->params, "", 0);
      s->url[std::strlen(s->url) - 1] = '\0';  // the '?' after a lone base URL
      s->body = oauth_serialize_url(s->count, 1, s->params);
    } else {
      s->url = oauth_serialize_url(s->count, 0, s->params);
    }
    return kExitOk;
  }

  // Starts at 1 to leave out the base URL and picks the OAuth parameters alone; the calls with
  // SER_SKIP_OAUTH below take the rest, so each parameter travels in one place.
  char *oauth_params =
      oauth_serialize_url_sep(s->count, 1, s->params, ", ", SER_ONLY_OAUTH | SER_QUOTE_VALUES);
  TextBuilder h = {nullptr, 0, 0};
  text_append_cstr(&h, "Authorization: OAuth ");
  // The realm is added only now, after signing, so it is not covered by the signature.
  if (o->realm != nullptr) {
    text_append_cstr(&h, "realm=\"");
    text_append_cstr(&h, o->realm);
    text_append_cstr(&h, "\", ");
  }
  text_append_cstr(&h, oauth_params);
  wipe_and_free(oauth_params);
  // The header takes over the builder's buffer, which release_signed later wipes and frees.
  s->header = h.text;
  if (post) {
    s->url = oauth_serialize_url_sep(1, 0, s->params, "", 0);
    s->url[std::strlen(s->url) - 1] = '\0';
    s->body = oauth_serialize_url_sep(s->count, 1, s->params, "&", SER_SKIP_OAUTH);
  } else {
    s->url = oauth_serialize_url_sep(s->count, 0, s->params, "&", SER_SKIP_OAUTH);
    size_t len = std::strlen(s->url);
    // A URL left without parameters keeps no dangling '?'.
    if (len > 0 && s->url[len - 1] == '?') s->url[len - 1] = '\0';
  }
  return kExitOk;
}

// Serves both sign and header; in_header alone tells them apart. Nothing is printed until all
// checks and the signing have succeeded, so a failure leaves standard output empty.
int run_sign(const Options *o, const Credentials *c, bool in_header) {
  Signed s = {0, nullptr, nullptr, nullptr, nullptr};
  int status = check_http_method(o->http_method);
  if (status == kExitOk) status = check_realm(o->realm);
  if (status == kExitOk) status = sign_request(o, c, o->argument, nullptr, o->post, in_header, &s);
  if (status == kExitOk) {
    if (s.header != nullptr) std::printf("%s\n", s.header);
    std::printf("%s\n", s.url);
    if (s.body != nullptr) std::printf("%s\n", s.body);
  }
  release_signed(&s);
  return status;
}

int run_send(const Options *o, const Credentials *c) {
  bool post = o->command == kCommandPost;
  TextBuilder data = {nullptr, 0, 0};
  // Stays null for get, since check_options refuses --data and --data-file there.
  const char *body = o->data;
  int status = check_realm(o->realm);
  if (status != kExitOk) return status;
  if (o->data_file != nullptr) {
    if (!read_file(o->data_file, &data)) {
      // Saved first, because text_release may change errno before the message is made.
      int err = errno;
      text_release(&data);
      return fail(kExitUsage, "cannot read data file '%s': %s", o->data_file, std::strerror(err));
    }
    strip_line_break(&data);
    body = data.text;
  }

  Signed s = {0, nullptr, nullptr, nullptr, nullptr};
  status = sign_request(o, c, o->argument, body, post, o->header, &s);
  // Not earlier: body points into this text until sign_request has built its own copy of the
  // request.
  text_release(&data);
  if (status == kExitOk) {
    char *reply = nullptr;
    // The variants ending in 2 also take the header line. Without one, the signature already sits
    // in the URL for get or in the body for post.
    if (post)
      reply = s.header != nullptr ? oauth_http_post2(s.url, s.body, s.header)
                                  : oauth_http_post(s.url, s.body);
    else
      reply = s.header != nullptr ? oauth_http_get2(s.url, nullptr, s.header)
                                  : oauth_http_get(s.url, nullptr);
    if (reply == nullptr) {
      // Only the base URL: the signed URL may carry a PLAINTEXT signature.
      status = fail(kExitRequest, "request failed: %s %s", post ? "POST" : "GET", s.params[0]);
    } else {
      // The reply is printed as it came, with no line break added.
      std::fputs(reply, stdout);
      std::free(reply);
    }
  }
  release_signed(&s);
  return status;
}

int run_body_hash(const Options *o) {
  // A directory opens like a file but reads as nothing.
  struct stat st;
  // A failing stat is not reported here; the hash call below then meets the same path and its
  // failure is explained there.
  if (stat(o->argument, &st) == 0 && S_ISDIR(st.st_mode))
    return fail(kExitUsage, "cannot read '%s': %s", o->argument, std::strerror(EISDIR));
  char *hash = oauth_body_hash_file(o->argument);
  if (hash == nullptr) {
    // A null result does not by itself give the reason, so the file is opened once more. If that
    // fails, its errno is used; if it succeeds, the value saved here stands, which is why it is
    // taken before fopen can change it.
    int err = errno;
    FILE *f = std::fopen(o->argument, "rb");
    if (f != nullptr) std::fclose(f);
    else err = errno;
    return fail(kExitUsage, "cannot read '%s': %s", o->argument, std::strerror(err));
  }
  std::printf("%s\n", hash);
  std::free(hash);
  return kExitOk;
}

int run(int argc, char **argv) {
  Options o;
  // Zeroing gives the "not given" state that parse_args and check_options rely on: null strings
  // and false flags.
  std::memset(&o, 0, sizeof o);
  int status = parse_args(argc, argv, &o);
  if (status != kExitOk) return status;

  // The version is answered before the command is looked at, so "--version" works with any command
  // word or none.
  if (o.version) {
    std::printf("kelvorin %s\n", KELVORIN_VERSION);
    return kExitOk;
  }
  if (o.command_word == nullptr) {
    if (o.help) {
      std::fputs(kHelpMain, stdout);
      return kExitOk;
    }
    return fail(kExitUsage, "missing command (see kelvorin --help)");
  }
  const CommandName *cmd = find_command(o.command_word);
  if (cmd == nullptr)
    return fail(kExitUsage, "unknown command '%s' (see kelvorin --help)", o.command_word);
  o.command = cmd->command;
  // Help returns before check_options, so options that parsed but do not apply are ignored here,
  // as they are for "COMMAND --help" below.
  if (o.command == kCommandHelp) {
    const CommandName *topic = o.argument != nullptr ? find_command(o.argument) : cmd;
    if (topic == nullptr)
      return fail(kExitUsage, "unknown command '%s' (see kelvorin --help)", o.argument);
    std::fputs(topic->help, stdout);
    return kExitOk;
  }
  if (o.help) {
    std::fputs(cmd->help, stdout);
    return kExitOk;
  }
  // Runs before the test for a missing argument, so a misplaced option is reported first.
  status = check_options(&o);
  if (status != kExitOk) return status;
  if (o.argument == nullptr)
    return fail(kExitUsage, "%s: missing %s", cmd->word,
                o.command == kCommandBodyHash ? "FILE" : "URL");

  // Leaves before the credentials are loaded: hashing a file needs no key, and asking for one
  // would make the command fail without it.
  if (o.command == kCommandBodyHash) return run_body_hash(&o);

  Credentials c;
  std::memset(&c, 0, sizeof c);
  status = load_credentials(&o, &c);
  if (status == kExitOk) {
    if (o.command == kCommandSign) status = run_sign(&o, &c, false);
    else if (o.command == kCommandHeader) status = run_sign(&o, &c, true);
    else status = run_send(&o, &c);
  }
  // Reached on every path once c exists, including a failed load, so that secrets read from files
  // are always wiped.
  release_credentials(&c);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  int status = run(argc, argv);
  // Output to a file or pipe is buffered, so a full disk may show only at this flush. An earlier
  // failure keeps its own status; only a run that seemed to succeed is turned into a failed one.
  if (std::fflush(stdout) != 0 && status == kExitOk)
    status = fail(kExitRequest, "cannot write the output: %s", std::strerror(errno));
  return status;
}
