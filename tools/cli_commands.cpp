// SPDX-License-Identifier: MIT
//
// What the kelvorin commands do: the request is split into a parameter
// array, signed in place, and serialised for the chosen placement (query,
// form body or Authorization header); get and post send it through the
// library's libcurl transport.
//
// Every text that can hold a secret (a PLAINTEXT signature is made of
// them) is wiped before it is released.
#include "cli.h"
#include "cli_gateway.h"
#include "xmalloc.h"

#include <kelvorin.h>

#include <openssl/crypto.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

// The URL as messages show it: no userinfo (it may hold a password), no
// query (a PLAINTEXT signature there holds the secrets), no fragment.
std::string_view shown_url(const char *url, char *buffer, size_t size) {
  std::string_view text(url);
  text = text.substr(0, text.find_first_of("?#"));
  size_t authority = text.find("://");
  // Without a scheme the authority counts from the start of the text, so userinfo is also dropped
  // from a URL that is reported for being not absolute.
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  const size_t path = text.find('/', authority);
  // The search stops at the path, so an '@' in a path segment stays. The last '@' before it
  // counts, which drops a password that itself contains '@' as a whole.
  const size_t at = text.substr(0, path).rfind('@');
  size_t n = 0;
  // Copies while one byte is still free for the terminator; longer text is cut without notice.
  // size must be at least 1.
  auto put = [&](std::string_view part) {
    for (char c : part)
      if (n + 1 < size) buffer[n++] = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  };
  if (at != std::string_view::npos && at >= authority) {
    put(text.substr(0, authority));
    put(text.substr(at + 1));
  } else {
    put(text);
  }
  // The terminator lets callers pass the view's data() to a "%s" format. The view points into
  // buffer, so it is valid no longer than the caller's array.
  buffer[n] = '\0';
  return std::string_view(buffer, n);
}

// Needs "://" with at least one character before it: "://host" is refused. Which scheme it is does
// not matter here.
bool is_absolute_url(const char *url) {
  const char *sep = std::strstr(url, "://");
  return sep != nullptr && sep != url;
}

