// SPDX-License-Identifier: MIT
//
// The kelvorin command's parts, shared between its files:
//   cli_io.cpp           messages, wiping arrays, file reading
//   cli_options.cpp      the option table, the parser, the checks, --help
//   cli_credentials.cpp  the signature method, keys, tokens and secrets
//   cli_commands.cpp     what each command does
//   cli_batch.cpp        batch: many requests at once, JSON lines in and out
//   cli_main.cpp         main(): parse, check, dispatch
#ifndef KELVORIN_TOOLS_CLI_H
#define KELVORIN_TOOLS_CLI_H

#include <kelvorin.h>

#include <cstddef>
#include <string_view>

#include "text.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitRequest = 1;
constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------
// Messages, memory and files (cli_io.cpp)
// ---------------------------------------------------------------------------

// Prints "kelvorin: " and the message on standard error; returns status.
int fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Wipes every element (each may hold a secret) and releases the array.
// Texts, the growing text and the single-text wipe come from the library's
// own text unit (text.h), compiled into the command.
void wipe_free_array(int count, char **params);

// Reads a whole file ("-": standard input) into *out. On failure returns
// false with errno set.
bool read_file(const char *path, TextBuilder *out);

// Drops one trailing "\n" or "\r\n".
void strip_line_break(TextBuilder *t);

// ---------------------------------------------------------------------------
// The command line (cli_options.cpp)
// ---------------------------------------------------------------------------

enum Command {
  kCommandNone,
  kCommandSign,
  kCommandHeader,
  kCommandGet,
  kCommandPost,
  kCommandBodyHash,
  kCommandTokenRequest,
  kCommandAuthorize,
  kCommandTokenAccess,
  kCommandRequest,
  kCommandHelp,
  kCommandVerify,
  kCommandBatch
};

// Every option, by the row it has in the option table.
enum OptionId {
  kOptionConsumerKey,
  kOptionToken,
  kOptionConsumerSecretFile,
  kOptionTokenSecretFile,
  kOptionSignatureMethod,
  kOptionHttpMethod,
  kOptionRealm,
  kOptionPost,
  kOptionHeader,
  kOptionData,
  kOptionDataFile,
  kOptionRaw,
  kOptionCallback,
  kOptionVerifier,
  kOptionOutput,
  kOptionContentType,
  kOptionHeaderLine,
  kOptionInQuery,
  kOptionInBody,
  kOptionInclude,
  kOptionFail,
  kOptionVerbose,
  kOptionTimeout,
  kOptionConnectTimeout,
  kOptionHelp,
  kOptionVersion,
  // verify
  kOptionAuthorization,
  // batch
  kOptionParallel,
  kOptionCount
};

constexpr int kMaxOperands = 3;
constexpr int kMaxHeaderLines = 32;

// The parsed command line: each option's value (a flag holds "" when
// given), null when it was not given.
struct Options {
  Command command;
  const char *command_word;            // as typed: "token request"
  const char *argument;                // the first operand: URL, FILE, or COMMAND for help
  const char *operands[kMaxOperands];  // the words after the command
  int operand_count;
  const char *value[kOptionCount];                // a repeatable option: its last value
  const char *header_lines[kMaxHeaderLines + 1];  // every --header-line, then null
  int header_line_count;
  // Words as typed, before the command is known.
  const char *words[kMaxOperands + 2];
  int word_count;
};

inline bool given(const Options *o, OptionId id) { return o->value[id] != nullptr; }

// Fills *o from argv; returns kExitOk or the status of a usage error it
// reported.
int parse_args(int argc, char **argv, Options *o);

// Finds the command its first words name and takes the rest as operands;
// reports an unknown command.
int resolve_command(Options *o);

// Rejects options that mean nothing to the command.
int check_options(const Options *o);

// Prints the main help (command kCommandNone or kCommandHelp) or a command's help.
void print_help(Command command);

// Prints "kelvorin VERSION".
void print_version();

// The name a command is typed as.
const char *command_word(Command command);

// ---------------------------------------------------------------------------
// Credentials (cli_credentials.cpp)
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

int load_credentials(const Options *o, Credentials *c);
// The protocol name of a method ("HMAC-SHA256"), and whether it is an RSA
// method (the consumer secret is then the PEM private key).
const char *method_name(int method);
bool is_rsa_method(int method);
void release_credentials(Credentials *c);

// ---------------------------------------------------------------------------
// Commands (cli_commands.cpp)
// ---------------------------------------------------------------------------

int run_sign(const Options *o, const Credentials *c, bool in_header);
int run_send(const Options *o, const Credentials *c);
int run_body_hash(const Options *o);
// The token flow: the request token, the authorize URL, the access token.
int run_token(const Options *o, const Credentials *c);
int run_authorize(const Options *o);
// request METHOD URL: any method, any body, the OAuth parameters where asked.
int run_request(const Options *o, const Credentials *c);
// Verifies one request as a server would; prints the verdict.
int run_verify(const Options *o, const Credentials *c);
// batch [FILE]: JSON lines in, many signed requests at once, JSON lines
// out (cli_batch.cpp).
int run_batch(const Options *o, const Credentials *c);

// Helpers of the commands: a URL with a scheme; the URL as messages show it
// (no userinfo, query or fragment, control bytes as '?'), written to buffer;
// a realm that fits between quotes.
bool is_absolute_url(const char *url);
std::string_view shown_url(const char *url, char *buffer, size_t size);
int check_realm(const char *realm);

// ---------------------------------------------------------------------------
// Sending (cli_request.cpp)
// ---------------------------------------------------------------------------

// One request as it goes out.
struct Outgoing {
  const char *method;
  const char *url;
  const char *const *header_lines;  // null-terminated
  const char *body;                 // null: none
  size_t body_len;
  const char *base_string;  // for -v, or null
};

// Applies --timeout and --connect-timeout (defaults 300 and 30 seconds) and
// checks the --header-line values.
int prepare_sending(const Options *o);
// Sends; on failure prints why (and the status when a reply came) and
// returns kExitRequest. -v prints the base string and the request line.
int perform(const Options *o, const Outgoing *r, OAuthResponse *response);
// Prints the reply (-i: the status line and headers first); --fail makes a
// status of 400 or above a failed request.
int print_reply(const Options *o, const Outgoing *r, const OAuthResponse *response);
// A body that starts like JSON or XML ('{', '[' or '<') is not a form,
// whatever curl users are used to from -d: signing it as form fields would
// send a wrong request.
bool looks_structured(const char *body, size_t len);
// The signature base string of a signed array (sorted, the signature
// last), as -v shows it; it holds no secret. A new text.
char *base_string_of(const char *method, int count, char **params);

}  // namespace cli

#endif
