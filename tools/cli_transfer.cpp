// SPDX-License-Identifier: MIT
//
// Sending for the kelvorin command: the one path by which request, get,
// post and the token commands sign and send, and how the reply and a
// failure reach the user.
//
// Map: header lines and types; the tool's own signing for each placement
// (header, query, form body), used by -v so that the base string shown is
// the one sent; the sending options (timeouts, counts, standard input kept
// in a file); where the reply body goes (-o streamed into place); the
// progress meter; transfer(); the reply (-i, --fail, --fail-with-body).
// Main path: transfer() turns the command line into OAuthRequestOptions
// and calls oauth_send(), which signs every attempt afresh; its libcurl
// code is the exit status, as curl's; print_reply() delivers the body.
#include <kelvorin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

namespace cli {
namespace {

constexpr const char *kFormType = "application/x-www-form-urlencoded";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The media type of a Content-Type value, without parameters and blanks.
std::string_view media_type(const char *content_type) {
  std::string_view type(content_type);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type;
}

}  // namespace

bool is_form(const char *content_type) {
  return content_type != nullptr && equals_ignoring_case(media_type(content_type), kFormType);
}

namespace {

int check_header_lines(const Options *o) {
  for (int i = 0; i < o->header_line_count; ++i) {
    const char *line = o->header_lines[i];
    const char *colon = std::strchr(line, ':');
    bool ok = colon != nullptr && colon != line;
    for (const char *p = line; ok && p < colon; ++p) ok = *p > ' ' && *p < 0x7f && *p != ':';
    for (const char *p = line; ok && *p != '\0'; ++p) ok = *p != '\r' && *p != '\n';
    if (!ok) {
      char shown[64];
      size_t n = 0;
      for (const char *p = line; *p != '\0' && n + 1 < sizeof shown; ++p)
        shown[n++] = static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
      shown[n] = '\0';
      return fail(kExitUsage, "invalid header line (give \"Name: value\" on one line): '%s'",
                  shown);
    }
  }
  return kExitOk;
}

}  // namespace

// The method as it is sent and signed: a token, in upper case.
bool method_word(const char *word, char *out, size_t size) {
  size_t n = 0;
  for (const char *p = word; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!ok || n + 1 >= size) return false;
    out[n++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[n] = '\0';
  return n > 0;
}

namespace {

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

bool starts_with(const char *text, std::string_view prefix) {
  return std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Adds the fields of a form body to the array, decoded as forms are ('+' a
// space); '#' and '?' are data. The splitter reads a query, so those three
// are escaped first and decode to what they stand for.
void add_form_fields(int *count, char ***params, const char *body, size_t len) {
  TextBuilder text = {nullptr, 0, 0};
  text_append_cstr(&text, "form?");
  for (size_t i = 0; i < len; ++i) {
    const char c = body[i];
    if (c == '+') text_append_cstr(&text, "%20");
    else if (c == '#') text_append_cstr(&text, "%23");
    else if (c == '?') text_append_cstr(&text, "%3F");
    else text_append(&text, &c, 1);
  }
  char **fields = nullptr;
  int field_count = oauth_split_url_parameters(text.text, &fields);
  text_release(&text);
  for (int i = 1; i < field_count; ++i) oauth_add_param_to_array(count, params, fields[i]);
  wipe_free_array(field_count, fields);
}

}  // namespace

// The URL without the oauth_* fields of its query: those travel where the
// placement puts them, once.
char *without_oauth_fields(const char *url) {
  const char *query = std::strchr(url, '?');
  if (query == nullptr) {
    TextBuilder copy = {nullptr, 0, 0};
    text_append_cstr(&copy, url);
    return copy.text;
  }
  const char *fragment = std::strchr(query, '#');
  const char *end = fragment != nullptr ? fragment : query + std::strlen(query);
  TextBuilder out = {nullptr, 0, 0};
  text_append(&out, url, static_cast<size_t>(query - url));
  bool first = true;
  for (const char *field = query + 1; field < end;) {
    const char *amp =
        static_cast<const char *>(std::memchr(field, '&', static_cast<size_t>(end - field)));
    const char *field_end = amp != nullptr ? amp : end;
    if (!starts_with(field, "oauth_") && field_end > field) {
      text_append_cstr(&out, first ? "?" : "&");
      text_append(&out, field, static_cast<size_t>(field_end - field));
      first = false;
    }
    field = field_end + 1;
  }
  text_append_cstr(&out, end);
  return out.text;
}

char *header_fields(const char *header) {
  TextBuilder out = {nullptr, 0, 0};
  text_append_cstr(&out, "");
  const char *p = std::strchr(header, ' ');
  while (p != nullptr && *p != '\0') {
    while (*p == ' ' || *p == ',') ++p;
    const char *eq = std::strstr(p, "=\"");
    if (eq == nullptr) break;
    const char *close = std::strchr(eq + 2, '"');
    if (close == nullptr) break;
    const std::string_view name(p, static_cast<size_t>(eq - p));
    if (name != "realm") {
      if (out.length > 0) text_append_cstr(&out, "&");
      text_append(&out, p, name.size() + 1);
      text_append(&out, eq + 2, static_cast<size_t>(close - eq - 2));
    }
    p = close + 1;
  }
  return out.text;
}


namespace {

// RFC 5849, 3.4.1.2: scheme and host in lower case, no userinfo, no
// default port, no query or fragment.
void append_base_uri(TextBuilder *out, const char *url) {
  std::string_view text(url);
  text = text.substr(0, text.find_first_of("?#"));
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    text_append(out, text.data(), text.size());
    return;
  }
  std::string_view scheme = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const size_t colon = authority.rfind(':');
  std::string_view host = authority, port;
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : scheme) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    text_append(out, &lower, 1);
  }
  text_append_cstr(out, "://");
  for (char c : host) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    text_append(out, &lower, 1);
  }
  const bool default_port = port.empty() ||
                            (equals_ignoring_case(scheme, "http") && port == "80") ||
                            (equals_ignoring_case(scheme, "https") && port == "443");
  if (!default_port) {
    text_append_cstr(out, ":");
    text_append(out, port.data(), port.size());
  }
  text_append(out, path.data(), path.size());
}

}  // namespace

