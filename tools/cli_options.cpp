// SPDX-License-Identifier: MIT
//
// The kelvorin command line: one table of commands and one table of
// options. The parser, the checks and the help texts all read these tables,
// so an option is spelled once.
#include "cli.h"

#include <cstdio>
#include <cstring>

#ifndef KELVORIN_VERSION
#define KELVORIN_VERSION "unknown"
#endif

namespace cli {
namespace {

constexpr unsigned bit(Command c) { return 1u << c; }

constexpr unsigned kSending = bit(kCommandGet) | bit(kCommandPost);
// The commands that sign any request given to them; the main help lists
// the options they share.
constexpr unsigned kSigning = bit(kCommandSign) | bit(kCommandHeader) | kSending;
constexpr unsigned kTokenFlow = bit(kCommandTokenRequest) | bit(kCommandTokenAccess);
constexpr unsigned kBatch = bit(kCommandBatch);
constexpr unsigned kSigners = kSigning | kTokenFlow | bit(kCommandRequest) | kBatch;
// The commands that send a request and print the reply.
constexpr unsigned kRequesting = kSending | bit(kCommandRequest);
// verify reads the credentials as the signers do.
constexpr unsigned kVerifying = bit(kCommandVerify);
constexpr unsigned kEvery = ~0u;

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

struct CommandRow {
  const char *word;  // one word, or two: "token request"
  Command command;
  const char *usage;                   // after "Usage: kelvorin "
  const char *operands[kMaxOperands];  // names; the first min_operands are required
  int min_operands;
  int max_operands;
  const char *summary;  // one line in the main help
  const char *description;
};

const CommandRow kCommands[] = {
    {"sign",
     kCommandSign,
     "sign [OPTIONS] URL",
     {"URL"},
     1,
     1,
     "print the signed URL (--post: base URL, then body)",
     "Signs URL (with its query) and prints the signed URL. With --post the\n"
     "query is taken as a form body: the base URL is printed on one line and\n"
     "the signed body on the next. In a GET query '+' means a space; in a\n"
     "POST body it stays '+'.\n"},
    {"header",
     kCommandHeader,
     "header [OPTIONS] URL",
     {"URL"},
     1,
     1,
     "print the Authorization header line and the URL",
     "Signs URL and prints the line 'Authorization: OAuth ...' (the OAuth\n"
     "parameters quoted and joined by \", \") and, on the next line, the URL to\n"
     "request with the other parameters. With --post the base URL and the body\n"
     "with the other parameters follow on two lines.\n"},
    {"get",
     kCommandGet,
     "get [OPTIONS] URL",
     {"URL"},
     1,
     1,
     "sign, send a GET request, print the reply body",
     "Signs URL, sends a GET request and prints the reply body. The reply of\n"
     "an HTTP error status is printed like any other, unless the environment\n"
     "sets CURLOPT_FAILONERROR=1, which makes it a failed request.\n"},
    {"post",
     kCommandPost,
     "post [OPTIONS] URL [--data TEXT | --data-file FILE]",
     {"URL"},
     1,
     1,
     "sign, send a POST request with a form body, print the reply",
     "Signs a POST request and sends it with a form body\n"
     "(application/x-www-form-urlencoded); prints the reply body. The body is\n"
     "the query of URL followed by TEXT or the content of FILE ('-' reads\n"
     "standard input; one trailing line break is ignored), as name=value pairs\n"
     "joined by '&', percent-encoded like a query; a '+' stays a plus sign.\n"},
    {"token request",
     kCommandTokenRequest,
     "token request [OPTIONS] URL [--callback URL|oob]",
     {"URL"},
     1,
     1,
     "get a request token (first step of the token flow)",
     "Asks the service at URL for a request token, signed with the consumer\n"
     "key and secret in the Authorization header (POST). The callback is where\n"
     "the service sends the user after the approval; 'oob' (the default) means\n"
     "none: the service shows the verifier to the user. Prints the token and\n"
     "its secret, decoded, as lines for the shell:\n"
     "  export KELVORIN_TOKEN='...'\n"
     "  export KELVORIN_TOKEN_SECRET='...'\n"
     "so that eval \"$(kelvorin token request URL)\" prepares the next steps.\n"},
    {"authorize",
     kCommandAuthorize,
     "authorize URL [--token TOKEN]",
     {"URL"},
     1,
     1,
     "print the URL where the user approves a request token",
     "Prints the service's authorize URL with the request token (--token, or\n"
     "KELVORIN_TOKEN) added as oauth_token; the user opens it in a browser and\n"
     "approves. Sends nothing.\n"},
    {"token access",
     kCommandTokenAccess,
     "token access [OPTIONS] URL --verifier VERIFIER",
     {"URL"},
     1,
     1,
     "trade the approved request token for an access token",
     "Trades the approved request token (KELVORIN_TOKEN and\n"
     "KELVORIN_TOKEN_SECRET, or --token and --token-secret-file) and the\n"
     "verifier the user got for an access token, signed in the Authorization\n"
     "header (POST). Prints the access token and its secret as 'token request'\n"
     "does.\n"},
    {"request",
     kCommandRequest,
     "request [OPTIONS] METHOD URL [--data TEXT | --data-file FILE]",
     {"METHOD", "URL"},
     2,
     2,
     "sign and send a request of any method, print the reply",
     "Signs and sends a request of any METHOD (GET, POST, PUT, PATCH, DELETE,\n"
     "...; sent in upper case) and prints the reply body. The body is TEXT or\n"
     "the bytes of FILE ('-': standard input), sent exactly as given. Without\n"
     "--content-type (or a Content-Type header line) a body is a form, whose\n"
     "fields are signed; a body of any other type is signed with\n"
     "oauth_body_hash. The OAuth parameters go in the Authorization header\n"
     "unless --in-query or --in-body (a form only) puts them elsewhere.\n"
     "The reply is printed whatever its status, unless --fail.\n"},
    {"body-hash",
     kCommandBodyHash,
     "body-hash [--raw] FILE",
     {"FILE"},
     1,
     1,
     "print the oauth_body_hash parameter of a file",
     "Prints the oauth_body_hash parameter (SHA-1 of the file's bytes, in\n"
     "Base64) as name=value, the value percent-encoded so that it can be put\n"
     "into a URL or a form body as it is ('+', '/' and '=' of Base64 would\n"
     "otherwise change it there); --raw prints the plain Base64.\n"},
    {"verify",
     kCommandVerify,
     "verify [OPTIONS] URL",
     {"URL"},
     1,
     1,
     "verify a received request as a server would",
     "Verifies the request METHOD URL (--http-method, default GET) with its\n"
     "Authorization header value (--authorization) and its body (--data-file,\n"
     "read exactly as it is; --content-type: a form body is signed with its\n"
     "parameters, any other is checked against its oauth_body_hash) against\n"
     "the consumer key and secret and the token and token secret given as for\n"
     "signing (for the RSA methods the consumer secret file holds the\n"
     "certificate or public key). Prints the verdict, for instance \"verified\"\n"
     "or \"bad signature\". --signature-method accepts that method only;\n"
     "without it every method but PLAINTEXT is accepted. The timestamp must\n"
     "lie within 600 seconds of now. Exit status: 0 verified, 1 any other\n"
     "verdict, 2 usage error.\n"},
    {"batch",
     kCommandBatch,
     "batch [OPTIONS] [FILE|-] [--parallel N]",
     {"FILE"},
     0,
     1,
     "sign and send many requests at once (JSON lines)",
     "Reads one request per line of FILE (standard input without FILE, or with\n"
     "'-'), as JSON:\n"
     "  {\"method\": \"PUT\", \"url\": \"https://...\", \"headers\": [\"Name: value\"],\n"
     "   \"content_type\": \"application/json\", \"body\": \"...\"}\n"
     "(\"body_file\": \"PATH\" instead of \"body\" sends that file's bytes; only\n"
     "\"url\" is required; blank lines are skipped), signs each request just\n"
     "before it goes out, sends up to N at once and prints one JSON line per\n"
     "request, in the order of the input:\n"
     "  {\"index\": 0, \"status\": 200, \"headers\": \"...\", \"body\": \"...\"}\n"
     "with \"body_base64\" for a body that is not UTF-8, or\n"
     "  {\"index\": 3, \"error\": \"connection refused\", \"code\": 7}\n"
     "for a request that got no reply. A line that is not such an object stops\n"
     "the batch before anything is sent. Exit status: 0 when every request got\n"
     "a reply, 22 with --fail when a reply had a status of 400 or above, 1\n"
     "otherwise.\n"},
    {"help",
     kCommandHelp,
     "help [COMMAND]",
     {"COMMAND", "COMMAND"},
     0,
     2,
     "show this text or the help of a command",
     nullptr},
};

// How many of the words the command's name takes (1 or 2) when it matches.
int command_match(const CommandRow &c, const char *const *words, int count) {
  const char *space = std::strchr(c.word, ' ');
  if (space == nullptr) return count >= 1 && std::strcmp(c.word, words[0]) == 0 ? 1 : 0;
  const size_t first = static_cast<size_t>(space - c.word);
  if (count < 2 || std::strlen(words[0]) != first || std::strncmp(c.word, words[0], first) != 0)
    return 0;
  return std::strcmp(space + 1, words[1]) == 0 ? 2 : 0;
}

const CommandRow *find_command(const char *const *words, int count, int *taken) {
  for (const CommandRow &c : kCommands) {
    *taken = command_match(c, words, count);
    if (*taken > 0) return &c;
  }
  return nullptr;
}

const CommandRow *command_row(Command command) {
  for (const CommandRow &c : kCommands)
    if (c.command == command) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

struct OptionRow {
  OptionId id;
  const char *name;        // "--consumer-key"
  const char *short_name;  // "-h", or null
  const char *value_name;  // "KEY"; null for a flag
  unsigned commands;       // the commands it applies to
  // For the commands in needs_for the option applies only together with
  // the option needs (for instance --realm with --header for get and post).
  OptionId needs;
  unsigned needs_for;
  unsigned required_for;    // the commands that cannot do without it
  const char *help;         // a line break continues the text under itself
  bool repeatable = false;  // every value is kept (--header-line)
};

const OptionRow kOptions[] = {
    {kOptionConsumerKey, "--consumer-key", nullptr, "KEY", kSigners | kVerifying, kOptionCount, 0,
     0, "consumer key (or KELVORIN_CONSUMER_KEY)"},
    {kOptionToken, "--token", nullptr, "TOKEN",
     kSigning | bit(kCommandTokenAccess) | bit(kCommandAuthorize) | kVerifying | kBatch,
     kOptionCount, 0, 0, "token (or KELVORIN_TOKEN); optional"},
    {kOptionConsumerSecretFile, "--consumer-secret-file", nullptr, "F", kSigners | kVerifying,
     kOptionCount, 0, 0,
     "file with the consumer secret; for the RSA methods the\n"
     "PEM private key (or KELVORIN_CONSUMER_SECRET)"},
    {kOptionTokenSecretFile, "--token-secret-file", nullptr, "F",
     kSigning | bit(kCommandTokenAccess) | kVerifying | kBatch, kOptionCount, 0, 0,
     "file with the token secret (or\n"
     "KELVORIN_TOKEN_SECRET); needed with a token"},
    {kOptionSignatureMethod, "--signature-method", nullptr, "M", kSigners | kVerifying,
     kOptionCount, 0, 0,
     "HMAC-SHA1 (default), HMAC-SHA256, HMAC-SHA512,\n"
     "RSA-SHA1, RSA-SHA256, RSA-SHA512 or PLAINTEXT"},
    {kOptionHttpMethod, "--http-method", nullptr, "M",
     bit(kCommandSign) | bit(kCommandHeader) | kVerifying, kOptionCount, 0, 0,
     "method in the signature (default GET or POST)"},
    {kOptionRealm, "--realm", nullptr, "REALM",
     bit(kCommandHeader) | kSending | kTokenFlow | bit(kCommandRequest) | kBatch, kOptionHeader,
     kSending, 0,
     "realm of the Authorization header (get and\n"
     "post: with --header)"},
    {kOptionPost, "--post", nullptr, nullptr, bit(kCommandSign) | bit(kCommandHeader), kOptionCount,
     0, 0, "sign as a POST with the query as body"},
    {kOptionHeader, "--header", nullptr, nullptr, kSending, kOptionCount, 0, 0,
     "sign in the Authorization header instead of\n"
     "the query or the body"},
    {kOptionData, "--data", nullptr, "TEXT", bit(kCommandPost) | bit(kCommandRequest), kOptionCount,
     0, 0, "form parameters to send"},
    {kOptionDataFile, "--data-file", nullptr, "FILE",
     bit(kCommandPost) | bit(kCommandRequest) | kVerifying, kOptionCount, 0, 0,
     "read the form parameters from FILE ('-': standard\n"
     "input)"},
    {kOptionRaw, "--raw", nullptr, nullptr, bit(kCommandBodyHash), kOptionCount, 0, 0,
     "print the plain Base64 value, not percent-encoded"},
    {kOptionCallback, "--callback", nullptr, "URL", bit(kCommandTokenRequest), kOptionCount, 0, 0,
     "where the service sends the user after the\n"
     "approval, or 'oob' (the default): no callback"},
    {kOptionVerifier, "--verifier", nullptr, "VERIFIER", bit(kCommandTokenAccess), kOptionCount, 0,
     bit(kCommandTokenAccess), "the verifier the user got when approving"},
    {kOptionOutput, "--output", nullptr, "FILE", kTokenFlow, kOptionCount, 0, 0,
     "write the export lines to FILE (created with\n"
     "mode 0600) instead of standard output"},
    {kOptionContentType, "--content-type", nullptr, "TYPE", bit(kCommandRequest) | kVerifying,
     kOptionCount, 0, 0,
     "type of the body (default for --data: a form,\n"
     "application/x-www-form-urlencoded); any other is\n"
     "sent as it is and signed with oauth_body_hash"},
    {kOptionHeaderLine, "--header-line", nullptr, "LINE", kRequesting, kOptionCount, 0, 0,
     "send the header line \"Name: value\" too (repeatable)", true},
    {kOptionInQuery, "--in-query", nullptr, nullptr, bit(kCommandRequest) | kBatch, kOptionCount, 0,
     0,
     "put the OAuth parameters in the query, not the\n"
     "Authorization header"},
    {kOptionInBody, "--in-body", nullptr, nullptr, bit(kCommandRequest) | kBatch, kOptionCount, 0, 0,
     "put the OAuth parameters in the form body"},
    {kOptionInclude, "--include", "-i", nullptr, kRequesting, kOptionCount, 0, 0,
     "print the status line and the reply's headers\n"
     "before its body"},
    {kOptionFail, "--fail", nullptr, nullptr, kRequesting | kBatch, kOptionCount, 0, 0,
     "exit with 1, printing no body, when the status is\n"
     "400 or above"},
    {kOptionVerbose, "-v", nullptr, nullptr, kRequesting, kOptionCount, 0, 0,
     "print the signature base string and the request\n"
     "line on standard error (never a secret)"},
    {kOptionTimeout, "--timeout", nullptr, "SECONDS", kRequesting | kTokenFlow | kBatch, kOptionCount,
     0, 0,
     "limit of the whole request (default 300)"},
    {kOptionConnectTimeout, "--connect-timeout", nullptr, "SECONDS",
     kRequesting | kTokenFlow | kBatch, kOptionCount, 0, 0, "limit of the connection set-up (default 30)"},
    {kOptionHelp, "--help", "-h", nullptr, kEvery, kOptionCount, 0, 0,
     "show the help (of a command)"},
    {kOptionVersion, "--version", nullptr, nullptr, kEvery, kOptionCount, 0, 0, "show the version"},
    // verify
    {kOptionAuthorization, "--authorization", nullptr, "VALUE", kVerifying, kOptionCount, 0, 0,
     "the request's Authorization header value"},
    // batch
    {kOptionParallel, "--parallel", nullptr, "N", kBatch, kOptionCount, 0, 0,
     "requests in flight at most (default 16; HTTP/2\n"
     "streams on one connection where the server offers\n"
     "them, else up to N connections per host)"},
};

static_assert(sizeof kOptions / sizeof kOptions[0] == kOptionCount, "one row per option");

// Options that do not exist on purpose, and why.
struct RefusedOption {
  const char *name;
  const char *message;
};

const RefusedOption kRefused[] = {
    {"--consumer-secret",
     "no --consumer-secret option: secrets on the command line are visible to other users; set "
     "KELVORIN_CONSUMER_SECRET or use --consumer-secret-file"},
    {"--token-secret",
     "no --token-secret option: secrets on the command line are visible to other users; set "
     "KELVORIN_TOKEN_SECRET or use --token-secret-file"},
};

const OptionRow *find_option(const char *arg, size_t name_len) {
  for (const OptionRow &o : kOptions) {
    if (std::strlen(o.name) == name_len && std::strncmp(o.name, arg, name_len) == 0) return &o;
    if (o.short_name != nullptr && std::strlen(o.short_name) == name_len &&
        std::strncmp(o.short_name, arg, name_len) == 0)
      return &o;
  }
  return nullptr;
}

const OptionRow &option_row(OptionId id) { return kOptions[id]; }

// ---------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------

constexpr int kHelpColumn = 30;

void print_option(const OptionRow &o) {
  char left[64];
  if (o.short_name != nullptr) std::snprintf(left, sizeof left, "%s, %s", o.short_name, o.name);
  else if (o.value_name != nullptr) std::snprintf(left, sizeof left, "%s %s", o.name, o.value_name);
  else std::snprintf(left, sizeof left, "%s", o.name);
  std::printf("  %-*s", kHelpColumn - 3, left);
  for (const char *p = o.help; *p != '\0'; ++p) {
    std::putchar(*p);
    if (*p == '\n') std::printf("%*s", kHelpColumn - 1, "");
  }
  std::putchar('\n');
}

void print_main_help() {
  std::fputs(
      "Usage: kelvorin COMMAND [OPTIONS] URL\n"
      "\n"
      "Signs OAuth 1.0 requests (HMAC-SHA1/256/512, RSA-SHA1/256/512, PLAINTEXT)\n"
      "and sends them.\n"
      "\n"
      "Commands:\n",
      stdout);
  for (const CommandRow &c : kCommands) {
    char left[64];
    std::snprintf(left, sizeof left, "%s %s", c.word,
                  c.min_operands > 0 ? c.operands[0] : "[COMMAND]");
    std::printf("  %-19s %s\n", left, c.summary);
  }
  std::fputs("\nOptions for signing:\n", stdout);
  for (const OptionRow &o : kOptions)
    if ((o.commands & kSigning) == kSigning && o.commands != kEvery) print_option(o);
  std::fputs("\nOther options:\n", stdout);
  for (const OptionRow &o : kOptions)
    if (o.commands == kEvery) print_option(o);
  std::fputs(
      "\n"
      "Secrets are never taken from the command line. One trailing line break\n"
      "of a secret file is ignored (not for a PEM key, which keeps it).\n"
      "\n"
      "Requests go through the library's libcurl transport; the CURLOPT_*\n"
      "environment variables (CURLOPT_TIMEOUT, CURLOPT_FAILONERROR, ...) apply.\n"
      "\n"
      "Exit status: 0 success, 1 the request failed, 2 usage error.\n"
      "Run 'kelvorin COMMAND --help' for the options of a command, and\n"
      "'kelvorin --version' for the version.\n",
      stdout);
}

}  // namespace

const char *command_word(Command command) {
  const CommandRow *c = command_row(command);
  return c != nullptr ? c->word : "kelvorin";
}

void print_help(Command command) {
  const CommandRow *c = command_row(command);
  if (c == nullptr || c->description == nullptr) {
    print_main_help();
    return;
  }
  std::printf("Usage: kelvorin %s\n\n%s", c->usage, c->description);
  bool heading = false;
  for (const OptionRow &o : kOptions) {
    if ((o.commands & bit(command)) == 0 || o.commands == kEvery) continue;
    if (!heading) std::fputs("\nOptions:\n", stdout);
    heading = true;
    print_option(o);
  }
}

int parse_args(int argc, char **argv, Options *o) {
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!only_words && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        only_words = true;
        continue;
      }
      // --name=value or --name value
      const char *eq = std::strchr(arg, '=');
      size_t name_len = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
      const OptionRow *row = find_option(arg, name_len);
      if (row == nullptr) {
        for (const RefusedOption &r : kRefused)
          if (std::strlen(r.name) == name_len && std::strncmp(r.name, arg, name_len) == 0)
            return fail(kExitUsage, "%s", r.message);
        return fail(kExitUsage, "unknown option '%.*s' (see kelvorin --help)",
                    static_cast<int>(name_len > 200 ? 200 : name_len), arg);
      }
      if (row->value_name == nullptr) {
        if (eq != nullptr) return fail(kExitUsage, "option '%s' takes no value", row->name);
        o->value[row->id] = "";
      } else if (eq != nullptr) {
        o->value[row->id] = eq + 1;
      } else {
        if (i + 1 >= argc) return fail(kExitUsage, "option '%s' needs a value", row->name);
        o->value[row->id] = argv[++i];
      }
      if (row->repeatable) {
        if (o->header_line_count == kMaxHeaderLines)
          return fail(kExitUsage, "more than %d %s options", kMaxHeaderLines, row->name);
        o->header_lines[o->header_line_count++] = o->value[row->id];
      }
      continue;
    }
    if (o->word_count == kMaxOperands + 2)
      return fail(kExitUsage, "unexpected argument '%s' (see kelvorin --help)", arg);
    o->words[o->word_count++] = arg;
  }
  o->command_word = o->word_count > 0 ? o->words[0] : nullptr;
  return kExitOk;
}

