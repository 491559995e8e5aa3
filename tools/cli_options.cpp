// SPDX-License-Identifier: MIT
//
// The kelvorin command line: one table of commands and one table of
// options. The parser, the checks and the help texts all read these tables,
// so an option is spelled once.
#include "cli.h"

#include <cstdio>
#include <cstring>

#ifndef KELVORIN_VERSION
// Used when the build defines no KELVORIN_VERSION; print_version() then prints "kelvorin unknown".
// A build that sets it must give a string, since it is printed with %s.
#define KELVORIN_VERSION "unknown"
#endif

namespace cli {
namespace {

// Each command has one bit of an unsigned, so a set of commands is an OR of these and a membership
// test is one AND. Every Command value must stay below the width of unsigned, because a larger
// shift is undefined.
constexpr unsigned bit(Command c) { return 1u << c; }

// Also the needs_for set of --realm: for get and post that option makes sense only with
// --in-header, while header and request take it alone.
constexpr unsigned kSending = bit(kCommandGet) | bit(kCommandPost);
// The commands that sign any request given to them; the main help lists
// the options they share.
constexpr unsigned kSigning = bit(kCommandSign) | bit(kCommandHeader) | kSending;
// Kept out of kSigning, so that the main help's list of shared options does not require an option
// to apply to the token commands as well.
constexpr unsigned kTokenFlow = bit(kCommandTokenRequest) | bit(kCommandTokenAccess);
// batch signs many requests at once with the same options.
constexpr unsigned kBatch = bit(kCommandBatch);
// Verify, gateway, body-hash and authorize are not signers. A row meant for one of them as well
// adds its bit, as --consumer-key does with kVerifying.
constexpr unsigned kSigners = kSigning | kTokenFlow | bit(kCommandRequest) | kBatch;
// The commands that sign with the user's token: all signers but 'token
// request', which asks for a token with the consumer's credentials alone.
constexpr unsigned kTokened = kSigners & ~bit(kCommandTokenRequest);
// The commands that send a request and print the reply.
constexpr unsigned kRequesting = kSending | bit(kCommandRequest);
// The commands that take a body (-d, --data-file, ...).
constexpr unsigned kBodied = bit(kCommandPost) | bit(kCommandRequest) | bit(kCommandHeader);
// verify reads the credentials as the signers do.
constexpr unsigned kVerifying = bit(kCommandVerify);
// In neither kSigners nor kVerifying, so --consumer-key, --token and the secret files are refused
// for the gateway; its keys come from the credentials file.
constexpr unsigned kGateway = bit(kCommandGateway);
// Doubles as a marker: the help functions compare a row's commands with this value for equality,
// to put --help and --version under "Other options" and leave them out of a command's own list. A
// row that spelled out the commands one by one would not count as such.
constexpr unsigned kEvery = ~0u;

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

struct CommandRow {
  // A two-word name has one space between its words. command_match() splits at the first space and
  // compares all that follows with a single argument, so a name of three words could not be
  // matched.
  const char *word;  // one word, or two: "token request"
  Command command;
  const char *usage;                   // after "Usage: kelvorin "
  // Fill the first max_operands entries: the main help prints the last of them and check_options()
  // names the missing one in its message. Entries left out of a row are null.
  const char *operands[kMaxOperands];  // names; the first min_operands are required
  int min_operands;
  // At most kMaxOperands, the size of the array above. resolve_command() refuses any word beyond
  // this number.
  int max_operands;
  const char *summary;  // one line in the main help
  // Null makes print_help() show the main help instead. Otherwise the text ends with a line break,
  // because the "Options:" heading adds just the one that makes the blank line.
  const char *description;
};

// The main help lists the commands in this order. A new row also needs an entry in kRunners in
// cli_main.cpp, or run() ends with "unknown command" after the options have been checked; help
// alone is answered before that table is searched.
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
     "the signed body on the next. In a GET query and a POST body alike '+'\n"
     "means a space (\"%2B\" a plus sign).\n"},
    {"header",
     kCommandHeader,
     "header [OPTIONS] URL [--data TEXT | --data-file FILE]",
     {"URL"},
     1,
     1,
     "print the Authorization header line and the URL",
     "Signs URL and prints the line 'Authorization: OAuth ...' (the OAuth\n"
     "parameters quoted and joined by \", \") and, on the next line, the URL to\n"
     "request with the other parameters. With --post the base URL and the body\n"
     "with the other parameters follow on two lines. With a body (--data,\n"
     "--data-file; a POST unless -X says otherwise) the header signs it: a\n"
     "form with its fields, any other type (--content-type) with\n"
     "oauth_body_hash unless --no-body-hash; the body is sent as given.\n"},
    {"get",
     kCommandGet,
     "get [OPTIONS] URL",
     {"URL"},
     1,
     1,
     "sign, send a GET request, print the reply body",
     "Signs URL, sends a GET request and prints the reply body. The OAuth\n"
     "parameters go in the query (--in-header: the Authorization header). The\n"
     "reply of an HTTP error status is printed like any other, unless --fail\n"
     "or the environment's CURLOPT_FAILONERROR=1 makes it a failed request.\n"},
    {"post",
     kCommandPost,
     "post [OPTIONS] URL [--data TEXT | --data-file FILE]",
     {"URL"},
     1,
     1,
     "sign, send a POST request with a form body, print the reply",
     "Signs a POST request and sends it with a form body\n"
     "(application/x-www-form-urlencoded); prints the reply body. The body is\n"
     "TEXT or the content of FILE ('-' reads standard input; one trailing line\n"
     "break is ignored), name=value pairs joined by '&' and percent-encoded,\n"
     "sent as given ('+' is a space, as in any form); the query of URL stays\n"
     "in the URL, and both are signed, as curl sends them. Without a body the\n"
     "query of URL becomes the body. The OAuth parameters go in the body\n"
     "(--in-header, --in-query: elsewhere).\n"},
    {"token request",
     kCommandTokenRequest,
     "token request [OPTIONS] URL [--callback URL|oob]",
     {"URL"},
     1,
     1,
     "get a request token (first step of the token flow)",
     "Asks the service at URL for a request token, signed with the consumer\n"
     "key and secret in the Authorization header (POST; --token-method GET and\n"
     "--in-query or --in-body for services that want those). The callback is where\n"
     "the service sends the user after the approval; 'oob' (the default) means\n"
     "none: the service shows the verifier to the user. Prints the token and\n"
     "its secret, decoded, as lines for the shell:\n"
     "  export KELVORIN_TOKEN='...'\n"
     "  export KELVORIN_TOKEN_SECRET='...'\n"
     "and every other field of the reply as KELVORIN_REPLY_NAME (its name,\n"
     "other bytes than letters, digits and '_' as '_'), so that\n"
     "eval \"$(kelvorin token request URL)\" prepares the next steps.\n"},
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
     "header (POST; --token-method and the placement options as for 'token\n"
     "request'). Prints the access token, its secret and the other fields of\n"
     "the reply as 'token request' does.\n"},
    {"request",
     kCommandRequest,
     "request [OPTIONS] [METHOD] URL [-d TEXT | --data-file FILE | -T FILE]",
     {"METHOD", "URL"},
     1,
     2,
     "sign and send a request of any method, print the reply",
     "Signs and sends a request of any METHOD (GET, POST, PUT, PATCH, DELETE,\n"
     "...; sent in upper case; or -X METHOD; without either GET, POST with a\n"
     "body, PUT with -T) and prints the reply body. The body is TEXT or the\n"
     "bytes of FILE ('-': standard input), sent exactly as given. Without\n"
     "--content-type (or a Content-Type header line) a -d body is a form,\n"
     "whose fields are signed; a body of any other type is signed with\n"
     "oauth_body_hash (--no-body-hash: without). The OAuth parameters go in\n"
     "the Authorization header unless --in-query or --in-body (a form only)\n"
     "puts them elsewhere. The reply is printed whatever its status, unless\n"
     "--fail.\n"},
    {"body-hash",
     kCommandBodyHash,
     "body-hash [--raw] [--signature-method M] FILE",
     {"FILE"},
     1,
     1,
     "print the oauth_body_hash parameter of a file",
     "Prints the oauth_body_hash parameter of the file's bytes (FILE '-':\n"
     "standard input) as name=value: the digest of --signature-method's hash\n"
     "(SHA-1 by default, SHA-256 or SHA-512 for the methods of those), in\n"
     "Base64, percent-encoded so that it can be put into a URL or a form body\n"
     "as it is ('+', '/' and '=' of Base64 would otherwise change it there);\n"
     "--raw prints the plain Base64. PLAINTEXT has no body hash.\n"},
    {"verify",
     kCommandVerify,
     "verify [OPTIONS] URL | verify [OPTIONS] --raw < REQUEST",
     {"URL"},
     0,
     1,
     "verify a received request as a server would",
     "Verifies the request METHOD URL (--http-method, default GET) with its\n"
     "Authorization header value (--authorization) and its body (--data-file,\n"
     "read exactly as it is; --content-type: a form body is signed with its\n"
     "parameters, any other is checked against its oauth_body_hash) against\n"
     "the consumer key and secret and the token and token secret given as for\n"
     "signing (for the RSA methods the consumer secret file holds the\n"
     "certificate or public key). Prints the verdict, for instance \"verified\"\n"
     "or \"bad signature\". Only the methods that fit the consumer secret are\n"
     "accepted: the RSA methods for a PEM certificate or public key, the HMAC\n"
     "methods for any other secret, PLAINTEXT (over https only) when it is\n"
     "named; --signature-method accepts that method alone. The timestamp must\n"
     "lie within 600 seconds of now (--max-skew, --now). With --raw the whole\n"
     "request comes on standard input as it was received (request line,\n"
     "headers, body; the URL from --scheme and the Host header). With\n"
     "--nonce-store the nonce is checked and recorded in Redis as the gateway\n"
     "does: the same request again is a \"replayed nonce\".\n"
     "Exit status: 0 verified, 1 any other verdict, 2 usage error.\n"},
    {"gateway",
     kCommandGateway,
     "gateway --listen ADDR:PORT --credentials FILE [OPTIONS]",
     {},
     0,
     0,
     "answer nginx auth_request subrequests (a server)",
     "Serves nginx auth_request subrequests on ADDR:PORT: verifies the original\n"
     "request (X-Original-Method, X-Original-URI, Host, Authorization) against\n"
     "the consumers and tokens of the credentials file and answers 204 with\n"
     "X-OAuth-Consumer-Key and X-OAuth-Token, 401 with WWW-Authenticate\n"
     "naming the oauth_problem, or 503 when the replay check is unavailable.\n"
     "The credentials file (mode 0600 or stricter; re-read on SIGHUP) holds\n"
     "lines 'consumer KEY SECRET', 'consumer KEY @/path/cert.pem' (RSA) and\n"
     "'token CONSUMER_KEY TOKEN SECRET'. Nonces are kept in the process, or in\n"
     "Redis with --nonce-store so that several gateways share them. nginx\n"
     "passes no body to auth_request: a request signed with form parameters\n"
     "gets 401 (verify those in the service with oauth_verify_request). One\n"
     "line per verdict on standard error; SIGTERM ends the gateway after the\n"
     "requests in flight.\n"},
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
  // A null result means a one-word name. Then only words[0] is compared and the words after it are
  // left to be operands: for "get URL" the answer is 1.
  const char *space = std::strchr(c.word, ' ');
  if (space == nullptr) return count >= 1 && std::strcmp(c.word, words[0]) == 0 ? 1 : 0;
  const size_t first = static_cast<size_t>(space - c.word);
  // The count is tested first, so words[1] is not read when there is only one word. The length is
  // compared besides the bytes, so that a mere prefix does not match: for "token request" first is
  // 5, and neither "tok" nor "tokens" passes.
  if (count < 2 || std::strlen(words[0]) != first || std::strncmp(c.word, words[0], first) != 0)
    return 0;
  // The second word must match in full too: "token request" takes 2 words, while "token req" takes
  // none and is left for resolve_command() to explain.
  return std::strcmp(space + 1, words[1]) == 0 ? 2 : 0;
}