char *base_string_of(const char *method, int count, char **params) {
  TextBuilder uri = {nullptr, 0, 0};
  append_base_uri(&uri, params[0]);
  char *normalised = oauth_serialize_url_sep(count - 1, 1, params, "&", 0);
  char *base = oauth_catenc(3, method, uri.text, normalised);
  text_release(&uri);
  std::free(normalised);
  return base;
}

namespace {

// The base string of a request signed in the header, made again from what
// travels: the query, the form fields and the header's parameters.
char *base_string_of_header(const char *method, const char *url, const char *form, size_t form_len,
                            const char *header) {
  char **params = nullptr;
  int count = oauth_split_url_parameters(url, &params);
  int kept = 1;
  for (int i = 1; i < count; ++i) {
    if (starts_with(params[i], "oauth_")) wipe_and_free(params[i]);
    else params[kept++] = params[i];
  }
  count = kept;
  if (form != nullptr) {
    const int before = count;
    add_form_fields(&count, &params, form, form_len);
    kept = before;
    for (int i = before; i < count; ++i) {
      if (starts_with(params[i], "oauth_")) wipe_and_free(params[i]);
      else params[kept++] = params[i];
    }
    count = kept;
  }
  // name="value", joined by ", ", after "OAuth ".
  for (const char *p = std::strchr(header, ' '); p != nullptr && *p != '\0';) {
    while (*p == ' ' || *p == ',') ++p;
    const char *eq = std::strstr(p, "=\"");
    if (eq == nullptr) break;
    const char *close = std::strchr(eq + 2, '"');
    if (close == nullptr) break;
    std::string_view name(p, static_cast<size_t>(eq - p));
    if (name != "realm" && name != "oauth_signature") {
      TextBuilder element = {nullptr, 0, 0};
      text_append(&element, p, name.size());
      char *value = nullptr;
      {
        TextBuilder encoded = {nullptr, 0, 0};
        text_append(&encoded, eq + 2, static_cast<size_t>(close - eq - 2));
        value = oauth_url_unescape(encoded.text, nullptr);
        text_release(&encoded);
      }
      text_append_cstr(&element, "=");
      text_append_cstr(&element, value);
      wipe_and_free(value);
      oauth_add_param_to_array(&count, &params, element.text);
      text_release(&element);
    }
    p = close + 1;
  }
  if (count > 2)
    std::qsort(params + 1, static_cast<size_t>(count - 1), sizeof(char *), oauth_cmpstringp);
  // Signed arrays end with the signature, which base_string_of() leaves out.
  oauth_add_param_to_array(&count, &params, "oauth_signature=");
  char *base = base_string_of(method, count, params);
  wipe_free_array(count, params);
  return base;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

// The URL of the request line as -v shows it: no userinfo, no fragment,
// and the value of oauth_signature (a PLAINTEXT one is the secrets) left
// out.
void print_request_line(const char *method, const char *url) {
  char shown[512];
  std::string_view base = shown_url(url, shown, sizeof shown);
  std::fprintf(stderr, "> %s %.*s", method, static_cast<int>(base.size()), base.data());
  const char *query = std::strchr(url, '?');
  if (query == nullptr) {
    std::fputc('\n', stderr);
    return;
  }
  std::string_view rest(query);
  rest = rest.substr(0, rest.find('#'));
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find('&', at + 1);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view field = rest.substr(at, end - at);  // with its '?' or '&'
    if (field.substr(1).rfind("oauth_signature=", 0) == 0)
      std::fprintf(stderr, "%coauth_signature=...", field[0]);
    else
      for (char c : field) std::fputc(static_cast<unsigned char>(c) < 0x20 ? '?' : c, stderr);
    at = end;
  }
  std::fputc('\n', stderr);
}


// The request as it goes on the wire, signed for its placement.
struct Wire {
  char *url;  // owned
  const char *body;
  size_t body_len;
  TextBuilder signed_body;  // a form with the OAuth parameters added
  TextBuilder type_line;
  TextBuilder auth_line;
  char *base_string;  // for -v, or null
  const char *lines[kMaxHeaderLines + 4];
};

void release_wire(Wire *w) {
  wipe_and_free(w->url);
  text_release(&w->signed_body);
  text_release(&w->type_line);
  text_release(&w->auth_line);
  std::free(w->base_string);
}

// Signs r with body (the request's or the upload file's bytes) for its
// placement: the header's value, or the protocol parameters (and the body
// hash of a body that is not a form) in the query or the form body.
// An RSA key that cannot sign, named before anything is sent: the signer
// returns its failure text (with a blank, which Base64 never holds) in
// place of a signature.
int check_rsa_key(const Credentials *c) {
  if (!is_rsa_method(c->method)) return kExitOk;
  char *probe = oauth_sign_rsa_sha1("kelvorin", c->consumer_secret);
  int status = kExitOk;
  if (probe == nullptr || std::strchr(probe, ' ') != nullptr) {
    if (probe != nullptr && std::strstr(probe, "shorter than 1024 bits") != nullptr)
      status = fail(kExitUsage, "the RSA private key is shorter than 1024 bits");
    else
      status = fail(kExitUsage,
                    "cannot read the RSA private key: not an unencrypted PEM private key");
  }
  std::free(probe);
  return status;
}

int sign_wire(bool verbose, const Outgoing *r, const char *body, size_t body_len, Wire *w) {
  const Credentials *c = r->credentials;
  if (const int status = check_rsa_key(c); status != kExitOk) return status;
  // (a key that passes the check and still cannot sign is reported by
  // sign_failure())
  const bool form = body != nullptr && is_form(r->content_type);
  // An empty body of no type (a token request's POST) has nothing to hash.
  const bool hashed = body != nullptr && !form && !r->omit_body_hash &&
                      !(body_len == 0 && r->content_type == nullptr);
  int line_count = 0;
  for (const char *const *line = r->header_lines; line != nullptr && *line != nullptr; ++line)
    w->lines[line_count++] = *line;
  if (r->content_type != nullptr) {
    text_append_cstr(&w->type_line, "Content-Type: ");
    text_append_cstr(&w->type_line, r->content_type);
    w->lines[line_count++] = w->type_line.text;
  }
  w->url = without_oauth_fields(r->url);
  w->body = body;
  w->body_len = body_len;
  // The library signs the query, the form fields or the body hash, names
  // and values apart, and the header's parameters are the OAuth parameters
  // of every placement: in the header, or (their values already encoded)
  // in the query or the form body.
  const char *signed_data = form || hashed ? body : nullptr;
  char *header = oauth_sign_header(r->method, r->url, form ? r->content_type : nullptr,
                                   signed_data, signed_data != nullptr ? body_len : 0, c->method,
                                   r->realm, c->consumer_key, c->consumer_secret, c->token,
                                   c->token_secret);
  if (header == nullptr) return sign_failure(c);
  if (verbose)
    w->base_string =
        base_string_of_header(r->method, r->url, form ? body : nullptr, body_len, header);
  if (r->placement == kInHeader) {
    text_append_cstr(&w->auth_line, "Authorization: ");
    text_append_cstr(&w->auth_line, header);
    w->lines[line_count++] = w->auth_line.text;
  } else {
    char *oauth = header_fields(header);
    if (r->placement == kInBody) {
      text_append(&w->signed_body, "", 0);
      if (body != nullptr) text_append(&w->signed_body, body, body_len);
      if (body_len > 0) text_append_cstr(&w->signed_body, "&");
      text_append_cstr(&w->signed_body, oauth);
      w->body = w->signed_body.text;
      w->body_len = w->signed_body.length;
    } else {
      TextBuilder u = {nullptr, 0, 0};
      text_append_cstr(&u, w->url);
      const char *fragment = std::strchr(u.text, '#');
      if (fragment != nullptr) u.length = static_cast<size_t>(fragment - u.text);
      u.text[u.length] = '\0';
      text_append_cstr(&u, std::strchr(u.text, '?') != nullptr ? "&" : "?");
      text_append_cstr(&u, oauth);
      wipe_and_free(w->url);
      w->url = u.text;
    }
    wipe_and_free(oauth);
  }
  wipe_and_free(header);
  w->lines[line_count] = nullptr;
  return kExitOk;
}

// ---------------------------------------------------------------------------
// The sending options
// ---------------------------------------------------------------------------

// -m 2.5 or --connect-timeout 10: seconds above 0 (curl takes fractions),
// as milliseconds; 0 when the option is absent.
int parse_duration(const char *value, const char *option, long *ms) {
  *ms = 0;
  if (value == nullptr) return kExitOk;
  char *end = nullptr;
  errno = 0;
  const double seconds = std::strtod(value, &end);
  if (errno != 0 || end == value || *end != '\0' || !(seconds > 0) || seconds > 86400.0 * 365)
    return fail(kExitUsage, "option '%s' needs a number of seconds above 0, not '%.40s'", option,
                value);
  *ms = static_cast<long>(seconds * 1000.0 + 0.999);
  return kExitOk;
}

// --retry and --max-redirs: whole numbers from 0 to limit.
int parse_count(const char *value, const char *option, int limit, int *out) {
  if (value == nullptr) return kExitOk;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || n < 0 || n > limit)
    return fail(kExitUsage, "option '%s' needs a whole number from 0 to %d, not '%.40s'", option,
                limit, value);
  *out = static_cast<int>(n);
  return kExitOk;
}