int resolve_command(Options *o) {
  int taken = 0;
  const CommandRow *c = find_command(o->words, o->word_count, &taken);
  if (c == nullptr) {
    // "token" alone, or with a word it does not know.
    for (const CommandRow &row : kCommands) {
      const char *space = std::strchr(row.word, ' ');
      if (space != nullptr &&
          std::strncmp(row.word, o->words[0], static_cast<size_t>(space - row.word)) == 0 &&
          std::strlen(o->words[0]) == static_cast<size_t>(space - row.word))
        return fail(kExitUsage, "%s: give 'request' or 'access' (see kelvorin help %s)",
                    o->words[0], o->words[0]);
    }
    return fail(kExitUsage, "unknown command '%s' (see kelvorin --help)", o->words[0]);
  }
  o->command = c->command;
  o->command_word = c->word;
  o->operand_count = o->word_count - taken;
  if (o->operand_count > c->max_operands)
    return fail(kExitUsage, "unexpected argument '%s' (see kelvorin --help)",
                o->words[taken + c->max_operands]);
  for (int i = 0; i < o->operand_count; ++i) o->operands[i] = o->words[taken + i];
  o->argument = o->operands[0];
  return kExitOk;
}

int check_options(const Options *o) {
  const CommandRow *c = command_row(o->command);
  for (const OptionRow &row : kOptions) {
    if (!given(o, row.id)) continue;
    if ((row.commands & bit(o->command)) == 0)
      return fail(kExitUsage, "option '%s' does not apply to '%s'", row.name, c->word);
    if ((row.needs_for & bit(o->command)) != 0 && !given(o, row.needs))
      return fail(kExitUsage, "option '%s' does not apply to '%s' without %s", row.name, c->word,
                  option_row(row.needs).name);
  }
  if (given(o, kOptionData) && given(o, kOptionDataFile))
    return fail(kExitUsage, "%s: give --data or --data-file, not both", c->word);
  if (o->operand_count < c->min_operands)
    return fail(kExitUsage, "%s: missing %s", c->word, c->operands[o->operand_count]);
  for (const OptionRow &row : kOptions)
    if ((row.required_for & bit(o->command)) != 0 && !given(o, row.id))
      return fail(kExitUsage, "%s: missing %s %s", c->word, row.name, row.value_name);
  return kExitOk;
}

void print_version() { std::printf("kelvorin %s\n", KELVORIN_VERSION); }

}  // namespace cli
