// kelvorin: sign and send OAuth 1.0 requests from the shell.
//
// A thin layer over the library's exported functions: the request is split
// into a parameter array, signed in place, and serialised for the chosen
// placement (query, form body or Authorization header); get and post send
// it through the library's libcurl transport.
//
// Secrets never come from the command line, where other users can read
// them: only from the environment or from files. Secrets read from files,
// and every text that can hold a secret (a PLAINTEXT signature is made of
// them), are wiped before they are released.
#include <kelvorin.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#ifndef KELVORIN_VERSION
#define KELVORIN_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REQUEST = 1;
constexpr int EXIT_USAGE = 2;

// ---------------------------------------------------------------------------
// Help texts
// ---------------------------------------------------------------------------

const char HELP_MAIN[] =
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

const char HELP_SIGN[] =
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

const char HELP_HEADER[] =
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

const char HELP_GET[] =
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

const char HELP_POST[] =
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

const char HELP_BODY_HASH[] =
    "Usage: kelvorin body-hash FILE\n"
    "\n"
    "Prints the oauth_body_hash parameter (SHA-1 of the file's bytes, in\n"
    "Base64) as name=value, ready to be added to a request before signing.\n";

// ---------------------------------------------------------------------------
// Errors and memory
// ---------------------------------------------------------------------------

int fail(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

int fail(int status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fputs("kelvorin: ", stderr);
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  return status;
}

// Wipes a text that may hold a secret and releases it.
void wipe_free(char *text) {
  if (text == nullptr) return;
  OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
}

void wipe_free_array(int count, char **params) {
  for (int i = 0; i < count; ++i) wipe_free(params[i]);
  std::free(params);
}

// A growing text for the texts the tool puts together itself.
struct Text {
  char *data;
  size_t len;
  size_t cap;
};

void text_append(Text *t, const char *s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    size_t cap = (t->len + n + 1) * 2;
    char *grown = static_cast<char *>(std::malloc(cap));
    if (grown == nullptr) {
      std::fputs("Out of memory.", stderr);
      std::exit(1);
    }
    if (t->data != nullptr) {
      std::memcpy(grown, t->data, t->len);
      // The old block may hold a secret (a key file): wipe before release.
      OPENSSL_cleanse(t->data, t->cap);
      std::free(t->data);
    }
    t->data = grown;
    t->cap = cap;
  }
  std::memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}

void text_add(Text *t, const char *s) { text_append(t, s, std::strlen(s)); }