// Null means the option was not given and passes; an empty word is an error. ASCII letters of
// either case are accepted. The message is printed here, so callers just return the status.
int check_http_method(const char *method) {
  if (method == nullptr) return kExitOk;
  if (method[0] == '\0') return fail(kExitUsage, "empty HTTP method");
  for (const char *p = method; *p != '\0'; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')))
      return fail(kExitUsage, "invalid HTTP method '%s'", method);
  return kExitOk;
}

int check_realm(const char *realm) {
  if (realm == nullptr) return kExitOk;
  // Read as unsigned bytes: UTF-8 bytes of 0x80 and above would be negative in a signed char and
  // fail the control character test. The realm is later copied between quotes without escaping,
  // hence the refused characters.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(realm); *p != '\0'; ++p)
    if (*p == '"' || *p == '\\' || *p < 0x20 || *p == 0x7f)
      return fail(kExitUsage, "invalid realm: no quotes, backslashes or control characters");
  return kExitOk;
}

namespace {

// The signed request in the form it travels in.
struct Signed {
  char *url;     // signed URL (GET), or the URL without OAuth parameters
  char *body;    // POST body, or null
  char *header;  // "Authorization: OAuth ..." line, or null
};

void release_signed(Signed *s) {
  wipe_and_free(s->url);
  wipe_and_free(s->body);
  wipe_and_free(s->header);
}

// The request text to sign: the URL, and for a POST the body after it.
char *request_text(const char *url, const char *body) {
  TextBuilder t = {nullptr, 0, 0};
  text_append_cstr(&t, url);
  // An empty body adds no separator, so no empty parameter gets into the signature.
  if (body != nullptr && body[0] != '\0') {
    text_append_cstr(&t, std::strchr(url, '?') != nullptr ? "&" : "?");
    text_append_cstr(&t, body);
  }
  return t.text;
}

// The signature of a signed query or body, still percent-encoded; null
// when there is none.
const char *signature_of(const char *text) {
  const char *at = std::strstr(text, "oauth_signature=");
  return at != nullptr ? at + std::strlen("oauth_signature=") : nullptr;
}

// Signs the request in the query (GET), the body (POST) or the header: the
// library's URL functions and oauth_sign_header, which read every name and
// value as the caller wrote it ('+' a space in a query and a form body
// alike, an '&' before the '?' part of the path).
int sign_request(const Options *o, const Credentials *c, const char *url, const char *body,
                 bool post, bool in_header, Signed *s) {
  char shown[512];
  if (!is_absolute_url(url))
    return fail(kExitUsage, "not an absolute URL: '%s'",
                shown_url(url, shown, sizeof shown).data());
  const char *http_method = o->value[kOptionHttpMethod];
  const char *method = http_method != nullptr ? http_method : post ? "POST" : "GET";
  char *text = request_text(url, body);
  bool signed_ok = false;
  if (!in_header) {
    s->url = oauth_sign_url2(text, post ? &s->body : nullptr, c->method, http_method,
                             c->consumer_key, c->consumer_secret, c->token, c->token_secret);
    const char *signature = s->url != nullptr ? signature_of(post ? s->body : s->url) : nullptr;
    // An RSA failure comes back in place of the signature; Base64 never
    // holds a blank, the failure texts always do.
    signed_ok = signature != nullptr && std::strstr(signature, "%20") == nullptr;
  } else {
    // GET: the URL as written, less the oauth_* fields the header carries.
    // POST: its query becomes the form body, the same way.
    char *sent = without_oauth_fields(text);
    const char *form = nullptr;
    if (post) {
      char *query = std::strchr(sent, '?');
      if (query != nullptr) {
        *query = '\0';
        s->body = xstrdup(query + 1);
      } else {
        s->body = xstrdup("");
      }
      form = s->body;
    }
    s->url = sent;
    char *header = oauth_sign_header(
        method, post ? s->url : text, post ? "application/x-www-form-urlencoded" : nullptr, form,
        form != nullptr ? std::strlen(form) : 0, c->method, o->value[kOptionRealm],
        c->consumer_key, c->consumer_secret, c->token, c->token_secret);
    signed_ok = header != nullptr;
    if (signed_ok) {
      TextBuilder h = {nullptr, 0, 0};
      text_append_cstr(&h, "Authorization: ");
      text_append_cstr(&h, header);
      s->header = h.text;
      wipe_and_free(header);
    }
  }
  wipe_and_free(text);
  if (signed_ok) return kExitOk;
  if (s->url == nullptr && !in_header)
    return fail(kExitUsage,
                "cannot sign '%s': a name or value decodes to a NUL byte (%%00), or there is no "
                "URL",
                shown_url(url, shown, sizeof shown).data());
  return sign_failure(c);
}

}  // namespace

int run_sign(const Options *o, const Credentials *c) {
  Signed s = {nullptr, nullptr, nullptr};
  int status = check_http_method(o->value[kOptionHttpMethod]);
  if (status == kExitOk) status = check_realm(o->value[kOptionRealm]);
  const bool in_header = o->command == kCommandHeader;
  if (status == kExitOk)
    status = sign_request(o, c, o->argument, nullptr, given(o, kOptionPost), in_header, &s);
  if (status == kExitOk) {
    if (s.header != nullptr) std::printf("%s\n", s.header);
    std::printf("%s\n", s.url);
    if (s.body != nullptr) std::printf("%s\n", s.body);
  }
  release_signed(&s);
  return status;
}

namespace {

// header URL with a body: the Authorization line signs the body as it will
// be sent (a form with its fields, any other type with its body hash), and
// the URL follows without the oauth_* fields the header took over.
int print_header_with_body(const Options *o, const Credentials *c, const Body *body) {
  if (given(o, kOptionPost))
    return fail(kExitUsage, "header: give --post (the query as the body) or a body, not both");
  char method[32];
  const char *word = o->value[kOptionHttpMethod] != nullptr ? o->value[kOptionHttpMethod] : "POST";
  if (!method_word(word, method, sizeof method))
    return fail(kExitUsage, "invalid HTTP method '%.40s'", word);
  char shown[512];
  if (!is_absolute_url(o->argument))
    return fail(kExitUsage, "not an absolute URL: '%s'",
                shown_url(o->argument, shown, sizeof shown).data());
  const char *content_type = o->value[kOptionContentType];
  if (content_type == nullptr && body->json) content_type = "application/json";
  if (content_type == nullptr) {
    if (looks_structured(body->data, body->length))
      return fail(kExitUsage,
                  "header: the body is not a form (name=value&...): give its type, for "
                  "instance --content-type application/json");
    content_type = "application/x-www-form-urlencoded";
  }
  const bool form = is_form(content_type);
  const bool signed_body = form || !given(o, kOptionNoBodyHash);
  char *header = oauth_sign_header(method, o->argument, form ? content_type : nullptr,
                                   signed_body ? body->data : nullptr,
                                   signed_body ? body->length : 0, c->method,
                                   o->value[kOptionRealm], c->consumer_key, c->consumer_secret,
                                   c->token, c->token_secret);
  if (header == nullptr) return sign_failure(c);
  std::printf("Authorization: %s\n", header);
  wipe_and_free(header);
  // The URL to send, as given: the oauth_* fields of its query travel in
  // the header.
  char *url = without_oauth_fields(o->argument);
  std::printf("%s\n", url);
  wipe_and_free(url);
  return kExitOk;
}

}  // namespace

int run_header(const Options *o, const Credentials *c) {
  int status = check_realm(o->value[kOptionRealm]);
  if (status != kExitOk) return status;
  Body body;
  status = load_body(o, false, &body);
  if (status == kExitOk) {
    if (body.given) status = print_header_with_body(o, c, &body);
    else status = run_sign(o, c);
  }
  release_body(&body);
  return status;
}

int run_body_hash(const Options *o) {
  int method = METHOD_HMAC_SHA1;
  int status = parse_method(o->value[kOptionSignatureMethod], &method);
  if (status != kExitOk) return status;
  if (method == METHOD_PLAINTEXT)
    return fail(kExitUsage, "body-hash: PLAINTEXT signs no body hash");
  char *hash = nullptr;
  if (std::strcmp(o->argument, "-") == 0) {
    TextBuilder data = {nullptr, 0, 0};
    if (!read_file("-", &data)) {
      const int err = errno;
      text_release(&data);
      return fail(kExitUsage, "cannot read standard input: %s", std::strerror(err));
    }
    hash = oauth_body_hash_data2(data.length, data.text != nullptr ? data.text : "", method);
    text_release(&data);
  } else {
    // A directory opens like a file but reads as nothing.
    struct stat st;
    if (stat(o->argument, &st) == 0 && S_ISDIR(st.st_mode))
      return fail(kExitUsage, "cannot read '%s': %s", o->argument, std::strerror(EISDIR));
    hash = oauth_body_hash_file2(o->argument, method);
    if (hash == nullptr) {
      int err = errno;
      FILE *f = std::fopen(o->argument, "rb");
      if (f != nullptr) std::fclose(f);
      else err = errno;
      return fail(kExitUsage, "cannot read '%s': %s", o->argument, std::strerror(err));
    }
  }
  if (given(o, kOptionRaw)) {
    std::printf("%s\n", hash);
  } else {
    const char *value = std::strchr(hash, '=') + 1;
    char *escaped = oauth_url_escape(value);
    std::printf("%.*s%s\n", static_cast<int>(value - hash), hash, escaped);
    std::free(escaped);
  }
  std::free(hash);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// The token flow
// ---------------------------------------------------------------------------

namespace {

// One shell word: in single quotes, a quote inside as '\''.
void add_shell_word(TextBuilder *t, const char *value) {
  // The shell expands nothing between single quotes, so a value from the service stays plain text
  // when the output is evaluated. The value a'b becomes 'a'\''b'.
  text_append_cstr(t, "'");
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p == '\'') text_append_cstr(t, "'\\''");
    else text_append(t, p, 1);
  }
  text_append_cstr(t, "'");
}

// The URL with name=value (value percent-encoded) added to its query.
char *with_parameter(const char *url, const char *name, const char *value) {
  TextBuilder t = {nullptr, 0, 0};
  text_append_cstr(&t, url);
  text_append_cstr(&t, std::strchr(url, '?') != nullptr ? "&" : "?");
  text_append_cstr(&t, name);
  text_append_cstr(&t, "=");
  char *escaped = oauth_url_escape(value);
  text_append_cstr(&t, escaped);
  wipe_and_free(escaped);
  return t.text;
}

// Writes the text to path as a new file: created with mode 0600 beside it
// (O_CREAT | O_EXCL, so never an older file or a link), written and flushed,
// then renamed over path. A reader that holds the older file open keeps
// reading the older contents, and the new secret is never in a file that
// others could read, not even for a moment. An existing path that is not a
// regular file (a link, a directory, a device) is refused, as before.
int write_private_file(const char *path, const TextBuilder *text) {
  struct stat existing;
  if (lstat(path, &existing) == 0 && !S_ISREG(existing.st_mode))
    return fail(kExitUsage, "cannot write '%s': not a regular file", path);
  const char *slash = std::strrchr(path, '/');
  const size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  TextBuilder temp = {nullptr, 0, 0};
  text_append(&temp, path, dir_length);
  text_append_cstr(&temp, ".");
  text_append_cstr(&temp, path + dir_length);
  text_append_cstr(&temp, ".XXXXXX");
  // mkostemp: O_CREAT | O_EXCL with mode 0600.
  int fd = mkostemp(temp.text, O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    text_release(&temp);
    return fail(kExitUsage, "cannot write '%s': %s", path, std::strerror(error));
  }
  int status = kExitOk;
  for (size_t done = 0; status == kExitOk && done < text->length;) {
    ssize_t n = write(fd, text->text + done, text->length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = fail(kExitUsage, "cannot write '%s': %s", path, std::strerror(errno));
    else done += static_cast<size_t>(n);
  }
  // On disk before it replaces the older file: a crash leaves one or the
  // other, never an empty file.
  if (status == kExitOk && fsync(fd) != 0)
    status = fail(kExitUsage, "cannot write '%s': %s", path, std::strerror(errno));
  if (close(fd) != 0 && status == kExitOk)
    status = fail(kExitUsage, "cannot write '%s': %s", path, std::strerror(errno));
  if (status == kExitOk && rename(temp.text, path) != 0)
    status = fail(kExitUsage, "cannot write '%s': %s", path, std::strerror(errno));
  if (status != kExitOk) unlink(temp.text);
  text_release(&temp);
  return status;
}

// What a refusing service said, as far as it can be shown on one line.
void describe_refusal(const char *reply, char *out, size_t size) {
  // Prefers the reply's oauth_problem field and falls back to the whole reply. Control bytes
  // become blanks, so a reply of several lines stays on one, and the text is cut to size - 1
  // characters.
  char *problem = oauth_param_value(reply, "oauth_problem");
  const char *source = problem != nullptr ? problem : reply;
  size_t n = 0;
  for (const char *p = source; *p != '\0' && n + 1 < size; ++p)
    out[n++] = static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? ' ' : *p;
  out[n] = '\0';
  // Freed last, because source may point into it.
  std::free(problem);
}

}  // namespace

// Prints the address the user has to open; nothing is signed or sent. The environment is consulted
// only when --token is absent: an empty --token is an error, not a fallback.
int run_authorize(const Options *o) {
  const char *token = o->value[kOptionToken];
  if (token == nullptr) token = std::getenv("KELVORIN_TOKEN");
  if (token == nullptr || token[0] == '\0')
    return fail(kExitUsage, "authorize: missing request token: use --token or set KELVORIN_TOKEN");
  char shown[512];
  if (!is_absolute_url(o->argument))
    return fail(kExitUsage, "not an absolute URL: '%s'",
                shown_url(o->argument, shown, sizeof shown).data());
  char *url = with_parameter(o->argument, "oauth_token", token);
  std::printf("%s\n", url);
  std::free(url);
  return kExitOk;
}

namespace {

// One shell variable per field of the reply: the token and its secret as
// KELVORIN_TOKEN and KELVORIN_TOKEN_SECRET, every other field (a service's
// own, such as Evernote's edam_noteStoreUrl, or oauth_callback_confirmed)
// as KELVORIN_REPLY_<name>, the bytes a shell name cannot hold as '_'.
void add_reply_fields(TextBuilder *out, const char *reply) {
  TextBuilder seen = {nullptr, 0, 0};  // "&name&name..." of the fields written
  text_append_cstr(&seen, "&");
  for (const char *field = reply; *field != '\0';) {
    const char *end = std::strchr(field, '&');
    if (end == nullptr) end = field + std::strlen(field);
    const char *eq = static_cast<const char *>(std::memchr(field, '=', static_cast<size_t>(end - field)));
    const char *name_end = eq != nullptr ? eq : end;
    TextBuilder raw = {nullptr, 0, 0};
    text_append(&raw, field, static_cast<size_t>(name_end - field));
    for (size_t i = 0; i < raw.length; ++i)
      if (raw.text[i] == '+') raw.text[i] = ' ';
    char *name = raw.length > 0 ? oauth_url_unescape(raw.text, nullptr) : nullptr;
    text_release(&raw);
    TextBuilder key = {nullptr, 0, 0};
    if (name != nullptr) {
      text_append_cstr(&key, "&");
      text_append_cstr(&key, name);
      text_append_cstr(&key, "&");
    }
    const bool fresh = name != nullptr && name[0] != '\0' &&
                       std::strcmp(name, "oauth_token") != 0 &&
                       std::strcmp(name, "oauth_token_secret") != 0 &&
                       std::strstr(seen.text, key.text) == nullptr;
    char *value = fresh ? oauth_param_value(reply, name) : nullptr;
    if (value != nullptr) {
      text_append_cstr(out, "export KELVORIN_REPLY_");
      for (const char *p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_';
        text_append(out, word ? &c : "_", 1);
      }
      text_append_cstr(out, "=");
      add_shell_word(out, value);
      text_append_cstr(out, "\n");
      text_append(&seen, key.text + 1, key.length - 1);
      wipe_and_free(value);
    }
    text_release(&key);
    std::free(name);
    field = *end == '&' ? end + 1 : end;
  }
  text_release(&seen);
}

}  // namespace

int run_token(const Options *o, const Credentials *c) {
  const bool access = o->command == kCommandTokenAccess;
  char shown[512];
  if (!is_absolute_url(o->argument))
    return fail(kExitUsage, "not an absolute URL: '%s'",
                shown_url(o->argument, shown, sizeof shown).data());
  int status = check_realm(o->value[kOptionRealm]);
  if (status != kExitOk) return status;
  if (access && c->token == nullptr)
    return fail(kExitUsage,
                "token access: missing request token: use --token or set "
                "KELVORIN_TOKEN");
  char method[8] = "POST";
  if (const char *word = o->value[kOptionTokenMethod]) {
    if (strcasecmp(word, "GET") != 0 && strcasecmp(word, "POST") != 0)
      return fail(kExitUsage, "option '--token-method' takes GET or POST, not '%.40s'", word);
    method_word(word, method, sizeof method);
  }
  const bool post = std::strcmp(method, "POST") == 0;
  const Placement placement = given(o, kOptionInQuery)  ? kInQuery
                              : given(o, kOptionInBody) ? kInBody
                                                        : kInHeader;
  if (placement == kInBody && !post)
    return fail(kExitUsage, "%s: --in-body needs --token-method POST", command_word(o->command));
  if (given(o, kOptionRealm) && placement != kInHeader)
    return fail(kExitUsage, "%s: --realm goes with the Authorization header only",
                command_word(o->command));
  status = prepare_sending(o);
  if (status != kExitOk) return status;

  // The callback or the verifier is signed and travels with the other
  // protocol parameters.
  const char *callback = o->value[kOptionCallback] != nullptr ? o->value[kOptionCallback] : "oob";
  char *signed_url = access
                         ? with_parameter(o->argument, "oauth_verifier", o->value[kOptionVerifier])
                         : with_parameter(o->argument, "oauth_callback", callback);
  const char *const no_lines[] = {nullptr};
  Outgoing r = {method,
                signed_url,
                no_lines,
                placement == kInBody ? "application/x-www-form-urlencoded" : nullptr,
                post ? "" : nullptr,
                0,
                nullptr,
                c,
                placement,
                o->value[kOptionRealm],
                false,
                true};
  Reply reply;
  status = transfer(o, &r, &reply);
  wipe_and_free(signed_url);
  if (status != kExitOk) {
    release_reply(&reply);
    return status;
  }
  const OAuthResponse &response = reply.response;
  const char *body = response.body != nullptr ? response.body : "";
  char *token = oauth_param_value(body, "oauth_token");
  char *secret = oauth_param_value(body, "oauth_token_secret");
  if (token == nullptr || secret == nullptr || token[0] == '\0') {
    char said[200];
    describe_refusal(body, said, sizeof said);
    status = fail_request(kExitRequest, "no token in the reply (status %ld): %s", response.status,
                          said[0] != '\0' ? said : "(empty)");
  } else {
    if (!access) {
      char *confirmed = oauth_param_value(body, "oauth_callback_confirmed");
      if (confirmed == nullptr || std::strcmp(confirmed, "true") != 0)
        fail_request(kExitOk, "warning: the service did not confirm the callback");
      std::free(confirmed);
    }
    TextBuilder out = {nullptr, 0, 0};
    text_append_cstr(&out, "export KELVORIN_TOKEN=");
    add_shell_word(&out, token);
    text_append_cstr(&out, "\nexport KELVORIN_TOKEN_SECRET=");
    add_shell_word(&out, secret);
    text_append_cstr(&out, "\n");
    add_reply_fields(&out, body);
    const char *path = o->value[kOptionOutput];
    if (path != nullptr && std::strcmp(path, "-") != 0) status = write_private_file(path, &out);
    else std::fwrite(out.text, 1, out.length, stdout);
    text_release(&out);
  }
  wipe_and_free(token);
  wipe_and_free(secret);
  // The reply holds the token secret.
  if (response.body != nullptr) OPENSSL_cleanse(response.body, response.body_len);
  release_reply(&reply);
  return status;
}

// ---------------------------------------------------------------------------
// verify
// ---------------------------------------------------------------------------

namespace {

// What the callbacks see: the command line's credentials, and with
// --nonce-store the replay store (called from nonce_is_new with its own
// pointer, since the context is taken).
struct VerifyContext {
  const Credentials *credentials;
  OAuthNonceStore *store;
};

int verify_nonce_is_new(void *context, const char *consumer_key, const char *token,
                        const char *nonce, long long timestamp) {
  return oauth_nonce_store_check(static_cast<VerifyContext *>(context)->store, consumer_key, token,
                                 nonce, timestamp);
}

// The one consumer and the one token the command line names.
char *verify_consumer_secret(void *context, const char *consumer_key, int) {
  const Credentials *c = static_cast<const VerifyContext *>(context)->credentials;
  if (std::strcmp(consumer_key, c->consumer_key) != 0 || c->consumer_secret == nullptr)
    return nullptr;
  return strdup(c->consumer_secret);
}

char *verify_token_secret(void *context, const char *, const char *token) {
  const Credentials *c = static_cast<const VerifyContext *>(context)->credentials;
  if (c->token == nullptr || std::strcmp(token, c->token) != 0) return nullptr;
  return strdup(c->token_secret != nullptr ? c->token_secret : "");
}

// The methods the consumer secret given can stand for. A PEM text (a
// certificate or public key) verifies the RSA methods only: taken as an
// HMAC key, the public key would let anyone sign. Any other secret is a
// shared secret: the HMAC methods, and PLAINTEXT only when it is named.
unsigned fitting_methods(const Credentials *c, bool named) {
  constexpr unsigned kRsa =
      1u << METHOD_RSA_SHA1 | 1u << METHOD_RSA_SHA256 | 1u << METHOD_RSA_SHA512;
  constexpr unsigned kHmac =
      1u << METHOD_HMAC_SHA1 | 1u << METHOD_HMAC_SHA256 | 1u << METHOD_HMAC_SHA512;
  const bool pem =
      c->consumer_secret != nullptr && std::strstr(c->consumer_secret, "-----BEGIN ") != nullptr;
  if (pem) return kRsa;
  return named && c->method == METHOD_PLAINTEXT ? kHmac | 1u << METHOD_PLAINTEXT : kHmac;
}

// A bit that stands for no method: the verifier accepts nothing.
constexpr unsigned kNoMethod = 1u << 31;

}  // namespace

int parse_seconds(const char *option, const char *text, long long *out) {
  if (text == nullptr) return kExitOk;
  // Up to 10^15 seconds: far past any clock, far below overflow.
  long long v = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9' && v < 1000000000000000LL; ++p) v = v * 10 + (*p - '0');
  if (p == text || *p != '\0' || v < 1)
    return fail(kExitUsage, "option '%s' needs a whole number of seconds above 0", option);
  *out = v;
  return kExitOk;
}

namespace {

// The request to judge: from the options, or (--raw) from standard input.
int verify_input(const Options *o, RawRequest *r, TextBuilder *body) {
  if (given(o, kOptionRaw)) {
    for (OptionId id : {kOptionHttpMethod, kOptionAuthorization, kOptionDataFile,
                        kOptionContentType})
      if (given(o, id))
        return fail(kExitUsage, "verify --raw: the request gives the method, headers and body");
    if (o->argument != nullptr)
      return fail(kExitUsage, "verify --raw: the URL comes from the request (see --scheme)");
    const char *scheme = given(o, kOptionScheme) ? o->value[kOptionScheme] : "http";
    if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)
      return fail(kExitUsage, "--scheme: give http or https");
    return read_raw_request(scheme, r);
  }
  int status = check_http_method(o->value[kOptionHttpMethod]);
  if (status != kExitOk) return status;
  if (o->argument == nullptr) return fail(kExitUsage, "verify: missing URL");
  if (!is_absolute_url(o->argument))
    return fail(kExitUsage, "not an absolute URL: '%s'", o->argument);
  // The body is verified byte for byte: no line break is dropped.
  if (o->value[kOptionDataFile] != nullptr && !read_file(o->value[kOptionDataFile], body)) {
    int err = errno;
    return fail(kExitUsage, "cannot read data file '%s': %s", o->value[kOptionDataFile],
                std::strerror(err));
  }
  r->method = xstrdup(o->value[kOptionHttpMethod] != nullptr ? o->value[kOptionHttpMethod] : "GET");
  r->url = xstrdup(o->argument);
  if (o->value[kOptionAuthorization] != nullptr)
    r->authorization = xstrdup(o->value[kOptionAuthorization]);
  if (o->value[kOptionContentType] != nullptr)
    r->content_type = xstrdup(o->value[kOptionContentType]);
  return kExitOk;
}

}  // namespace