// *taken receives the number of words the name used up, which resolve_command() skips to reach the
// operands. It is 0 when the result is null.
const CommandRow *find_command(const char *const *words, int count, int *taken) {
  for (const CommandRow &c : kCommands) {
    *taken = command_match(c, words, count);
    if (*taken > 0) return &c;
  }
  return nullptr;
}

// Null for a value without a row, such as kCommandNone. command_word() and print_help() handle
// that; check_options() does not test for it and relies on resolve_command() having taken the
// command from a row.
const CommandRow *command_row(Command command) {
  for (const CommandRow &c : kCommands)
    if (c.command == command) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

// How the parser keeps an option's values.
enum Keep {
  // Later values replace earlier ones without a message: "-m 5 -m 9" leaves 9.
  kLast,        // the last value given
  kHeaderList,  // every value, in Options::header_lines
  kDataList     // every value, in Options::data
};

// The parser uses the names, the letter, value_name and keep; check_options() uses the command
// sets; the help prints the rest. Changing a row therefore changes what is accepted and what is
// documented together.
struct OptionRow {
  // Must equal the row's index in kOptions, since option_row() goes from id to row by indexing.
  OptionId id;
  // Written with its dashes, because is_name() compares it with the argument as typed.
  const char *name;        // "--consumer-key"
  char letter;             // 'H' for -H, or 0; letters combine: -sSf
  const char *alias;       // a second long name (curl's, or ours beside curl's), or null
  // Also steers the parser: with null, "--name=value" is refused and the next argument is not
  // consumed; with a name, a value is demanded.
  const char *value_name;  // "KEY"; null for a flag
  // Tested by check_options() and not while parsing, so an option may come before the command word
  // that decides whether it applies.
  unsigned commands;       // the commands it applies to
  // For the commands in needs_for the option applies only together with
  // the option needs (for instance --realm with --in-header for get).
  OptionId needs;
  // With 0 the needs field is never looked at. A row that sets a bit here must name a real option
  // in needs, because its name is looked up for the message.
  unsigned needs_for;
  // A row with a bit here must have a value_name, which check_options() prints after the option's
  // name when it is missing.
  unsigned required_for;  // the commands that cannot do without it
  // No line break at the end: print_help_text() adds the last one itself, and would indent an
  // empty line after another.
  const char *help;       // a line break continues the text under itself
  // The default lets rows that keep a single value stop at the help text; the list options name
  // their kind as one more field.
  Keep keep = kLast;
};

// Short for the rows: no needs, not required.
constexpr OptionId kNone = kOptionCount;

// The rows must follow the order of OptionId, as option_row() takes kOptions[id]. The same order
// decides how the help lists the options and which of several misused options check_options()
// reports first, since it stops at the first one.
const OptionRow kOptions[] = {
    {kOptionConsumerKey, "--consumer-key", 0, nullptr, "KEY", kSigners | kVerifying, kNone, 0, 0,
     "consumer key (or KELVORIN_CONSUMER_KEY)"},
    {kOptionToken, "--token", 0, nullptr, "TOKEN", kTokened | bit(kCommandAuthorize) | kVerifying,
     kNone, 0, 0, "token (or KELVORIN_TOKEN); optional"},
    {kOptionConsumerSecretFile, "--consumer-secret-file", 0, nullptr, "F", kSigners | kVerifying,
     kNone, 0, 0,
     "file with the consumer secret; for the RSA methods the\n"
     "PEM private key (or KELVORIN_CONSUMER_SECRET)"},
    {kOptionTokenSecretFile, "--token-secret-file", 0, nullptr, "F", kTokened | kVerifying, kNone,
     0, 0,
     "file with the token secret (or\n"
     "KELVORIN_TOKEN_SECRET); needed with a token"},
    {kOptionSignatureMethod, "--signature-method", 0, nullptr, "M",
     kSigners | kVerifying | bit(kCommandBodyHash), kNone, 0, 0,
     "HMAC-SHA1 (default), HMAC-SHA256, HMAC-SHA512,\n"
     "RSA-SHA1, RSA-SHA256, RSA-SHA512 or PLAINTEXT"},
    {kOptionHttpMethod, "--http-method", 'X', "--request", "M",
     bit(kCommandSign) | bit(kCommandHeader) | kRequesting | kVerifying, kNone, 0, 0,
     "method to sign and send (default GET, or POST\n"
     "with a body; request -T: PUT)"},
    {kOptionRealm, "--realm", 0, nullptr, "REALM",
     bit(kCommandHeader) | kSending | kTokenFlow | bit(kCommandRequest) | kGateway | kBatch, kOptionInHeader,
     kSending, 0,
     "realm of the Authorization header (get and\n"
     "post: with --in-header; gateway: of WWW-Authenticate)"},
    {kOptionPost, "--post", 0, nullptr, nullptr, bit(kCommandSign) | bit(kCommandHeader), kNone, 0,
     0, "sign as a POST with the query as body"},
    {kOptionInHeader, "--in-header", 0, nullptr, nullptr, kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "put the OAuth parameters in the Authorization\n"
     "header (the default of request and the token\n"
     "commands)"},
    {kOptionData, "--data", 'd', nullptr, "TEXT", kBodied, kNone, 0, 0,
     "the body; @FILE reads FILE ('@-': standard\n"
     "input) without its line breaks, as curl does;\n"
     "repeated: joined by '&'",
     kDataList},
    {kOptionDataBinary, "--data-binary", 0, nullptr, "TEXT", kBodied, kNone, 0, 0,
     "as --data, but @FILE is read byte for byte", kDataList},
    {kOptionJson, "--json", 0, nullptr, "TEXT", kBodied, kNone, 0, 0,
     "a JSON body (@FILE as --data-binary), sent with\n"
     "Content-Type and Accept: application/json",
     kDataList},
    {kOptionDataFile, "--data-file", 0, nullptr, "FILE", kBodied | kVerifying, kNone, 0, 0,
     "read the body from FILE ('-': standard input)"},
    {kOptionUploadFile, "--upload-file", 'T', nullptr, "FILE", bit(kCommandRequest), kNone, 0, 0,
     "send FILE as the body ('-': standard input); the\n"
     "method is PUT unless -X names another"},
    {kOptionNoBodyHash, "--no-body-hash", 0, nullptr, nullptr,
     bit(kCommandHeader) | bit(kCommandRequest) | kBatch, kNone, 0, 0,
     "sign a body that is not a form without\n"
     "oauth_body_hash"},
    {kOptionRaw, "--raw", 0, nullptr, nullptr, bit(kCommandBodyHash) | kVerifying, kNone, 0, 0,
     "print the plain Base64 value, not percent-encoded\n"
     "(verify: read the HTTP request from standard input)"},
    {kOptionCallback, "--callback", 0, nullptr, "URL", bit(kCommandTokenRequest), kNone, 0, 0,
     "where the service sends the user after the\n"
     "approval, or 'oob' (the default): no callback"},
    {kOptionVerifier, "--verifier", 0, nullptr, "VERIFIER", bit(kCommandTokenAccess), kNone, 0,
     bit(kCommandTokenAccess), "the verifier the user got when approving"},
    {kOptionOutput, "--output", 'o', nullptr, "FILE", kTokenFlow | kRequesting, kNone, 0, 0,
     "write the reply body to FILE ('-': standard\n"
     "output); token commands: the export lines, in\n"
     "a file created with mode 0600"},
    {kOptionContentType, "--content-type", 0, nullptr, "TYPE",
     bit(kCommandRequest) | bit(kCommandHeader) | kVerifying, kNone, 0, 0,
     "type of the body (default for --data: a form,\n"
     "application/x-www-form-urlencoded); any other is\n"
     "sent as it is and signed with oauth_body_hash"},
    {kOptionHeaderLine, "--header", 'H', "--header-line", "LINE", kRequesting, kNone, 0, 0,
     "send the header line \"Name: value\" too (repeatable)", kHeaderList},
    {kOptionInQuery, "--in-query", 0, nullptr, nullptr, kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "put the OAuth parameters in the query (the\n"
     "default of get)"},
    {kOptionInBody, "--in-body", 0, nullptr, nullptr, kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "put the OAuth parameters in the form body (the\n"
     "default of post)"},
    {kOptionTokenMethod, "--token-method", 0, nullptr, "M", kTokenFlow, kNone, 0, 0,
     "GET or POST (the default): how the token is asked for"},
    {kOptionInclude, "--include", 'i', nullptr, nullptr, kRequesting, kNone, 0, 0,
     "print the status line and the reply's headers\n"
     "before its body"},
    {kOptionFail, "--fail", 'f', nullptr, nullptr, kRequesting | kBatch, kNone, 0, 0,
     "exit with 22, printing no body, when the status\n"
     "is 400 or above"},
    {kOptionFailWithBody, "--fail-with-body", 0, nullptr, nullptr, kRequesting, kNone, 0, 0,
     "as --fail, but print the body"},
    {kOptionSilent, "--silent", 's', nullptr, nullptr, kRequesting | kTokenFlow, kNone, 0, 0,
     "no progress meter and no message of a failed\n"
     "request"},
    {kOptionShowError, "--show-error", 'S', nullptr, nullptr, kRequesting | kTokenFlow, kNone, 0, 0,
     "with -s: still name the failure"},
    {kOptionVerbose, "--verbose", 'v', nullptr, nullptr, kRequesting, kNone, 0, 0,
     "print the signature base string and the request\n"
     "line on standard error (never a secret)"},
    {kOptionProgressBar, "--progress-bar", '#', nullptr, nullptr, kRequesting, kNone, 0, 0,
     "show the progress as a bar of '#'"},
    {kOptionLocation, "--location", 'L', nullptr, nullptr, kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "follow redirects, each signed afresh"},
    {kOptionMaxRedirs, "--max-redirs", 0, nullptr, "N", kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "with -L: at most N redirects (default 30)"},
    {kOptionInsecure, "--insecure", 'k', nullptr, nullptr, kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "do not check the server's certificate"},
    {kOptionCacert, "--cacert", 0, nullptr, "FILE", kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "trust the CA certificates in FILE ('-': standard\n"
     "input)"},
    {kOptionCapath, "--capath", 0, nullptr, "DIR", kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "trust the CA certificates in DIR"},
    {kOptionRetry, "--retry", 0, nullptr, "N", kRequesting | kTokenFlow | kBatch, kNone, 0, 0,
     "try again up to N times after a 429 or 503 reply\n"
     "or a failed connection, each signed afresh"},
    {kOptionTimeout, "--max-time", 'm', "--timeout", "SECONDS", kRequesting | kTokenFlow | kBatch, kNone, 0,
     0, "limit of the whole request (default 300)"},
    {kOptionConnectTimeout, "--connect-timeout", 0, nullptr, "SECONDS", kRequesting | kTokenFlow | kBatch,
     kNone, 0, 0, "limit of the connection set-up (default 30)"},
    {kOptionHelp, "--help", 'h', nullptr, nullptr, kEvery, kNone, 0, 0,
     "show the help (of a command)"},
    {kOptionVersion, "--version", 0, nullptr, nullptr, kEvery, kNone, 0, 0, "show the version"},
    // verify
    {kOptionAuthorization, "--authorization", 0, nullptr, "VALUE", kVerifying, kNone, 0, 0,
     "the request's Authorization header value"},
    {kOptionScheme, "--scheme", 0, nullptr, "SCHEME", kVerifying, kOptionRaw, kVerifying, 0,
     "with --raw: http (default) or https"},
    {kOptionMaxSkew, "--max-skew", 0, nullptr, "SECONDS", kVerifying | kGateway, kNone, 0, 0,
     "accepted distance of oauth_timestamp from now\n"
     "(default 600)"},
    {kOptionNow, "--now", 0, nullptr, "T", kVerifying, kNone, 0, 0,
     "judge as at T, seconds since the epoch"},
    {kOptionNonceStore, "--nonce-store", 0, nullptr, "URL", kVerifying | kGateway, kNone, 0, 0,
     "replay store: redis://host[:port][/db] or\n"
     "unix:///path; @FILE reads the URL (with a\n"
     "password) from a file of mode 0600"},
    // gateway
    {kOptionListen, "--listen", 0, nullptr, "ADDR:PORT", kGateway, kNone, 0, kGateway,
     "address to serve on: 127.0.0.1:9180, [::1]:9180"},
    {kOptionCredentials, "--credentials", 0, nullptr, "FILE", kGateway, kNone, 0, kGateway,
     "the consumers and tokens (mode 0600)"},
    {kOptionTrustForwarded, "--trust-forwarded", 0, nullptr, nullptr, kGateway, kNone, 0, 0,
     "take the scheme from X-Forwarded-Proto and the\n"
     "client from X-Real-IP (set them in nginx)"},
    {kOptionMaxNonces, "--max-nonces", 0, nullptr, "N", kGateway, kNone, 0, 0,
     "nonces the in-process store holds (default\n"
     "1000000; full of live ones it answers 503)"},
    // batch
    {kOptionParallel, "--parallel", 0, nullptr, "N", kBatch, kNone, 0, 0,
     "requests in flight at most (default 16): HTTP/2\n"
     "streams on one connection where the server\n"
     "offers them, else up to N connections per host"},
};

// Catches a missing or surplus row at compile time. It counts only: two rows that changed places
// would still pass, and option_name() would then answer with the wrong name, so keep the order in
// step with the enum by hand.
static_assert(sizeof kOptions / sizeof kOptions[0] == kOptionCount, "one row per option");

// Options that do not exist on purpose, and why.
struct RefusedOption {
  const char *name;
  const char *message;
};

// Searched only after find_long_option() has found nothing, so a name listed here must not be in
// kOptions too. The match covers the text before '=', so "--consumer-secret=abc" gets this
// message, which does not repeat the value.
const RefusedOption kRefused[] = {
    {"--consumer-secret",
     "no --consumer-secret option: secrets on the command line are visible to other users; set "
     "KELVORIN_CONSUMER_SECRET or use --consumer-secret-file"},
    {"--token-secret",
     "no --token-secret option: secrets on the command line are visible to other users; set "
     "KELVORIN_TOKEN_SECRET or use --token-secret-file"},
};

// arg need not end at len: for "--retry=3" len is 7 and the comparison stops before '='. Both
// lengths must agree, so abbreviations such as "--retr" are not accepted. A null name, as in a row
// without an alias, matches nothing.
bool is_name(const char *name, const char *arg, size_t len) {
  return name != nullptr && std::strlen(name) == len && std::strncmp(name, arg, len) == 0;
}

// The row of a long name ("--header", or its alias "--header-line").
const OptionRow *find_long_option(const char *arg, size_t name_len) {
  // An alias leads to the same row and so to the same id: "--timeout 5" and "--max-time 5" fill
  // the same slot, and messages name the main spelling.
  for (const OptionRow &o : kOptions)
    if (is_name(o.name, arg, name_len) || is_name(o.alias, arg, name_len)) return &o;
  return nullptr;
}

// Upper and lower case are different letters: 's' is --silent and 'S' is --show-error. A letter
// used in two rows would always give the first.
const OptionRow *find_letter(char letter) {
  for (const OptionRow &o : kOptions)
    if (o.letter != 0 && o.letter == letter) return &o;
  return nullptr;
}

// There is no range check, so id must be below kOptionCount; kNone equals it and would read past
// the table. check_options() passes a row's needs only when needs_for has the command's bit, and
// no row with kNone sets one.
const OptionRow &option_row(OptionId id) { return kOptions[id]; }

// ---------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------

constexpr int kHelpColumn = 30;

// Two spaces and a field of 27 (kHelpColumn - 3) put the help text in column 30. printf pads but
// does not cut, so a left part of 27 characters or more would leave no gap before the text and
// could push its first line to the right.
void print_help_text(const char *left, const char *help) {
  std::printf("  %-*s", kHelpColumn - 3, left);
  for (const char *p = help; *p != '\0'; ++p) {
    std::putchar(*p);
    // Continuation lines get 29 spaces (kHelpColumn - 1), the same width as the two spaces and the
    // field of 27, so they start under the first line of the text.
    if (*p == '\n') std::printf("%*s", kHelpColumn - 1, "");
  }
  std::putchar('\n');
}

// "-H, --header LINE", and the alias on a line of its own ("    --header-line
// LINE"), so that each spelling starts a line the completion can read.
void print_option(const OptionRow &o) {
  char left[64];
  // For a flag both value and blank are empty, so one format serves both kinds: "--retry N" with a
  // value and "--raw" without a trailing space.
  const char *value = o.value_name != nullptr ? o.value_name : "";
  const char *blank = o.value_name != nullptr ? " " : "";
  if (o.letter != 0)
    std::snprintf(left, sizeof left, "-%c, %s%s%s", o.letter, o.name, blank, value);
  else std::snprintf(left, sizeof left, "%s%s%s", o.name, blank, value);
  print_help_text(left, o.help);
  if (o.alias != nullptr) {
    char same[64];
    // left has been printed by now and can be used again. The alias takes the same value, so
    // --max-time is followed by "--timeout SECONDS" with "the same as --max-time" beside it.
    std::snprintf(left, sizeof left, "%s%s%s", o.alias, blank, value);
    std::snprintf(same, sizeof same, "the same as %s", o.name);
    print_help_text(left, same);
  }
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
    // The order of the tests below matters. help comes first, because its operand is shown in
    // brackets. The test for no operands has to come before the index, which would be -1 for
    // gateway.
    char left[64];
    // The operand every use names: the URL of "request [METHOD] URL".
    std::snprintf(left, sizeof left, "%s %s", c.word,
                  c.command == kCommandHelp  ? "[COMMAND]"
                  : c.max_operands == 0      ? "[OPTIONS]"
                                             : c.operands[c.max_operands - 1]);
    // The longest left parts, "token request URL" and "gateway [OPTIONS]", take 17 of the 19
    // columns. A longer command word would shift its summary out of line unless the width grows
    // too.
    std::printf("  %-19s %s\n", left, c.summary);
  }
  std::fputs("\nOptions for signing:\n", stdout);
  // The comparison with the whole mask keeps only options that sign, header, get and post all
  // take: --http-method is listed, while --in-header, which sign and header lack, appears only in
  // the help of its commands. kEvery contains the mask as well and is therefore excluded by name.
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
      "Exit status: 0 success, 2 usage error, 22 an HTTP error with --fail, and\n"
      "curl's numbers for a failed transfer (6 host not found, 7 no connection,\n"
      "28 timed out, 35 TLS handshake, 60 certificate not trusted, ...).\n"
      "Run 'kelvorin COMMAND --help' for the options of a command, and\n"
      "'kelvorin --version' for the version.\n",
      stdout);
}

}  // namespace

