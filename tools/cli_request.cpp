// SPDX-License-Identifier: MIT
//
// Sending for the kelvorin command: `request METHOD URL`, and the one path
// by which get, post and the token commands send too.
//
// Map: the request's texts (method, body, content type, header lines);
// signing for each placement (header, query, form body); the base string
// that -v shows; sending and reporting (timeouts, -i, --fail, messages).
// Main path of `request`: read the body, choose the content type and the
// placement, sign (oauth_sign_header for the header), send with
// oauth_http_request, print the reply.
#include <kelvorin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

bool is_form(const char *content_type) {
  return content_type != nullptr && equals_ignoring_case(media_type(content_type), kFormType);
}

// The value of the caller's own "Name: value" line for name, or null.
const char *header_line_value(const Options *o, std::string_view name) {
  for (int i = 0; i < o->header_line_count; ++i) {
    std::string_view line(o->header_lines[i]);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equals_ignoring_case(line.substr(0, colon), name))
      continue;
    const char *value = o->header_lines[i] + colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    return value;
  }
  return nullptr;
}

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

bool looks_structured(const char *body, size_t len) {
  size_t i = 0;
  while (i < len && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  return i < len && (body[i] == '{' || body[i] == '[' || body[i] == '<');
}

namespace {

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

int sign_failure(const Credentials *c) {
  if (!is_rsa_method(c->method))
    return fail(kExitUsage,
                "cannot sign the request: a name or value decodes to a NUL byte (%%00), or a "
                "form body holds one");
  // Every RSA method reads its key the same way: RSA-SHA1's failure text
  // names the reason.
  char *probe = oauth_sign_rsa_sha1("", c->consumer_secret);
  const bool unreadable = probe != nullptr && std::strstr(probe, "can not read private key");
  const bool short_key = probe != nullptr && std::strstr(probe, "shorter than 1024 bits");
  wipe_and_free(probe);
  if (unreadable)
    return fail(kExitUsage, "cannot read the RSA private key: not an unencrypted PEM private key");
  if (short_key) return fail(kExitUsage, "the RSA private key is shorter than 1024 bits");
  return fail(kExitUsage,
              "cannot sign the request: a name or value decodes to a NUL byte (%%00), a form "
              "body holds one, or %s signing failed (it takes an RSA private key)",
              method_name(c->method));
}

char *header_fields(const char *header) {
  TextBuilder out = {nullptr, 0, 0};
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
  if (out.text == nullptr) text_append_cstr(&out, "");
  return out.text;
}

namespace {

// ---------------------------------------------------------------------------
// Sending and reporting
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

}  // namespace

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

int prepare_sending(const Options *o) {
  int status = apply_timeout(o->value[kOptionTimeout], "--timeout", "CURLOPT_TIMEOUT", "300");
  if (status == kExitOk)
    status = apply_timeout(o->value[kOptionConnectTimeout], "--connect-timeout",
                           "CURLOPT_CONNECTTIMEOUT", "30");
  if (status == kExitOk) status = check_header_lines(o);
  return status;
}

int perform(const Options *o, const Outgoing *r, OAuthResponse *response) {
  char shown[512];
  if (given(o, kOptionVerbose)) {
    if (r->base_string != nullptr)
      std::fprintf(stderr, "kelvorin: signature base string: %s\n", r->base_string);
    print_request_line(r->method, r->url);
  }
  if (oauth_http_request(r->method, r->url, r->header_lines, r->body, r->body_len, response) == 0)
    return kExitOk;
  char status_text[32] = "";
  if (response->status > 0)
    std::snprintf(status_text, sizeof status_text, " (status %ld)", response->status);
  return fail(kExitRequest, "request failed: %s%s: %s %s",
              response->error != nullptr ? response->error : "no reply", status_text, r->method,
              shown_url(r->url, shown, sizeof shown).data());
}

int print_reply(const Options *o, const Outgoing *r, const OAuthResponse *response) {
  if (given(o, kOptionFail) && response->status >= 400) {
    char shown[512];
    return fail(kExitRequest, "request failed: the server answered with status %ld: %s %s",
                response->status, r->method, shown_url(r->url, shown, sizeof shown).data());
  }
  if (given(o, kOptionInclude) && response->headers != nullptr)
    std::fputs(response->headers, stdout);
  std::fwrite(response->body, 1, response->body_len, stdout);
  return kExitOk;
}

int run_request(const Options *o, const Credentials *c) {
  char method[32];
  if (!method_word(o->operands[0], method, sizeof method))
    return fail(kExitUsage, "invalid HTTP method '%.40s'", o->operands[0]);
  const char *url = o->operands[1];
  char shown[512];
  if (!is_absolute_url(url))
    return fail(kExitUsage, "not an absolute URL: '%s'",
                shown_url(url, shown, sizeof shown).data());
  int status = check_realm(o->value[kOptionRealm]);
  if (status == kExitOk) status = prepare_sending(o);
  if (status != kExitOk) return status;
  if (given(o, kOptionInQuery) && given(o, kOptionInBody))
    return fail(kExitUsage, "request: give --in-query or --in-body, not both");
  if (given(o, kOptionRealm) && (given(o, kOptionInQuery) || given(o, kOptionInBody)))
    return fail(kExitUsage, "request: --realm goes with the Authorization header only");
  if (given(o, kOptionContentType) && header_line_value(o, "Content-Type") != nullptr)
    return fail(kExitUsage, "request: give --content-type or a Content-Type header line, not both");
  if (header_line_value(o, "Authorization") != nullptr)
    return fail(kExitUsage, "request: the Authorization header is the signature's");

  // The body, exactly as given.
  TextBuilder data = {nullptr, 0, 0};
  const char *body = o->value[kOptionData];
  size_t body_len = body != nullptr ? std::strlen(body) : 0;
  if (o->value[kOptionDataFile] != nullptr) {
    if (!read_file(o->value[kOptionDataFile], &data)) {
      const int err = errno;
      text_release(&data);
      return fail(kExitUsage, "cannot read data file '%s': %s", o->value[kOptionDataFile],
                  std::strerror(err));
    }
    body = data.text;
    body_len = data.length;
  }
  const char *content_type = o->value[kOptionContentType];
  if (content_type == nullptr) content_type = header_line_value(o, "Content-Type");
  if (body != nullptr && content_type == nullptr) {
    if (looks_structured(body, body_len)) {
      text_release(&data);
      return fail(kExitUsage,
                  "request: the body is not a form (name=value&...): give its type, for "
                  "instance --content-type application/json");
    }
    content_type = kFormType;
  }
  const bool form = body != nullptr && is_form(content_type);
  if (given(o, kOptionInBody) && !form) {
    text_release(&data);
    return fail(kExitUsage, "request: --in-body needs a form body");
  }

  // Header lines: the caller's, the content type, the signature.
  const char *lines[kMaxHeaderLines + 3];
  int line_count = 0;
  for (int i = 0; i < o->header_line_count; ++i) lines[line_count++] = o->header_lines[i];
  TextBuilder type_line = {nullptr, 0, 0};
  if (body != nullptr && header_line_value(o, "Content-Type") == nullptr) {
    text_append_cstr(&type_line, "Content-Type: ");
    text_append_cstr(&type_line, content_type);
    lines[line_count++] = type_line.text;
  }
  TextBuilder auth_line = {nullptr, 0, 0};
  TextBuilder signed_body = {nullptr, 0, 0};
  char *send_url = without_oauth_fields(url);
  char *base = nullptr;

  // The library signs the query, the form fields or the body hash, and
  // the header's parameters are the OAuth parameters for every placement:
  // in the header, or (their values already encoded) in the query or body.
  char *header = oauth_sign_header(method, url, content_type, body, body_len, c->method,
                                   o->value[kOptionRealm], c->consumer_key, c->consumer_secret,
                                   c->token, c->token_secret);
  if (header == nullptr) {
    status = sign_failure(c);
  } else {
    if (given(o, kOptionVerbose))
      base = base_string_of_header(method, url, form ? body : nullptr, body_len, header);
    if (!given(o, kOptionInQuery) && !given(o, kOptionInBody)) {
      text_append_cstr(&auth_line, "Authorization: ");
      text_append_cstr(&auth_line, header);
      lines[line_count++] = auth_line.text;
    } else {
      char *oauth = header_fields(header);
      if (given(o, kOptionInBody)) {
        text_append(&signed_body, body, body_len);
        if (body_len > 0) text_append_cstr(&signed_body, "&");
        text_append_cstr(&signed_body, oauth);
        body = signed_body.text;
        body_len = signed_body.length;
      } else {
        TextBuilder u = {nullptr, 0, 0};
        text_append_cstr(&u, send_url);
        const char *fragment = std::strchr(u.text, '#');
        if (fragment != nullptr) u.length = static_cast<size_t>(fragment - u.text);
        u.text[u.length] = '\0';
        text_append_cstr(&u, std::strchr(u.text, '?') != nullptr ? "&" : "?");
        text_append_cstr(&u, oauth);
        wipe_and_free(send_url);
        send_url = u.text;
      }
      wipe_and_free(oauth);
    }
    wipe_and_free(header);
  }
  lines[line_count] = nullptr;

  if (status == kExitOk) {
    Outgoing r = {method, send_url, lines, body, body != nullptr ? body_len : 0, base};
    OAuthResponse response;
    std::memset(&response, 0, sizeof response);
    status = perform(o, &r, &response);
    if (status == kExitOk) status = print_reply(o, &r, &response);
    oauth_response_free(&response);
  }
  std::free(base);
  wipe_and_free(send_url);
  text_release(&type_line);
  text_release(&auth_line);
  text_release(&signed_body);
  text_release(&data);
  return status;
}

}  // namespace cli