int run_verify(const Options *o, const Credentials *c) {
  OAuthVerifier verifier;
  std::memset(&verifier, 0, sizeof verifier);
  int status = parse_seconds("--max-skew", o->value[kOptionMaxSkew], &verifier.max_skew);
  if (status == kExitOk) status = parse_seconds("--now", o->value[kOptionNow], &verifier.now);
  if (status != kExitOk) return status;
  RawRequest r;
  std::memset(&r, 0, sizeof r);
  TextBuilder body = {nullptr, 0, 0};
  status = verify_input(o, &r, &body);
  if (status != kExitOk) {
    text_release(&body);
    release_raw_request(&r);
    return status;
  }
  VerifyContext context = {c, nullptr};
  if (given(o, kOptionNonceStore)) {
    std::string error;
    context.store = open_nonce_store(o->value[kOptionNonceStore], verifier.max_skew, 0, &error);
    if (context.store == nullptr) {
      text_release(&body);
      release_raw_request(&r);
      return fail(kExitUsage, "%s", error.c_str());
    }
    verifier.nonce_is_new = verify_nonce_is_new;
  }
  verifier.context = &context;
  verifier.consumer_secret = verify_consumer_secret;
  verifier.token_secret = verify_token_secret;
  const bool named = given(o, kOptionSignatureMethod);
  verifier.accepted = fitting_methods(c, named) & (named ? 1u << c->method : ~0u);
  if (verifier.accepted == 0) verifier.accepted = kNoMethod;  // the method named does not fit
  const char *data = r.body != nullptr ? r.body : body.text;
  size_t data_len = r.body != nullptr ? r.body_len : body.length;
  int verdict = r.repeated_authorization
                    ? OAUTH_MALFORMED
                    : oauth_verify_request(&verifier, r.method, r.url, r.authorization,
                                           r.content_type, data != nullptr ? data : "", data_len);
  text_release(&body);
  release_raw_request(&r);
  oauth_nonce_store_free(context.store);
  std::printf("%s\n", oauth_verdict_text(verdict));
  return verdict == OAUTH_VERIFIED ? kExitOk : kExitRequest;
}

}  // namespace cli