// The name comes with its dashes and points into the static table, so callers need not free it. id
// must be a real option, not kOptionCount.
const char *option_name(OptionId id) { return option_row(id).name; }

// Falls back to the program's name for a command without a row, so the result is never null and
// can be put straight into a message. A two-word command gives both words, as in "token access".
const char *command_word(Command command) {
  const CommandRow *c = command_row(command);
  return c != nullptr ? c->word : "kelvorin";
}

void print_help(Command command) {
  const CommandRow *c = command_row(command);
  // Both a command without a row and one without a description, as help itself, end up at the main
  // help.
  if (c == nullptr || c->description == nullptr) {
    print_main_help();
    return;
  }
  std::printf("Usage: kelvorin %s\n\n%s", c->usage, c->description);
  // Holds the heading back until the first option that applies, so that a command without options
  // of its own would show no empty "Options:" section.
  bool heading = false;
  for (const OptionRow &o : kOptions) {
    // A row of kEvery has the command's bit too, so it needs the second test; --help and --version
    // are left to the main help.
    if ((o.commands & bit(command)) == 0 || o.commands == kEvery) continue;
    if (!heading) std::fputs("\nOptions:\n", stdout);
    heading = true;
    print_option(o);
  }
}

namespace {

// Keeps one value of row (the flag's "" for a flag).
int keep_value(const OptionRow *row, const char *value, Options *o) {
  // Only the pointer is kept: it points into argv or to a literal, so nothing here is freed. A
  // flag stores "" and not null, which tells it from an option left out, whose slot run() has
  // zeroed. List options are recorded here as well, with their latest value, besides their place
  // in the list below.
  o->value[row->id] = value;
  if (row->keep == kHeaderList) {
    // Tested before the write, so exactly kMaxHeaderLines lines are accepted and the next one is
    // refused instead of running past the array.
    if (o->header_line_count == kMaxHeaderLines)
      return fail(kExitUsage, "more than %d %s options", kMaxHeaderLines, row->name);
    o->header_lines[o->header_line_count++] = value;
  } else if (row->keep == kDataList) {
    // --data, --data-binary and --json share this array and its limit, which is why the message
    // names none of them.
    if (o->data_count == kMaxDataPieces)
      return fail(kExitUsage, "more than %d data options", kMaxDataPieces);
    // The id goes with each piece, because the pieces stand in one list in the order given and the
    // id is what tells a --json piece from the others in check_options().
    o->data[o->data_count++] = {row->id, value};
  }
  return kExitOk;
}

// --name=value or --name value.
int parse_long(int argc, char **argv, int *i, Options *o) {
  const char *arg = argv[*i];
  const char *eq = std::strchr(arg, '=');
  // The split is at the first '=', so a value may hold more of them: "--data=a=b" has a name of 6
  // characters and the value "a=b".
  const size_t name_len = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
  const OptionRow *row = find_long_option(arg, name_len);
  if (row == nullptr) {
    // A refused option gets its reason before the general message is tried. That message prints
    // only the name, up to '=' and at most 200 characters, so a value typed after it does not
    // reach the terminal or a log.
    for (const RefusedOption &r : kRefused)
      if (is_name(r.name, arg, name_len)) return fail(kExitUsage, "%s", r.message);
    return fail(kExitUsage, "unknown option '%.*s' (see kelvorin --help)",
                static_cast<int>(name_len > 200 ? 200 : name_len), arg);
  }
  // A flag never takes the next argument, so in "get --include URL" the URL stays a word.
  // "--include=1" is an error and is not quietly read as the flag.
  if (row->value_name == nullptr) {
    if (eq != nullptr) return fail(kExitUsage, "option '%s' takes no value", row->name);
    return keep_value(row, "", o);
  }
  // "--realm=" gives an empty value and is not treated as a missing one; the next argument is left
  // alone.
  if (eq != nullptr) return keep_value(row, eq + 1, o);
  if (*i + 1 >= argc) return fail(kExitUsage, "option '%s' needs a value", row->name);
  // Advances the caller's index, so that the loop in parse_args() goes on behind the value. The
  // value is taken whatever it looks like: in "--data -x" it is "-x", and in "--data --" the "--"
  // does not end the options.
  return keep_value(row, argv[++*i], o);
}

// Letters, combined as curl and getopt take them: "-sSfL" is four flags;
// a letter that takes a value takes the rest of the word ("-XPUT") or the
// next word ("-sSo out.json").
int parse_letters(int argc, char **argv, int *i, Options *o) {
  const char *arg = argv[*i];
  // Starts behind the dash. parse_args() sends only arguments with at least one character after
  // it, since "-" alone is a word.
  for (const char *p = arg + 1; *p != '\0'; ++p) {
    const OptionRow *row = find_letter(*p);
    if (row == nullptr) {
      // A lone unknown letter is reported as typed. Within a group the message names the letter at
      // fault and the group, cut to 40 characters: "-sZ" gives "unknown option '-Z' in '-sZ'".
      if (p == arg + 1 && p[1] == '\0')
        return fail(kExitUsage, "unknown option '%s' (see kelvorin --help)", arg);
      return fail(kExitUsage, "unknown option '-%c' in '%.40s' (see kelvorin --help)", *p, arg);
    }
    // Flags that came before a faulty letter are already stored when an error is returned. That
    // does no harm, as run() stops at any status but kExitOk.
    if (row->value_name == nullptr) {
      const int status = keep_value(row, "", o);
      if (status != kExitOk) return status;
      continue;
    }
    // The rest of the word is taken as it stands, so a '=' belongs to the value: "-m=5" gives
    // "=5", unlike "--max-time=5". Letters after one that takes a value are never read as options:
    // "-os" writes to a file named "s".
    if (p[1] != '\0') return keep_value(row, p + 1, o);
    if (*i + 1 >= argc) return fail(kExitUsage, "option '-%c' needs a value", *p);
    // Returns at once, because a letter with a value ends the group, and moves the index past the
    // value as parse_long() does.
    return keep_value(row, argv[++*i], o);
  }
  return kExitOk;
}

}  // namespace