// Standard input (-T -, --cacert -) as a file the library can open by its
// name and read again for a retry: copied into a temporary file that is
// unlinked at once and named through /dev/fd.
struct Spool {
  int fd = -1;
  char path[32] = "";
  ~Spool() {
    if (fd >= 0) close(fd);
  }
};

int spool_stdin(Spool *spool, const char *option) {
  const char *dir = std::getenv("TMPDIR");
  TextBuilder pattern = {nullptr, 0, 0};
  text_append_cstr(&pattern, dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
  text_append_cstr(&pattern, "/kelvorin-stdin-XXXXXX");
  spool->fd = mkstemp(pattern.text);
  if (spool->fd >= 0) unlink(pattern.text);
  text_release(&pattern);
  if (spool->fd < 0)
    return fail(kExitReadError, "%s -: cannot keep standard input: %s", option,
                std::strerror(errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(kExitReadError, "%s -: cannot read standard input: %s", option,
                  std::strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(spool->fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        return fail(kExitReadError, "%s -: cannot keep standard input: %s", option,
                    std::strerror(errno));
      done += w;
    }
  }
  std::snprintf(spool->path, sizeof spool->path, "/dev/fd/%d", spool->fd);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// Where the reply body goes
// ---------------------------------------------------------------------------

// The body of the final reply streams to standard output, or into a
// temporary file beside -o FILE that takes FILE's place at the end (so a
// failed or refused transfer leaves no half file); it is held in memory
// only when -i or --fail must see the reply first, or for the token
// commands, which read it.
int open_output(const Options *o, const Outgoing *r, Reply *reply) {
  const char *path = o->value[kOptionOutput];
  const bool to_file = !r->in_memory && path != nullptr && std::strcmp(path, "-") != 0;
  if (!to_file) {
    reply->streamed = !r->in_memory && !given(o, kOptionInclude) && !given(o, kOptionFail);
    reply->out = stdout;
    return kExitOk;
  }
  TextBuilder temp = {nullptr, 0, 0};
  text_append_cstr(&temp, path);
  text_append_cstr(&temp, ".kelvorin-XXXXXX");
  const int fd = mkstemp(temp.text);
  if (fd < 0) {
    const int err = errno;
    text_release(&temp);
    return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(err));
  }
  // A new file as curl makes one: 0666 less the umask.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  reply->out = fdopen(fd, "wb");
  reply->temp_path = temp.text;
  reply->streamed = true;
  return kExitOk;
}

size_t write_sink(void *user, const char *data, size_t len) {
  Reply *reply = static_cast<Reply *>(user);
  const size_t n = std::fwrite(data, 1, len, reply->out);
  if (n != len) reply->write_failed = true;
  return n;
}

// ---------------------------------------------------------------------------
// Progress on standard error
// ---------------------------------------------------------------------------

struct Meter {
  bool bar;         // -#: a bar of '#'; else bytes, percent and rate
  bool shown = false;
  double start = 0;
  double last = 0;
};

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 12345678 as "11.8M".
void human(char *out, size_t size, double bytes) {
  const char *units = "BKMGT";
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) std::snprintf(out, size, "%.0f%c", bytes, units[unit]);
  else std::snprintf(out, size, "%.1f%c", bytes, units[unit]);
}

int show_progress(void *user, long long down_total, long long down_now, long long up_total,
                  long long up_now) {
  Meter *m = static_cast<Meter *>(user);
  const double now = seconds_now();
  if (m->start == 0) m->start = now;
  // A few updates a second, and the last one (all bytes there).
  const bool done = (down_total > 0 && down_now == down_total) ||
                    (down_total == 0 && up_total > 0 && up_now == up_total);
  if (now - m->last < 0.2 && !done) return 0;
  m->last = now;
  const bool upload = up_total > 0 && down_now == 0;
  const double total = static_cast<double>(upload ? up_total : down_total);
  const double have = static_cast<double>(upload ? up_now : down_now);
  if (total <= 0 && have <= 0) return 0;
  if (m->bar) {
    constexpr int kWidth = 60;
    const double part = total > 0 ? have / total : 0;
    const int filled = static_cast<int>(part * kWidth);
    std::fputc('\r', stderr);
    for (int i = 0; i < kWidth; ++i) std::fputc(i < filled ? '#' : ' ', stderr);
    std::fprintf(stderr, " %5.1f%%", part * 100);
  } else {
    char got[16], all[16], rate[16];
    human(got, sizeof got, have);
    human(all, sizeof all, total);
    const double elapsed = now - m->start;
    human(rate, sizeof rate, elapsed > 0 ? have / elapsed : 0);
    if (total > 0)
      std::fprintf(stderr, "\r%s %8s of %8s %3d%%  %8s/s ", upload ? "up  " : "down", got, all,
                   static_cast<int>(have * 100 / total), rate);
    else std::fprintf(stderr, "\r%s %8s  %8s/s ", upload ? "up  " : "down", got, rate);
  }
  m->shown = true;
  return 0;
}

}  // namespace

int prepare_sending(const Options *o) {
  long ms = 0;
  int n = 0;
  int status = parse_duration(o->value[kOptionTimeout], "--max-time", &ms);
  if (status == kExitOk)
    status = parse_duration(o->value[kOptionConnectTimeout], "--connect-timeout", &ms);
  if (status == kExitOk) status = parse_count(o->value[kOptionRetry], "--retry", 100, &n);
  if (status == kExitOk)
    status = parse_count(o->value[kOptionMaxRedirs], "--max-redirs", 1000, &n);
  if (status == kExitOk) status = check_header_lines(o);
  return status;
}

namespace {

// The OAuthRequestOptions of the command line; prepare_sending() checked
// every value.
void request_options(const Options *o, const Outgoing *r, OAuthRequestOptions *opt) {
  std::memset(opt, 0, sizeof *opt);
  opt->size = sizeof *opt;
  opt->placement = r->placement == kInQuery  ? OAUTH_IN_QUERY
                   : r->placement == kInBody ? OAUTH_IN_BODY
                                             : OAUTH_IN_HEADER;
  opt->omit_body_hash = r->omit_body_hash ? 1 : 0;
  parse_duration(o->value[kOptionTimeout], "--max-time", &opt->timeout_ms);
  parse_duration(o->value[kOptionConnectTimeout], "--connect-timeout", &opt->connect_timeout_ms);
  if (given(o, kOptionLocation)) {
    int hops = 30;
    parse_count(o->value[kOptionMaxRedirs], "--max-redirs", 1000, &hops);
    // --max-redirs 0: the redirect itself is the reply.
    opt->follow_redirects = hops > 0 ? hops : -1;
  }
  opt->insecure = given(o, kOptionInsecure) ? 1 : 0;
  opt->ca_file = o->value[kOptionCacert];
  opt->ca_path = o->value[kOptionCapath];
  parse_count(o->value[kOptionRetry], "--retry", 100, &opt->retries);
}

// Why a transfer failed, as the message names it, with curl's number.
int report_failure(int code, const OAuthResponse &response, const Outgoing *r) {
  char shown[512];
  char status_text[32] = "";
  if (response.status > 0)
    std::snprintf(status_text, sizeof status_text, " (status %ld)", response.status);
  // -1: refused before anything was sent (a bad argument or key).
  const int exit_status = code < 0 ? kExitUsage : code;
  return fail_request(exit_status, "request failed: %s%s: %s %s",
                      response.error != nullptr ? response.error : "no reply", status_text,
                      r->method, shown_url(r->url, shown, sizeof shown).data());
}

// Reads the upload whole into *held, from path (the file -T named, or the
// spool standard input went to); kExitOk, or the failure reported under
// the name the user gave.
int read_upload_whole(const char *path, const Outgoing *r, TextBuilder *held) {
  if (read_file(path, held)) return kExitOk;
  const int err = errno;
  text_release(held);
  return fail(kExitReadError, "cannot read upload file '%s': %s", r->upload_file,
              std::strerror(err));
}

}  // namespace

int transfer(const Options *o, const Outgoing *r, Reply *reply) {
  std::memset(reply, 0, sizeof *reply);
  OAuthRequestOptions opt;
  request_options(o, r, &opt);

  // Standard input and files the library reads by name.
  Spool upload_spool, ca_spool;
  const char *upload = r->upload_file;
  if (upload != nullptr) {
    struct stat st;
    if (std::strcmp(upload, "-") == 0 || (stat(upload, &st) == 0 && !S_ISREG(st.st_mode))) {
      // A pipe or a terminal can be read once: kept for the hash, the
      // transfer and any retry.
      const int fd = std::strcmp(upload, "-") == 0 ? -1 : open(upload, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        close(fd);
      }
      if (const int status = spool_stdin(&upload_spool, "--upload-file"); status != kExitOk)
        return status;
      upload = upload_spool.path;
    } else if (access(upload, R_OK) != 0) {
      return fail(kExitReadError, "cannot read upload file '%s': %s", upload,
                  std::strerror(errno));
    }
  }
  if (opt.ca_file != nullptr && std::strcmp(opt.ca_file, "-") == 0) {
    if (const int status = spool_stdin(&ca_spool, "--cacert"); status != kExitOk) return status;
    opt.ca_file = ca_spool.path;
  }
  int status = open_output(o, r, reply);
  if (status != kExitOk) return status;
  if (reply->streamed) {
    opt.sink = write_sink;
    opt.sink_user = reply;
  }
  Meter meter;
  meter.bar = given(o, kOptionProgressBar);
  const bool to_file = reply->temp_path != nullptr;
  if (!given(o, kOptionSilent) && (meter.bar || (to_file && isatty(STDERR_FILENO)))) {
    opt.progress = show_progress;
    opt.progress_user = &meter;
  }

  // -v with a single attempt: signed here, so that the base string shown
  // is the one sent; oauth_send() then sends it as it is. With -L or
  // --retry every attempt is signed afresh inside oauth_send().
  const bool verbose = given(o, kOptionVerbose);
  const bool one_attempt = !given(o, kOptionLocation) && opt.retries == 0;
  Wire w;
  std::memset(&w, 0, sizeof w);
  TextBuilder held = {nullptr, 0, 0};
  int code = 0;
  if (verbose && one_attempt) {
    const char *body = r->body;
    size_t body_len = r->body_len;
    if (upload != nullptr) {
      if (const int read = read_upload_whole(upload, r, &held); read != kExitOk) return read;
      body = held.text;
      body_len = held.length;
    }
    status = sign_wire(true, r, body, body_len, &w);
    if (status == kExitOk) {
      if (w.base_string != nullptr)
        std::fprintf(stderr, "kelvorin: signature base string: %s\n", w.base_string);
      print_request_line(r->method, w.url);
      opt.follow_redirects = -1;
      // The Content-Type line is among w.lines already.
      code = oauth_send(nullptr, r->method, w.url, w.lines, nullptr, w.body,
                        w.body != nullptr ? w.body_len : 0, &opt, &reply->response);
    }
  } else {
    if (const int rsa = check_rsa_key(r->credentials); rsa != kExitOk) return rsa;
    if (verbose) {
      std::fprintf(stderr,
                   "kelvorin: each attempt is signed afresh (-L, --retry): no one base string\n");
      print_request_line(r->method, r->url);
    }
    const Credentials *c = r->credentials;
    OAuthCredentials credentials = {c->method, c->consumer_key, c->consumer_secret,
                                    c->token,  c->token_secret, r->realm};
    const char *body = r->body;
    size_t body_len = r->body_len;
    if (upload != nullptr && is_form(r->content_type)) {
      // A form is signed with its fields, which a streamed file cannot
      // give: read it whole.
      if (const int read = read_upload_whole(upload, r, &held); read != kExitOk) return read;
      body = held.text;
      body_len = held.length;
      upload = nullptr;
    }
    opt.body_file = upload;
    code = oauth_send(&credentials, r->method, r->url, r->header_lines, r->content_type,
                      upload != nullptr ? nullptr : body, upload != nullptr ? 0 : body_len, &opt,
                      &reply->response);
  }
  if (meter.shown) std::fputc('\n', stderr);
  release_wire(&w);
  text_release(&held);
  if (status != kExitOk) return status;
  if (code != 0) {
    if (reply->write_failed)
      return fail_request(kExitWriteError, "cannot write '%s': %s",
                          o->value[kOptionOutput] != nullptr ? o->value[kOptionOutput]
                                                             : "standard output",
                          std::strerror(errno));
    // Refused before anything was sent: when the request itself cannot be
    // signed (a value that decodes to NUL, a key that cannot sign), say
    // which, as the signing commands do.
    if (code < 0 && r->upload_file == nullptr) {
      const Credentials *c = r->credentials;
      const bool form = r->body != nullptr && is_form(r->content_type);
      char *probe = oauth_sign_header(r->method, r->url, form ? r->content_type : nullptr,
                                      r->omit_body_hash && !form ? nullptr : r->body,
                                      r->omit_body_hash && !form ? 0 : r->body_len, c->method,
                                      r->realm, c->consumer_key, c->consumer_secret, c->token,
                                      c->token_secret);
      if (probe == nullptr) return sign_failure(c);
      wipe_and_free(probe);
    }
    return report_failure(code, reply->response, r);
  }
  return kExitOk;
}

namespace {

// Puts the streamed temporary file in place of -o FILE; with -i the
// headers go first, so the body is copied after them.
int finish_file(const Options *o, Reply *reply, const char *headers) {
  const char *path = o->value[kOptionOutput];
  FILE *out = reply->out;
  reply->out = nullptr;
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fclose(out);
    return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(errno));
  }
  if (headers == nullptr) {
    if (std::fclose(out) != 0 || rename(reply->temp_path, path) != 0)
      return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(errno));
    wipe_and_free(reply->temp_path);
    reply->temp_path = nullptr;
    return kExitOk;
  }
  FILE *final_file = std::fopen(path, "wb");
  if (final_file == nullptr) {
    std::fclose(out);
    return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(errno));
  }
  std::fputs(headers, final_file);
  std::rewind(out);
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
    ok = ok && std::fwrite(buf, 1, n, final_file) == n;
  std::fclose(out);
  if (std::fclose(final_file) != 0 || !ok)
    return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(errno));
  return kExitOk;
}

