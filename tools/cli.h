// SPDX-License-Identifier: MIT
//
// The kelvorin command's parts, shared between its files:
//   cli_io.cpp           messages, wiping arrays, file reading
//   cli_options.cpp      the option table, the parser, the checks, --help
//   cli_credentials.cpp  the signature method, keys, tokens and secrets
//   cli_commands.cpp     sign, header, body-hash, the token flow, verify
//   cli_body.cpp         the body of a request: -d, --data-binary, --json, -T
//   cli_request.cpp      request, get and post: sign and send one request
//   cli_transfer.cpp     sending, the reply (-i, -o, --fail), exit statuses
//   cli_batch.cpp        batch: many requests at once, JSON lines in and out
//   cli_main.cpp         main(): parse, check, dispatch
#ifndef KELVORIN_TOOLS_CLI_H
#define KELVORIN_TOOLS_CLI_H

#include <kelvorin.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "text.h"

namespace cli {

// Exit statuses: curl's numbers for the failures curl has too, so that
// scripts written for curl read them the same way.
constexpr int kExitOk = 0;
constexpr int kExitRequest = 1;   // any other failure (no token in a token reply, ...)
constexpr int kExitUsage = 2;     // the command line, a file it names, a key
constexpr int kExitHttpError = 22;  // a status of 400 or above with --fail
constexpr int kExitWriteError = 23; // -o FILE cannot be written
constexpr int kExitReadError = 26;  // -T FILE cannot be read

// ---------------------------------------------------------------------------
// Messages, memory and files (cli_io.cpp)
// ---------------------------------------------------------------------------

// Prints "kelvorin: " and the message on standard error; returns status.
int fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// As fail(), for a failed request: -s without -S keeps it quiet, as curl
// does.
int fail_request(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_quiet(bool quiet);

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
  kCommandGateway,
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
  kOptionInHeader,
  kOptionData,
  kOptionDataBinary,
  kOptionJson,
  kOptionDataFile,
  kOptionUploadFile,
  kOptionNoBodyHash,
  kOptionRaw,
  kOptionCallback,
  kOptionVerifier,
  kOptionOutput,
  kOptionContentType,
  kOptionHeaderLine,
  kOptionInQuery,
  kOptionInBody,
  kOptionTokenMethod,
  kOptionInclude,
  kOptionFail,
  kOptionFailWithBody,
  kOptionSilent,
  kOptionShowError,
  kOptionVerbose,
  kOptionProgressBar,
  kOptionLocation,
  kOptionMaxRedirs,
  kOptionInsecure,
  kOptionCacert,
  kOptionCapath,
  kOptionRetry,
  kOptionTimeout,
  kOptionConnectTimeout,
  kOptionHelp,
  kOptionVersion,
  // verify
  kOptionAuthorization,
  kOptionScheme,
  kOptionMaxSkew,
  kOptionNow,
  kOptionNonceStore,
  // gateway
  kOptionListen,
  kOptionCredentials,
  kOptionTrustForwarded,
  kOptionMaxNonces,
  // batch
  kOptionParallel,
  kOptionCount
};

constexpr int kMaxOperands = 3;
constexpr int kMaxHeaderLines = 32;
constexpr int kMaxDataPieces = 32;

// One -d, --data-binary or --json, in the order given.
struct DataPiece {
  OptionId kind;
  const char *value;
};

// The parsed command line: each option's value (a flag holds "" when
// given), null when it was not given.
struct Options {
  Command command;
  const char *command_word;            // as typed: "token request"
  const char *argument;                // the first operand: URL, FILE, or COMMAND for help
  const char *operands[kMaxOperands];  // the words after the command
  int operand_count;
  const char *value[kOptionCount];                // a repeatable option: its last value
  const char *header_lines[kMaxHeaderLines + 1];  // every -H, then null
  int header_line_count;
  DataPiece data[kMaxDataPieces];  // every -d, --data-binary and --json
  int data_count;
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

// The long name of an option ("--location").
const char *option_name(OptionId id);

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
// The method --signature-method names (null: HMAC-SHA1); a usage error
// for an unknown name.
int parse_method(const char *word, int *method);
// The protocol name of a method ("HMAC-SHA256"), and whether it is an RSA
// method (the consumer secret is then the PEM private key).
const char *method_name(int method);
bool is_rsa_method(int method);
void release_credentials(Credentials *c);

// ---------------------------------------------------------------------------
// Commands (cli_commands.cpp, cli_request.cpp)
// ---------------------------------------------------------------------------

int run_sign(const Options *o, const Credentials *c);
// header URL: the Authorization line of a request (with its body, if any).
int run_header(const Options *o, const Credentials *c);
// body-hash FILE: the oauth_body_hash of the method's digest.
int run_body_hash(const Options *o);
// The token flow: the request token, the authorize URL, the access token.
int run_token(const Options *o, const Credentials *c);
int run_authorize(const Options *o);
// request [METHOD] URL, get URL, post URL: sign, send, print the reply.
int run_request(const Options *o, const Credentials *c);
// Verifies one request as a server would; prints the verdict.
int run_verify(const Options *o, const Credentials *c);

// Serves nginx auth_request subrequests until SIGTERM (cli_gateway.cpp).
int run_gateway(const Options *o);

// batch [FILE]: JSON lines in, many signed requests at once through
// oauth_send_many(), JSON lines out (cli_batch.cpp).
int run_batch(const Options *o, const Credentials *c);

// Helpers of the commands: a URL with a scheme; the URL as messages show it
// (no userinfo, query or fragment, control bytes as '?'), written to buffer;
// a realm that fits between quotes; a method word (letters, '-', '_'),
// upper-cased into out.
bool is_absolute_url(const char *url);
std::string_view shown_url(const char *url, char *buffer, size_t size);
int check_realm(const char *realm);
bool method_word(const char *word, char *out, size_t size);
// A Content-Type value that names a form (application/x-www-form-urlencoded,
// any case, with or without parameters).
bool is_form(const char *content_type);

// --max-skew and --now: whole seconds above 0; *out keeps 0 when the
// option is absent.
int parse_seconds(const char *option, const char *text, long long *out);

// ---------------------------------------------------------------------------
// A captured request (cli_raw_request.cpp)
// ---------------------------------------------------------------------------

// An HTTP/1.1 request from standard input, taken apart. Every text is new
// and released (the secret-bearing ones wiped) by release_raw_request.
struct RawRequest {
  char *method;
  char *url;            // scheme (or the absolute target's), Host, target
  char *authorization;  // null: none
  char *content_type;   // null: none
  char *body;           // null: none
  size_t body_len;
  bool repeated_authorization;  // a second Authorization header: malformed
};

// Takes length bytes of text apart; kExitOk, or a usage error it reported
// (r is then empty).
int parse_raw_request(const char *text, size_t length, const char *scheme, RawRequest *r);
// Reads standard input whole and parses it.
int read_raw_request(const char *scheme, RawRequest *r);
void release_raw_request(RawRequest *r);

// ---------------------------------------------------------------------------
// The body of a request (cli_body.cpp)
// ---------------------------------------------------------------------------

// What -d, --data-binary, --json, --data-file or -T make of the body.
struct Body {
  bool given;                // any body option
  const char *data;          // the bytes (may hold NUL), or null
  size_t length;
  const char *upload_file;   // -T FILE: read when sent; null otherwise
  bool json;                 // --json: its Content-Type and Accept lines
  TextBuilder store;         // owns data when it was read or joined
};

// Reads and joins the body options; a usage error (2) or -T's unreadable
// file (26) is reported and returned. trim_file: --data-file drops one
// trailing line break (post, for a form typed into a file).
int load_body(const Options *o, bool trim_file, Body *body);
void release_body(Body *body);
// A body that starts like JSON or XML ('{', '[' or '<') is not a form,
// whatever curl users are used to from -d: signing it as form fields would
// send a wrong request.
bool looks_structured(const char *body, size_t len);
// Standard input is read by at most one option; reports the second.
int check_one_stdin(const Options *o);

// ---------------------------------------------------------------------------
// Sending (cli_transfer.cpp)
// ---------------------------------------------------------------------------

enum Placement { kInHeader, kInQuery, kInBody };

// One request as the command hands it over: signed for its placement when
// it is sent.
struct Outgoing {
  const char *method;
  const char *url;
  const char *const *header_lines;  // the user's lines, null-terminated
  const char *content_type;         // sent as the Content-Type line; null: none
  const char *body;                 // null: none
  size_t body_len;
  const char *upload_file;          // the body from this file (-T), or null
  const Credentials *credentials;
  Placement placement;
  const char *realm;
  bool omit_body_hash;
  bool in_memory;  // the reply body is held for the caller (token commands)
};

// The reply of a sent request, and where its body went.
struct Reply {
  OAuthResponse response;  // body null when it was streamed
  bool streamed;           // the body went to out as it came
  FILE *out;               // standard output, or the temporary file of -o
  char *temp_path;         // -o FILE: the file that takes FILE's place
  bool write_failed;
};

// Checks the sending options (timeouts, redirects, retries, header lines).
int prepare_sending(const Options *o);
// Signs and sends r. Returns kExitOk when a reply came; otherwise reports
// why and returns curl's exit status for the failure (6, 7, 28, 35, 60,
// ...). -v shows the base string and the request line on standard error.
int transfer(const Options *o, const Outgoing *r, Reply *reply);
// Prints the reply (-i: the status line and headers first) to standard
// output or -o FILE; --fail makes a status of 400 or above exit 22
// without the body, --fail-with-body with it.
int print_reply(const Options *o, const Outgoing *r, Reply *reply);
void release_reply(Reply *reply);
// The signature base string of a signed array (sorted, the signature
// last), as -v shows it; it holds no secret. A new text.
char *base_string_of(const char *method, int count, char **params);
// The URL without the oauth_* fields of its query, as a new text.
char *without_oauth_fields(const char *url);
// The header value's parameters (realm left out) as "name=value&...", the
// values encoded as they stand in the header: the OAuth parameters for a
// query or a form body. A new text, to be wiped.
char *header_fields(const char *header);
// Reports why a request could not be signed (an RSA key's reason, a NUL
// byte) and returns the exit status.
int sign_failure(const Credentials *c);

}  // namespace cli

#endif
