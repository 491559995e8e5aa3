// SPDX-License-Identifier: MIT
//
// The kelvorin command's parts, shared between its files:
//   cli_io.cpp           messages, wiping, the growing text, file reading
//   cli_options.cpp      the option table, the parser, the checks, --help
//   cli_credentials.cpp  the signature method, keys, tokens and secrets
//   cli_commands.cpp     what each command does
//   cli_main.cpp         main(): parse, check, dispatch
#ifndef KELVORIN_TOOLS_CLI_H
#define KELVORIN_TOOLS_CLI_H

#include <cstddef>

namespace cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REQUEST = 1;
constexpr int EXIT_USAGE = 2;

// ---------------------------------------------------------------------------
// Messages, memory and files (cli_io.cpp)
// ---------------------------------------------------------------------------

// Prints "kelvorin: " and the message on standard error; returns status.
int fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Wipes a text that may hold a secret and releases it; null is ignored.
void wipe_free(char *text);
void wipe_free_array(int count, char **params);

// A growing text for the texts the tool puts together itself. Every block
// it gives up is wiped first: it may hold a secret (a key file).
struct Text {
  char *data;
  size_t len;
  size_t cap;
};

void text_append(Text *t, const char *s, size_t n);
void text_add(Text *t, const char *s);
// Wipes the whole block and releases it; the text is empty afterwards.
void text_release(Text *t);

// Reads a whole file ("-": standard input) into *out. On failure returns
// false with errno set.
bool read_file(const char *path, Text *out);

// Drops one trailing "\n" or "\r\n".
void strip_line_break(Text *t);

// ---------------------------------------------------------------------------
// The command line (cli_options.cpp)
// ---------------------------------------------------------------------------

enum Command { CMD_NONE, CMD_SIGN, CMD_HEADER, CMD_GET, CMD_POST, CMD_BODY_HASH, CMD_HELP, CMD_VERIFY };

// Every option, by the row it has in the option table.
enum OptionId {
  OPT_CONSUMER_KEY,
  OPT_TOKEN,
  OPT_CONSUMER_SECRET_FILE,
  OPT_TOKEN_SECRET_FILE,
  OPT_SIGNATURE_METHOD,
  OPT_HTTP_METHOD,
  OPT_REALM,
  OPT_POST,
  OPT_HEADER,
  OPT_DATA,
  OPT_DATA_FILE,
  OPT_HELP,
  OPT_VERSION,
  // verify
  OPT_AUTHORIZATION,
  OPT_CONTENT_TYPE,
  OPT_COUNT
};

// The parsed command line: each option's value (a flag holds "" when
// given), null when it was not given.
struct Options {
  Command command;
  const char *command_word;
  const char *argument;  // URL, or FILE for body-hash, or COMMAND for help
  const char *value[OPT_COUNT];
};

inline bool given(const Options *o, OptionId id) { return o->value[id] != nullptr; }

// Fills *o from argv; returns EXIT_OK or the status of a usage error it
// reported.
int parse_args(int argc, char **argv, Options *o);

// Finds the command word; false (reported) for an unknown one.
int resolve_command(Options *o);

// Rejects options that mean nothing to the command.
int check_options(const Options *o);

// Prints the main help (command CMD_NONE or CMD_HELP) or a command's help.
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
  Text consumer_secret_file;    // owned; wiped on release
  Text token_secret_file;
};

int load_credentials(const Options *o, Credentials *c);
void release_credentials(Credentials *c);

// ---------------------------------------------------------------------------
// Commands (cli_commands.cpp)
// ---------------------------------------------------------------------------

int run_sign(const Options *o, const Credentials *c, bool in_header);
int run_send(const Options *o, const Credentials *c);
int run_body_hash(const Options *o);
// Verifies one request as a server would; prints the verdict.
int run_verify(const Options *o, const Credentials *c);

}  // namespace cli

#endif