// The reply as it reaches the user: headers (-i) and the body, streamed
// already or held.
int deliver(const Options *o, Reply *reply, bool with_headers) {
  const OAuthResponse &response = reply->response;
  const char *headers = with_headers ? response.headers : nullptr;
  if (reply->temp_path != nullptr) return finish_file(o, reply, headers);
  if (headers != nullptr) std::fputs(headers, stdout);
  if (!reply->streamed && response.body != nullptr)
    std::fwrite(response.body, 1, response.body_len, stdout);
  return kExitOk;
}

}  // namespace

int print_reply(const Options *o, const Outgoing *r, Reply *reply) {
  const OAuthResponse &response = reply->response;
  const bool fail_on_status = given(o, kOptionFail) || given(o, kOptionFailWithBody);
  const bool include = given(o, kOptionInclude);
  if (fail_on_status && response.status >= 400) {
    if (given(o, kOptionFailWithBody)) {
      const int status = deliver(o, reply, include);
      if (status != kExitOk) return status;
    }
    char shown[512];
    return fail_request(kExitHttpError,
                        "request failed: the server answered with status %ld: %s %s",
                        response.status, r->method, shown_url(r->url, shown, sizeof shown).data());
  }
  return deliver(o, reply, include);
}

void release_reply(Reply *reply) {
  if (reply->out != nullptr && reply->out != stdout) std::fclose(reply->out);
  if (reply->temp_path != nullptr) {
    unlink(reply->temp_path);
    std::free(reply->temp_path);
  }
  oauth_response_free(&reply->response);
  std::memset(reply, 0, sizeof *reply);
}

int sign_failure(const Credentials *c) {
  // An RSA key's own reason first; otherwise the only request that cannot
  // be signed is one that would be sent cut at a NUL byte.
  if (const int status = check_rsa_key(c); status != kExitOk) return status;
  return fail(kExitUsage,
              "cannot sign the request: a name or value decodes to a NUL byte (%%00), or a "
              "form body holds one%s",
              is_rsa_method(c->method) ? ", or the RSA key cannot sign" : "");
}

}  // namespace cli
