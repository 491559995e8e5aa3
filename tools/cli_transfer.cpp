// SPDX-License-Identifier: MIT
//
// Sending for the kelvorin command: the one path by which request, get,
// post and the token commands sign and send, and how the reply and a
// failure reach the user.
//
// Map: header lines and types; signing for each placement (header, query,
// form body) and the base string that -v shows; the sending options
// (timeouts); transfer(); the reply (-i, -o, --fail, --fail-with-body) and
// the exit statuses.
// Main path: transfer() signs the Outgoing request for its placement,
// sends it, and print_reply() writes what came back.
#include <kelvorin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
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

// --timeout and --connect-timeout reach libcurl through the variables the
// library reads at every request; a variable the user set stays when the
// option is not given.
int apply_timeout(const char *value, const char *option, const char *variable,
                  const char *fallback) {
  if (value == nullptr) {
    const char *set = std::getenv(variable);
    if (set != nullptr && set[0] != '\0') return kExitOk;
    value = fallback;
  }
  char *end = nullptr;
  errno = 0;
  const long seconds = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || seconds <= 0 || seconds > 86400 * 365)
    return fail(kExitUsage, "option '%s' needs a whole number of seconds above 0, not '%.40s'",
                option, value);
  setenv(variable, value, 1);
  return kExitOk;
}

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

}  // namespace

int prepare_sending(const Options *o) {
  // Transport settings that the libcurl transport takes per request only
  // through oauth_send(), which this command does not use yet.
  for (OptionId id : {kOptionLocation, kOptionMaxRedirs, kOptionInsecure, kOptionCacert,
                      kOptionCapath, kOptionRetry, kOptionProgressBar})
    if (given(o, id))
      return fail(kExitUsage, "option '%s' is not available in this build", option_name(id));
  int status = apply_timeout(o->value[kOptionTimeout], "--max-time", "CURLOPT_TIMEOUT", "300");
  if (status == kExitOk)
    status = apply_timeout(o->value[kOptionConnectTimeout], "--connect-timeout",
                           "CURLOPT_CONNECTTIMEOUT", "30");
  if (status == kExitOk) status = check_header_lines(o);
  return status;
}

int transfer(const Options *o, const Outgoing *r, Reply *reply) {
  std::memset(reply, 0, sizeof *reply);
  TextBuilder upload = {nullptr, 0, 0};
  const char *body = r->body;
  size_t body_len = r->body_len;
  if (r->upload_file != nullptr) {
    if (!read_file(r->upload_file, &upload)) {
      const int err = errno;
      text_release(&upload);
      return fail(kExitReadError, "cannot read upload file '%s': %s", r->upload_file,
                  std::strerror(err));
    }
    body = upload.text;
    body_len = upload.length;
  }
  Wire w;
  std::memset(&w, 0, sizeof w);
  const bool verbose = given(o, kOptionVerbose);
  int status = sign_wire(verbose, r, body, body_len, &w);
  if (status == kExitOk) {
    if (verbose) {
      if (w.base_string != nullptr)
        std::fprintf(stderr, "kelvorin: signature base string: %s\n", w.base_string);
      print_request_line(r->method, w.url);
    }
    if (oauth_http_request(r->method, w.url, w.lines, w.body, w.body != nullptr ? w.body_len : 0,
                           &reply->response) != 0) {
      char shown[512];
      char status_text[32] = "";
      if (reply->response.status > 0)
        std::snprintf(status_text, sizeof status_text, " (status %ld)", reply->response.status);
      status = fail_request(
          kExitRequest, "request failed: %s%s: %s %s",
          reply->response.error != nullptr ? reply->response.error : "no reply", status_text,
          r->method, shown_url(r->url, shown, sizeof shown).data());
    }
  }
  release_wire(&w);
  text_release(&upload);
  return status;
}

namespace {

// Writes the reply to -o FILE ('-': standard output) or standard output.
int write_reply(const Options *o, const char *headers, const char *body, size_t body_len) {
  const char *path = o->value[kOptionOutput];
  const bool to_stdout = path == nullptr || std::strcmp(path, "-") == 0;
  FILE *out = to_stdout ? stdout : std::fopen(path, "wb");
  if (out == nullptr)
    return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(errno));
  if (headers != nullptr) std::fputs(headers, out);
  if (body != nullptr) std::fwrite(body, 1, body_len, out);
  if (!to_stdout && std::fclose(out) != 0)
    return fail(kExitWriteError, "cannot write '%s': %s", path, std::strerror(errno));
  return kExitOk;
}

}  // namespace

int print_reply(const Options *o, const Outgoing *r, const Reply *reply) {
  const OAuthResponse &response = reply->response;
  const bool fail_on_status = given(o, kOptionFail) || given(o, kOptionFailWithBody);
  const char *headers = given(o, kOptionInclude) ? response.headers : nullptr;
  if (fail_on_status && response.status >= 400) {
    if (given(o, kOptionFailWithBody)) {
      const int status = write_reply(o, headers, response.body, response.body_len);
      if (status != kExitOk) return status;
    }
    char shown[512];
    return fail_request(kExitHttpError,
                        "request failed: the server answered with status %ld: %s %s",
                        response.status, r->method, shown_url(r->url, shown, sizeof shown).data());
  }
  return write_reply(o, headers, response.body, response.body_len);
}

void release_reply(Reply *reply) { oauth_response_free(&reply->response); }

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