// Sorts the arguments into options and words without knowing the command yet, so the two may be
// mixed: "--realm x header URL" leaves the words "header" and "URL". o must be zeroed before the
// call, since the counts are only added to. The first error is reported and ends the parsing;
// whether the options fit the command is settled later by check_options().
int parse_args(int argc, char **argv, Options *o) {
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // "-" alone is a word: standard input, where a file is named.
    if (!only_words && arg[0] == '-' && arg[1] != '\0') {
      // The first "--" is dropped and all arguments after it are words, even those that start with
      // a dash. A second "--" is therefore kept as a word.
      if (std::strcmp(arg, "--") == 0) {
        only_words = true;
        continue;
      }
      // Both parsers get the index by address, as either may use up the following argument for a
      // value.
      const int status = arg[1] == '-' ? parse_long(argc, argv, &i, o) : parse_letters(argc, argv, &i, o);
      if (status != kExitOk) return status;
      continue;
    }
    // Room for the two words a command name can have and kMaxOperands operands. This only protects
    // the array; too many operands for the command at hand are found in resolve_command(), which
    // knows its row.
    if (o->word_count == kMaxOperands + 2)
      return fail(kExitUsage, "unexpected argument '%s' (see kelvorin --help)", arg);
    o->words[o->word_count++] = arg;
  }
  // The first word as typed, or null, by which run() sees that no command was given.
  // resolve_command() replaces it with the table's spelling, so "token" becomes "token request" or
  // "token access".
  o->command_word = o->word_count > 0 ? o->words[0] : nullptr;
  return kExitOk;
}