// Reads a whole file ("-": standard input) into *out. On failure returns
// false with errno set.
bool read_file(const char *path, Text *out) {
  bool is_stdin = std::strcmp(path, "-") == 0;
  FILE *f = is_stdin ? stdin : std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Unbuffered: no copy of a secret stays behind in a stdio buffer.
  if (!is_stdin) std::setvbuf(f, nullptr, _IONBF, 0);
  text_append(out, "", 0);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text_append(out, buf, n);
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  OPENSSL_cleanse(buf, sizeof buf);
  if (!is_stdin) std::fclose(f);
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

void strip_line_break(Text *t) {
  if (t->len > 0 && t->data[t->len - 1] == '\n') t->data[--t->len] = '\0';
  if (t->len > 0 && t->data[t->len - 1] == '\r') t->data[--t->len] = '\0';
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

enum Command { CMD_NONE, CMD_SIGN, CMD_HEADER, CMD_GET, CMD_POST, CMD_BODY_HASH, CMD_HELP };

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

const CommandName COMMANDS[] = {
    {"sign", CMD_SIGN, HELP_SIGN},
    {"header", CMD_HEADER, HELP_HEADER},
    {"get", CMD_GET, HELP_GET},
    {"post", CMD_POST, HELP_POST},
    {"body-hash", CMD_BODY_HASH, HELP_BODY_HASH},
    {"help", CMD_HELP, HELP_MAIN},
};

const CommandName *find_command(const char *word) {
  for (const CommandName &c : COMMANDS)
    if (std::strcmp(c.word, word) == 0) return &c;
  return nullptr;
}

// Options that take a value, and the slot each fills.
const char **value_slot(Options *o, const char *name) {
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
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!only_words && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        only_words = true;
        continue;
      }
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
      const char *eq = std::strchr(arg, '=');
      size_t name_len = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
      const char **slot = nullptr;
      if (name_len < sizeof name) {
        std::memcpy(name, arg, name_len);
        name[name_len] = '\0';
        slot = value_slot(o, name);
      }
      if (slot == nullptr) {
        if (std::strncmp(arg, "--consumer-secret", 17) == 0 && name_len == 17)
          return fail(EXIT_USAGE, "no --consumer-secret option: secrets on the command line "
                                  "are visible to other users; set KELVORIN_CONSUMER_SECRET "
                                  "or use --consumer-secret-file");
        if (std::strncmp(arg, "--token-secret", 14) == 0 && name_len == 14)
          return fail(EXIT_USAGE, "no --token-secret option: secrets on the command line "
                                  "are visible to other users; set KELVORIN_TOKEN_SECRET "
                                  "or use --token-secret-file");
        return fail(EXIT_USAGE, "unknown option '%.*s' (see kelvorin --help)",
                    static_cast<int>(name_len > 200 ? 200 : name_len), arg);
      }
      if (eq != nullptr) {
        *slot = eq + 1;
      } else {
        if (i + 1 >= argc) return fail(EXIT_USAGE, "option '%s' needs a value", name);
        *slot = argv[++i];
      }
      continue;
    }
    if (o->command_word == nullptr) {
      o->command_word = arg;
    } else if (o->argument == nullptr) {
      o->argument = arg;
    } else {
      return fail(EXIT_USAGE, "unexpected argument '%s' (see kelvorin --help)", arg);
    }
  }
  return EXIT_OK;
}

// Rejects options that mean nothing to the command, so that a mistyped
// command line fails instead of silently doing something else.
int check_options(const Options *o) {
  const char *cmd = o->command_word;
  bool signing = o->command != CMD_BODY_HASH;
  bool sends = o->command == CMD_GET || o->command == CMD_POST;
  struct Rule {
    bool given;
    bool allowed;
    const char *name;
  };
  const Rule rules[] = {
      {o->post, o->command == CMD_SIGN || o->command == CMD_HEADER, "--post"},
      {o->header, sends, "--header"},
      {o->data != nullptr, o->command == CMD_POST, "--data"},
      {o->data_file != nullptr, o->command == CMD_POST, "--data-file"},
      {o->http_method != nullptr, o->command == CMD_SIGN || o->command == CMD_HEADER,
       "--http-method"},
      {o->realm != nullptr, o->command == CMD_HEADER || (sends && o->header), "--realm"},
      {o->consumer_key != nullptr, signing, "--consumer-key"},
      {o->token != nullptr, signing, "--token"},
      {o->consumer_secret_file != nullptr, signing, "--consumer-secret-file"},
      {o->token_secret_file != nullptr, signing, "--token-secret-file"},
      {o->signature_method != nullptr, signing, "--signature-method"},
  };
  for (const Rule &r : rules)
    if (r.given && !r.allowed)
      return fail(EXIT_USAGE, "option '%s' does not apply to '%s'%s", r.name, cmd,
                  std::strcmp(r.name, "--realm") == 0 && sends ? " without --header" : "");
  if (o->data != nullptr && o->data_file != nullptr)
    return fail(EXIT_USAGE, "post: give --data or --data-file, not both");
  return EXIT_OK;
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
  Text consumer_secret_file;    // owned; wiped on release
  Text token_secret_file;
};

void release_credentials(Credentials *c) {
  if (c->consumer_secret_file.data != nullptr) {
    OPENSSL_cleanse(c->consumer_secret_file.data, c->consumer_secret_file.cap);
    std::free(c->consumer_secret_file.data);
  }
  if (c->token_secret_file.data != nullptr) {
    OPENSSL_cleanse(c->token_secret_file.data, c->token_secret_file.cap);
    std::free(c->token_secret_file.data);
  }
}