// Needs at least one word in o, because the messages below read words[0]; run() checks this for
// the command line and for the topic of "help" before it calls. On success the command, its table
// word and the operands are set; on failure a message has been printed.
int resolve_command(Options *o) {
  int taken = 0;
  const CommandRow *c = find_command(o->words, o->word_count, &taken);
  if (c == nullptr) {
    // "token" alone, or with a word it does not know.
    for (const CommandRow &row : kCommands) {
      // Finds a two-word name whose first word was typed in full, so that "token" and "token foo"
      // get a hint instead of "unknown command". The hint's text fits "token", the only such first
      // word in the table; a two-word command with another first word would need a text of its
      // own.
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
  // The words left after the name: "token access URL" has 3 words, of which the name takes 2,
  // which leaves 1 operand.
  o->operand_count = o->word_count - taken;
  // Names the first word too many: for "get A B" taken and max_operands are both 1, so the message
  // shows words[2], "B".
  if (o->operand_count > c->max_operands)
    return fail(kExitUsage, "unexpected argument '%s' (see kelvorin --help)",
                o->words[taken + c->max_operands]);
  for (int i = 0; i < o->operand_count; ++i) o->operands[i] = o->words[taken + i];
  // The first operand as given, null when there is none in a zeroed Options. For "request PUT URL"
  // this is the method and not the URL.
  o->argument = o->operands[0];
  return kExitOk;
}

// Runs after resolve_command(), whose command selects the row. It reports only the first problem,
// in a fixed order: options that do not apply, options that exclude each other, then missing
// operands and options, and last the use of standard input. The later checks can therefore assume
// that every option given belongs to the command.
int check_options(const Options *o) {
  const CommandRow *c = command_row(o->command);
  for (const OptionRow &row : kOptions) {
    if (!given(o, row.id)) continue;
    if ((row.commands & bit(o->command)) == 0)
      return fail(kExitUsage, "option '%s' does not apply to '%s'", row.name, c->word);
    // For instance "get --realm x" is refused unless --in-header is given too, while "header
    // --realm x" passes, because header is not in that row's needs_for.
    if ((row.needs_for & bit(o->command)) != 0 && !given(o, row.needs))
      return fail(kExitUsage, "option '%s' does not apply to '%s' without %s", row.name, c->word,
                  option_row(row.needs).name);
  }
  // One source of the body.
  const int sources = (o->data_count > 0 ? 1 : 0) + (given(o, kOptionDataFile) ? 1 : 0) +
                      (given(o, kOptionUploadFile) ? 1 : 0);
  // Repeated --data pieces count as one source, since data_count is only compared with 0: two -d
  // options give 1, and -d with --data-file gives 2 and is refused.
  if (sources > 1)
    return fail(kExitUsage, "%s: give one of --data, --data-file and --upload-file", c->word);
  // --data and --data-binary both count as data, so those two may be mixed, and --json may be
  // repeated; only --json beside one of the others is an error.
  bool json = false, data = false;
  for (int i = 0; i < o->data_count; ++i) {
    json = json || o->data[i].kind == kOptionJson;
    data = data || o->data[i].kind != kOptionJson;
  }
  if (json && data) return fail(kExitUsage, "%s: give --json or --data, not both", c->word);
  const int placements = (given(o, kOptionInHeader) ? 1 : 0) + (given(o, kOptionInQuery) ? 1 : 0) +
                         (given(o, kOptionInBody) ? 1 : 0);
  // None at all is allowed and leaves the command's own default placement in force.
  if (placements > 1)
    return fail(kExitUsage, "%s: give one of --in-header, --in-query and --in-body", c->word);
  // For "request" without operands min is 1 and max is 2, so the message names operands[1], "URL".
  // For "get" both are 1 and operands[0] is named, the first one not given.
  if (o->operand_count < c->min_operands)
    // An operand that may be left out (request [METHOD] URL) is not the
    // one that is missing.
    return fail(kExitUsage, "%s: missing %s", c->word,
                c->operands[c->min_operands < c->max_operands ? c->max_operands - 1
                                                                : o->operand_count]);
  // Comes after the operands, so a command that lacks both hears of the operand first. The value's
  // name makes the message complete, as in "gateway: missing --listen ADDR:PORT".
  for (const OptionRow &row : kOptions)
    if ((row.required_for & bit(o->command)) != 0 && !given(o, row.id))
      return fail(kExitUsage, "%s: missing %s %s", c->word, row.name, row.value_name);
  return check_one_stdin(o);
}

void print_version() { std::printf("kelvorin %s\n", KELVORIN_VERSION); }

}  // namespace cli