const char *nonempty_env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

int parse_method(const char *word, int *method) {
  if (word == nullptr || strcasecmp(word, "HMAC-SHA1") == 0) {
    *method = METHOD_HMAC_SHA1;
  } else if (strcasecmp(word, "RSA-SHA1") == 0) {
    *method = METHOD_RSA_SHA1;
  } else if (strcasecmp(word, "PLAINTEXT") == 0) {
    *method = METHOD_PLAINTEXT;
  } else {
    return fail(EXIT_USAGE, "unknown signature method '%s': use HMAC-SHA1, RSA-SHA1 or PLAINTEXT",
                word);
  }
  return EXIT_OK;
}

// A secret from its file (which wins) or from its environment variable; a
// variable set to the empty text is an empty secret, an unset one none.
int load_secret(const char *file, const char *variable, bool keep_line_break, Text *store,
                const char **secret) {
  if (file != nullptr) {
    if (!read_file(file, store))
      return fail(EXIT_USAGE, "cannot read secret file '%s': %s", file, std::strerror(errno));
    if (!keep_line_break) strip_line_break(store);
    *secret = store->data;
    return EXIT_OK;
  }
  *secret = std::getenv(variable);
  return EXIT_OK;
}

int load_credentials(const Options *o, Credentials *c) {
  int status = parse_method(o->signature_method, &c->method);
  if (status != EXIT_OK) return status;
  c->consumer_key = o->consumer_key != nullptr ? o->consumer_key : nonempty_env("KELVORIN_CONSUMER_KEY");
  if (c->consumer_key == nullptr || c->consumer_key[0] == '\0')
    return fail(EXIT_USAGE, "missing consumer key: use --consumer-key or set KELVORIN_CONSUMER_KEY");
  c->token = o->token != nullptr ? o->token : nonempty_env("KELVORIN_TOKEN");
  if (c->token != nullptr && c->token[0] == '\0') c->token = nullptr;

  bool rsa = c->method == METHOD_RSA_SHA1;
  status = load_secret(o->consumer_secret_file, "KELVORIN_CONSUMER_SECRET", rsa,
                       &c->consumer_secret_file, &c->consumer_secret);
  if (status != EXIT_OK) return status;
  if (rsa) {
    if (c->consumer_secret == nullptr || c->consumer_secret[0] == '\0')
      return fail(EXIT_USAGE, "missing RSA private key: use --consumer-secret-file with a PEM file "
                              "or set KELVORIN_CONSUMER_SECRET");
    // RSA-SHA1 signs with the private key alone; a token secret appended to
    // the PEM text would only damage it.
    c->token_secret = nullptr;
    return EXIT_OK;
  }
  if (c->consumer_secret == nullptr)
    return fail(EXIT_USAGE, "missing consumer secret: set KELVORIN_CONSUMER_SECRET or use "
                            "--consumer-secret-file");
  if (c->token == nullptr) return EXIT_OK;
  status = load_secret(o->token_secret_file, "KELVORIN_TOKEN_SECRET", false, &c->token_secret_file,
                       &c->token_secret);
  if (status != EXIT_OK) return status;
  if (c->token_secret == nullptr)
    return fail(EXIT_USAGE, "missing token secret: set KELVORIN_TOKEN_SECRET or use "
                            "--token-secret-file");
  return EXIT_OK;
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

void release_signed(Signed *s) {
  wipe_free_array(s->count, s->params);
  wipe_free(s->url);
  wipe_free(s->body);
  wipe_free(s->header);
}

bool is_absolute_url(const char *url) {
  const char *sep = std::strstr(url, "://");
  return sep != nullptr && sep != url;
}

int check_http_method(const char *method) {
  if (method == nullptr) return EXIT_OK;
  if (method[0] == '\0') return fail(EXIT_USAGE, "empty HTTP method");
  for (const char *p = method; *p != '\0'; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')))
      return fail(EXIT_USAGE, "invalid HTTP method '%s'", method);
  return EXIT_OK;
}

int check_realm(const char *realm) {
  if (realm == nullptr) return EXIT_OK;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(realm); *p != '\0'; ++p)
    if (*p == '"' || *p == '\\' || *p < 0x20 || *p == 0x7f)
      return fail(EXIT_USAGE, "invalid realm: no quotes, backslashes or control characters");
  return EXIT_OK;
}

// The request text to split: the URL, and for a POST the body after it.
char *request_text(const char *url, const char *body) {
  Text t = {nullptr, 0, 0};
  text_add(&t, url);
  if (body != nullptr && body[0] != '\0') {
    text_add(&t, std::strchr(url, '?') != nullptr ? "&" : "?");
    text_add(&t, body);
  }
  return t.data;
}

int sign_request(const Options *o, const Credentials *c, const char *url, const char *body,
                 bool post, bool in_header, Signed *s) {
  if (!is_absolute_url(url)) return fail(EXIT_USAGE, "not an absolute URL: '%s'", url);
  char *text = request_text(url, body);
  // GET queries read '+' as a space, as browsers write them; a POST body
  // keeps its '+' (the library's own rule for the two modes).
  s->count = post ? oauth_split_post_paramters(text, &s->params, 0)
                  : oauth_split_url_parameters(text, &s->params);
  wipe_free(text);
  if (s->count < 1) return fail(EXIT_USAGE, "not an absolute URL: '%s'", url);

  char *post_mode = nullptr;
  oauth_sign_array2_process(&s->count, &s->params, post ? &post_mode : nullptr, c->method,
                            o->http_method, c->consumer_key, c->consumer_secret, c->token,
                            c->token_secret);

  // An RSA failure comes back in place of the signature; Base64 never holds
  // a blank, the failure texts always do.
  const char *signature = s->params[s->count - 1];
  if (c->method == METHOD_RSA_SHA1 && std::strchr(signature, ' ') != nullptr) {
    if (std::strstr(signature, "can not read private key") != nullptr)
      return fail(EXIT_USAGE, "cannot read the RSA private key: not an unencrypted PEM private key");
    return fail(EXIT_REQUEST, "RSA-SHA1 signing failed");
  }

  if (!in_header) {
    if (post) {
      s->url = oauth_serialize_url_sep(1, 0, s->params, "", 0);
      s->url[std::strlen(s->url) - 1] = '\0';  // the '?' after a lone base URL
      s->body = oauth_serialize_url(s->count, 1, s->params);
    } else {
      s->url = oauth_serialize_url(s->count, 0, s->params);
    }
    return EXIT_OK;
  }

  char *oauth_params = oauth_serialize_url_sep(s->count, 1, s->params, ", ",
                                               SER_ONLY_OAUTH | SER_QUOTE_VALUES);
  Text h = {nullptr, 0, 0};
  text_add(&h, "Authorization: OAuth ");
  if (o->realm != nullptr) {
    text_add(&h, "realm=\"");
    text_add(&h, o->realm);
    text_add(&h, "\", ");
  }
  text_add(&h, oauth_params);
  wipe_free(oauth_params);
  s->header = h.data;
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
  return EXIT_OK;
}

int run_sign(const Options *o, const Credentials *c, bool in_header) {
  Signed s = {0, nullptr, nullptr, nullptr, nullptr};
  int status = check_http_method(o->http_method);
  if (status == EXIT_OK) status = check_realm(o->realm);
  if (status == EXIT_OK) status = sign_request(o, c, o->argument, nullptr, o->post, in_header, &s);
  if (status == EXIT_OK) {
    if (s.header != nullptr) std::printf("%s\n", s.header);
    std::printf("%s\n", s.url);
    if (s.body != nullptr) std::printf("%s\n", s.body);
  }
  release_signed(&s);
  return status;
}

int run_send(const Options *o, const Credentials *c) {
  bool post = o->command == CMD_POST;
  Text data = {nullptr, 0, 0};
  const char *body = o->data;
  int status = check_realm(o->realm);
  if (status != EXIT_OK) return status;
  if (o->data_file != nullptr) {
    if (!read_file(o->data_file, &data)) {
      int err = errno;
      std::free(data.data);
      return fail(EXIT_USAGE, "cannot read data file '%s': %s", o->data_file, std::strerror(err));
    }
    strip_line_break(&data);
    body = data.data;
  }

  Signed s = {0, nullptr, nullptr, nullptr, nullptr};
  status = sign_request(o, c, o->argument, body, post, o->header, &s);
  std::free(data.data);
  if (status == EXIT_OK) {
    char *reply = nullptr;
    if (post)
      reply = s.header != nullptr ? oauth_http_post2(s.url, s.body, s.header)
                                  : oauth_http_post(s.url, s.body);
    else
      reply = s.header != nullptr ? oauth_http_get2(s.url, nullptr, s.header)
                                  : oauth_http_get(s.url, nullptr);
    if (reply == nullptr) {
      // Only the base URL: the signed URL may carry a PLAINTEXT signature.
      status = fail(EXIT_REQUEST, "request failed: %s %s", post ? "POST" : "GET", s.params[0]);
    } else {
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
  if (stat(o->argument, &st) == 0 && S_ISDIR(st.st_mode))
    return fail(EXIT_USAGE, "cannot read '%s': %s", o->argument, std::strerror(EISDIR));
  char *hash = oauth_body_hash_file(o->argument);
  if (hash == nullptr) {
    int err = errno;
    FILE *f = std::fopen(o->argument, "rb");
    if (f != nullptr) std::fclose(f);
    else err = errno;
    return fail(EXIT_USAGE, "cannot read '%s': %s", o->argument, std::strerror(err));
  }
  std::printf("%s\n", hash);
  std::free(hash);
  return EXIT_OK;
}

int run(int argc, char **argv) {
  Options o;
  std::memset(&o, 0, sizeof o);
  int status = parse_args(argc, argv, &o);
  if (status != EXIT_OK) return status;

  if (o.version) {
    std::printf("kelvorin %s\n", KELVORIN_VERSION);
    return EXIT_OK;
  }
  if (o.command_word == nullptr) {
    if (o.help) {
      std::fputs(HELP_MAIN, stdout);
      return EXIT_OK;
    }
    return fail(EXIT_USAGE, "missing command (see kelvorin --help)");
  }
  const CommandName *cmd = find_command(o.command_word);
  if (cmd == nullptr)
    return fail(EXIT_USAGE, "unknown command '%s' (see kelvorin --help)", o.command_word);
  o.command = cmd->command;
  if (o.command == CMD_HELP) {
    const CommandName *topic = o.argument != nullptr ? find_command(o.argument) : cmd;
    if (topic == nullptr)
      return fail(EXIT_USAGE, "unknown command '%s' (see kelvorin --help)", o.argument);
    std::fputs(topic->help, stdout);
    return EXIT_OK;
  }
  if (o.help) {
    std::fputs(cmd->help, stdout);
    return EXIT_OK;
  }
  status = check_options(&o);
  if (status != EXIT_OK) return status;
  if (o.argument == nullptr)
    return fail(EXIT_USAGE, "%s: missing %s", cmd->word,
                o.command == CMD_BODY_HASH ? "FILE" : "URL");

  if (o.command == CMD_BODY_HASH) return run_body_hash(&o);

  Credentials c;
  std::memset(&c, 0, sizeof c);
  status = load_credentials(&o, &c);
  if (status == EXIT_OK) {
    if (o.command == CMD_SIGN) status = run_sign(&o, &c, false);
    else if (o.command == CMD_HEADER) status = run_sign(&o, &c, true);
    else status = run_send(&o, &c);
  }
  release_credentials(&c);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  int status = run(argc, argv);
  if (std::fflush(stdout) != 0 && status == EXIT_OK)
    status = fail(EXIT_REQUEST, "cannot write the output: %s", std::strerror(errno));
  return status;
}
