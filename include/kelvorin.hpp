// SPDX-License-Identifier: MIT
//
// kelvorin.hpp: the C++ interface of kelvorin. Header-only, C++17, built on
// the exported C functions of <kelvorin.h> and nothing else, so it works
// against an installed library with nothing but the two headers (pkg-config
// "kelvorin" or CMake's find_package(kelvorin) and kelvorin::kelvorin).
//
//   kelvorin::credentials keys{"consumer key", "consumer secret", "token", "token secret"};
//   kelvorin::client api{keys, kelvorin::method::hmac_sha1};
//   kelvorin::response r = api.post("https://api.example.com/notes",
//                                   "application/json", R"({"text":"hi"})");
//
// Errors
// ------
// Every function reports a failure in one way: it throws kelvorin::error,
// whose what() reads "kelvorin::FUNCTION: REASON" and whose operation(),
// reason() and status() give the parts. Nothing fails silently: where the C
// layer answers null, the C++ call throws; it never hands back an empty
// string in its place. A reply with any HTTP status is a reply, not an
// error (look at response::status), except in the token flow, where only a
// 2xx reply holding a token will do. std::bad_alloc can come from the C++
// side when memory runs out (the C layer then ends the process, as
// <kelvorin.h> says). The header needs exceptions.
//
// Ownership and secrets
// ---------------------
// Every text the C layer returns is owned, copied into a std::string and
// freed at once, on every path; texts that can hold a secret (signatures,
// signed URLs and bodies, header values, token replies) are overwritten
// with zeros before they are freed. The wipe is the volatile-store loop in
// kelvorin::detail::wipe (followed by a compiler barrier), since this header
// links nothing but libkelvorin. kelvorin::credentials and kelvorin::token
// clear their secrets when they are destroyed. What a function returns to
// you is yours: with PLAINTEXT a signed URL, body or header holds the
// secrets themselves, so treat it as one.
//
// Servers: kelvorin::verify_request() judges an incoming request with the
// server's secrets and nonce store given as std::function callbacks.
//
// Threads: as the C layer, every function may run on any thread; a client
// is a value that holds no connection (connections are kept per thread by
// the library).
#ifndef KELVORIN_HPP
#define KELVORIN_HPP

#include <kelvorin.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if !defined(__cpp_exceptions) && !defined(__EXCEPTIONS)
#error "kelvorin.hpp reports failures by exceptions: compile with exceptions enabled"
#endif

namespace kelvorin {

// ======================================================================
// Errors
// ======================================================================

// The one exception type of this header: what failed (the operation, e.g.
// "sign_url" or "client::request"), why ("connection refused", "the URL
// holds a NUL byte", ...), and the HTTP status when a reply came but was
// refused (the token flow; otherwise 0). Never holds a secret.
class error : public std::runtime_error {
 public:
  error(const char *operation, const std::string &reason, long status = 0, int code = 0)
      : std::runtime_error(std::string("kelvorin::") + operation + ": " + reason),
        operation_(operation),
        reason_at_(std::strlen("kelvorin::") + std::strlen(operation) + 2),
        status_(status),
        code_(code) {}

  // The operation that failed, e.g. "client::request" (a static text).
  const char *operation() const noexcept { return operation_; }
  // Why, in plain words.
  const char *reason() const noexcept { return what() + reason_at_; }
  // The HTTP status of a refused reply; 0 when no reply is concerned.
  long status() const noexcept { return status_; }
  // For a request that failed: what oauth_send() returned, the libcurl
  // error code (7 could not connect, 28 timed out, 60 certificate not
  // trusted, ...) or -1 when it was refused before anything was sent; 0
  // for any other error.
  int code() const noexcept { return code_; }

 private:
  const char *operation_;
  std::size_t reason_at_;
  long status_;
  int code_;
};

// ======================================================================
// Internals (not for direct use; they may change)
// ======================================================================
namespace detail {

// Overwrites size bytes with zeros through volatile stores, which the
// compiler may not drop; the barrier keeps it from reasoning the buffer dead.
inline void wipe(void *data, std::size_t size) noexcept {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

// Clears a string's whole buffer (its capacity, not only its length), so
// that nothing of it is left when the buffer is freed or reused.
inline void wipe(std::string &text) noexcept {
  wipe(&text[0], text.capacity());
  text.clear();
}

// A std::string whose buffer is wiped when it goes out of scope.
struct wiped_string {
  std::string text;
  wiped_string() = default;
  explicit wiped_string(std::string value) : text(std::move(value)) {}
  wiped_string(const wiped_string &) = delete;
  wiped_string &operator=(const wiped_string &) = delete;
  ~wiped_string() { wipe(text); }
};

// Wipes a string the caller keeps, when the scope ends.
struct wipe_on_exit {
  std::string &text;
  explicit wipe_on_exit(std::string &t) noexcept : text(t) {}
  wipe_on_exit(const wipe_on_exit &) = delete;
  wipe_on_exit &operator=(const wipe_on_exit &) = delete;
  ~wipe_on_exit() { wipe(text); }
};

// Owns a text returned by the C layer: wiped and freed on every path.
struct c_text_free {
  void operator()(char *text) const noexcept {
    if (text == nullptr) return;
    wipe(text, std::strlen(text));
    std::free(text);
  }
};
using c_text = std::unique_ptr<char, c_text_free>;

// Takes over a text from the C layer and returns a copy; null throws
// error(operation, reason) instead of becoming "".
inline std::string take(char *raw, const char *operation, const char *reason) {
  c_text owned(raw);
  if (!owned) throw error(operation, reason);
  return std::string(owned.get());
}

// The argument as a C text; a NUL byte inside would cut it short without a
// word, so it is refused.
inline std::string c_arg(std::string_view value, const char *operation, const char *what) {
  if (value.find('\0') != std::string_view::npos)
    throw error(operation, std::string(what) + " holds a NUL byte");
  return std::string(value);
}

inline bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value of the first "Name: value" line called name (any case), blanks
// around the value dropped; nullopt when none.
inline std::optional<std::string> header_value(const std::vector<std::string> &lines,
                                               std::string_view name) {
  for (const std::string &line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!iequals(std::string_view(line).substr(0, colon), name)) continue;
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start == std::string::npos) return std::string();
    std::size_t end = line.find_last_not_of(" \t\r\n");
    return line.substr(start, end - start + 1);
  }
  return std::nullopt;
}

// url with name=value (value already encoded) added to its query, before
// any fragment.
inline std::string add_query(const std::string &url, const std::string &pair) {
  std::size_t hash = url.find('#');
  std::string head = url.substr(0, hash);
  std::string out = head;
  if (head.find('?') == std::string::npos) {
    out += '?';
  } else if (head.back() != '?' && head.back() != '&') {
    out += '&';
  }
  out += pair;
  if (hash != std::string::npos) out += url.substr(hash);
  return out;
}

inline std::string escape(std::string_view value, const char *operation, const char *what) {
  const std::string text = c_arg(value, operation, what);
  return take(oauth_url_escape(text.c_str()), operation, "escaping failed");
}

}  // namespace detail

// ======================================================================
// Signature methods
// ======================================================================

// The signature methods of the protocol, over the C layer's SignMethod.
enum class method : int {
  hmac_sha1 = METHOD_HMAC_SHA1,
  rsa_sha1 = METHOD_RSA_SHA1,
  plaintext = METHOD_PLAINTEXT,
  hmac_sha256 = METHOD_HMAC_SHA256,
  rsa_sha256 = METHOD_RSA_SHA256,
  hmac_sha512 = METHOD_HMAC_SHA512,
  rsa_sha512 = METHOD_RSA_SHA512,
};

// Every method, in the order of their values.
constexpr method all_methods[] = {method::hmac_sha1,   method::rsa_sha1,   method::plaintext,
                                  method::hmac_sha256, method::rsa_sha256, method::hmac_sha512,
                                  method::rsa_sha512};

// True for the values above; the signing functions throw for any other.
constexpr bool is_valid(method m) noexcept {
  return static_cast<int>(m) >= METHOD_HMAC_SHA1 && static_cast<int>(m) <= METHOD_RSA_SHA512;
}

// True for the RSA methods, whose consumer secret is a PEM private key
// (and whose verifier takes a certificate or public key).
constexpr bool is_rsa(method m) noexcept {
  return m == method::rsa_sha1 || m == method::rsa_sha256 || m == method::rsa_sha512;
}

// The method's name on the wire ("HMAC-SHA1", "RSA-SHA256", "PLAINTEXT",
// ...); throws error for a value that is no method.
inline const char *to_string(method m) {
  switch (m) {
    case method::hmac_sha1: return "HMAC-SHA1";
    case method::rsa_sha1: return "RSA-SHA1";
    case method::plaintext: return "PLAINTEXT";
    case method::hmac_sha256: return "HMAC-SHA256";
    case method::rsa_sha256: return "RSA-SHA256";
    case method::hmac_sha512: return "HMAC-SHA512";
    case method::rsa_sha512: return "RSA-SHA512";
  }
  throw error("to_string", "unknown signature method " + std::to_string(static_cast<int>(m)));
}

// The method named name, exactly as the protocol spells it ("HMAC-SHA1",
// ...); throws error for any other name.
inline method parse_method(std::string_view name) {
  for (method m : all_methods)
    if (name == to_string(m)) return m;
  throw error("parse_method", "unknown signature method \"" + std::string(name) + "\"");
}

namespace detail {
inline int c_method(method m, const char *operation) {
  if (!is_valid(m))
    throw error(operation, "unknown signature method " + std::to_string(static_cast<int>(m)));
  return static_cast<int>(m);
}
}  // namespace detail

// ======================================================================
// Credentials and tokens
// ======================================================================

// A token and its secret, as a token reply hands them out (the request
// token of the three-legged flow, or the access token). The secret is
// cleared when the token is destroyed.
//
// An aggregate ("kelvorin::token{token, secret}"). Its destructor is
// declared first because a member shares the name of the type; having one,
// it is copied where it would be moved (each copy is wiped in turn).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-copy-with-user-provided-dtor"
#endif
struct token {
  ~token() { detail::wipe(secret); }
  std::string token;
  std::string secret;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The consumer key and secret and, when there is one, the token and its
// secret. For the RSA methods the consumer secret holds the PEM private key
// (as in the C interface). Both secrets are cleared when the credentials are
// destroyed, and copies are made only by copying the credentials. A text
// holding a NUL byte is refused (error).
class credentials {
 public:
  credentials(std::string_view consumer_key, std::string_view consumer_secret)
      : consumer_key_(detail::c_arg(consumer_key, "credentials", "the consumer key")),
        consumer_secret_(detail::c_arg(consumer_secret, "credentials", "the consumer secret")) {}
  credentials(std::string_view consumer_key, std::string_view consumer_secret,
              std::string_view token, std::string_view token_secret)
      : credentials(consumer_key, consumer_secret) {
    set_token(token, token_secret);
  }
  credentials(std::string_view consumer_key, std::string_view consumer_secret,
              const kelvorin::token &t)
      : credentials(consumer_key, consumer_secret, t.token, t.secret) {}

  credentials(const credentials &) = default;
  credentials(credentials &&) noexcept = default;
  // Assignment goes through a copy that is wiped on its way out, so the old
  // secrets never linger in a freed buffer.
  credentials &operator=(credentials other) noexcept {
    swap(other);
    return *this;
  }
  ~credentials() {
    detail::wipe(consumer_secret_);
    detail::wipe(token_secret_);
  }

  void swap(credentials &other) noexcept {
    consumer_key_.swap(other.consumer_key_);
    consumer_secret_.swap(other.consumer_secret_);
    token_.swap(other.token_);
    token_secret_.swap(other.token_secret_);
    std::swap(has_token_, other.has_token_);
  }

  // The same consumer with token t (for instance the access token the flow
  // just handed out).
  credentials with_token(const kelvorin::token &t) const {
    credentials copy(*this);
    copy.set_token(t.token, t.secret);
    return copy;
  }
  // The same consumer without a token.
  credentials without_token() const { return credentials(consumer_key_, consumer_secret_); }

  const std::string &consumer_key() const noexcept { return consumer_key_; }
  const std::string &consumer_secret() const noexcept { return consumer_secret_; }
  bool has_token() const noexcept { return has_token_; }
  const std::string &token() const noexcept { return token_; }
  const std::string &token_secret() const noexcept { return token_secret_; }

  // For the C calls: null when there is no token.
  const char *c_token() const noexcept { return has_token_ ? token_.c_str() : nullptr; }
  const char *c_token_secret() const noexcept {
    return has_token_ ? token_secret_.c_str() : nullptr;
  }

 private:
  void set_token(std::string_view token, std::string_view token_secret) {
    std::string t = detail::c_arg(token, "credentials", "the token");
    detail::wiped_string s(detail::c_arg(token_secret, "credentials", "the token secret"));
    detail::wipe(token_secret_);
    token_.swap(t);
    token_secret_.swap(s.text);
    has_token_ = true;
  }

  std::string consumer_key_;
  std::string consumer_secret_;
  std::string token_;
  std::string token_secret_;
  bool has_token_ = false;
};

// ======================================================================
// Signing
// ======================================================================

namespace detail {
// An RSA signature the C layer could not make comes back as its failure
// text in place of the signature ("kelvorin/OpenSSL: can not read private
// key", ...; never a Base64 text, which holds no ':'): here it is an error
// with that reason.
inline void check_rsa_signature(const std::string &signed_text, method m, const char *operation) {
  if (!is_rsa(m)) return;
  const std::string marker = "oauth_signature=kelvorin%2FOpenSSL%3A";
  std::size_t at = signed_text.find(marker);
  if (at == std::string::npos) return;
  at += marker.size();
  std::size_t end = signed_text.find('&', at);
  const std::string encoded = signed_text.substr(at, end == std::string::npos ? end : end - at);
  c_text reason(oauth_url_unescape(encoded.c_str(), nullptr));
  std::string text = reason ? reason.get() : "";
  text.erase(0, text.find_first_not_of(' '));
  throw error(operation, "the RSA key cannot sign: " + (text.empty() ? "unusable key" : text));
}
}  // namespace detail

// Signs a URL with its query (RFC 5849, 3.4) and returns the signed URL:
// the query sorted, the protocol parameters and oauth_signature added, ready
// to send as it is. http_method is the method the request will be sent
// with. Throws error for a URL the C layer refuses, an unknown method or an
// unusable RSA key.
inline std::string sign_url(std::string_view url, const credentials &keys,
                            method m = method::hmac_sha1, std::string_view http_method = "GET") {
  const char *op = "sign_url";
  const std::string u = detail::c_arg(url, op, "the URL");
  const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
  std::string out =
      detail::take(oauth_sign_url2(u.c_str(), nullptr, detail::c_method(m, op), verb.c_str(),
                                   keys.consumer_key().c_str(), keys.consumer_secret().c_str(),
                                   keys.c_token(), keys.c_token_secret()),
                   op, "the URL cannot be signed");
  try {
    detail::check_rsa_signature(out, m, op);
  } catch (...) {
    detail::wipe(out);
    throw;
  }
  return out;
}

// A URL and the signed form body to send to it.
struct signed_form {
  std::string url;
  std::string body;  // wiped when the result is destroyed

  signed_form() = default;
  signed_form(const signed_form &) = default;
  signed_form(signed_form &&) noexcept = default;
  signed_form &operator=(const signed_form &) = default;
  signed_form &operator=(signed_form &&) noexcept = default;
  ~signed_form() { detail::wipe(body); }
};

// Signs a form POST: url (without query: a query would join the body) and
// body, form-encoded ("a=1&b=x%20y"), are signed together; the result is
// the URL to send to and the body to send, which holds the protocol
// parameters and oauth_signature (send it as
// "Content-Type: application/x-www-form-urlencoded"). Throws error as
// sign_url() does.
inline signed_form sign_form(std::string_view url, std::string_view body, const credentials &keys,
                             method m = method::hmac_sha1, std::string_view http_method = "POST") {
  const char *op = "sign_form";
  std::string whole = detail::c_arg(url, op, "the URL");
  const std::string form = detail::c_arg(body, op, "the body");
  const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
  if (!form.empty()) whole = detail::add_query(whole, form);
  char *raw_body = nullptr;
  detail::c_text base(oauth_sign_url2(
      whole.c_str(), &raw_body, detail::c_method(m, op), verb.c_str(), keys.consumer_key().c_str(),
      keys.consumer_secret().c_str(), keys.c_token(), keys.c_token_secret()));
  detail::c_text signed_body(raw_body);
  if (!base || !signed_body) throw error(op, "the request cannot be signed");
  signed_form out;
  out.url = base.get();
  out.body = signed_body.get();
  detail::check_rsa_signature(out.body, m, op);
  return out;
}

// What authorization_header() signs beside the method and the URL. The
// members are views: the texts they name must live until the call returns.
struct header_options {
  // The body as it will be sent, or none. A form body
  // ("application/x-www-form-urlencoded") is signed with its fields; any
  // other gets oauth_body_hash.
  std::optional<std::string_view> body;
  // The body's Content-Type; none counts as not a form.
  std::optional<std::string_view> content_type;
  // realm="..." first in the header (not signed), or none.
  std::optional<std::string_view> realm;
};

// Signs a request for the Authorization header and returns the header's
// value ('OAuth realm="...", oauth_consumer_key="...", ...,
// oauth_signature="..."'), through oauth_sign_header(): the URL's query is
// signed and stays in the URL (its oauth_* parameters, such as
// oauth_callback, move into the header). Throws error when the C layer
// refuses the request (a method that is no token, a realm with '"' or '\',
// an unusable RSA key, ...).
inline std::string authorization_header(std::string_view http_method, std::string_view url,
                                        const credentials &keys, method m = method::hmac_sha1,
                                        const header_options &options = {}) {
  const char *op = "authorization_header";
  const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
  const std::string u = detail::c_arg(url, op, "the URL");
  std::optional<std::string> type, realm;
  if (options.content_type) type = detail::c_arg(*options.content_type, op, "the content type");
  if (options.realm) realm = detail::c_arg(*options.realm, op, "the realm");
  const char *body = nullptr;
  std::size_t body_len = 0;
  if (options.body) {
    body = options.body->data() != nullptr ? options.body->data() : "";
    body_len = options.body->size();
  }
  return detail::take(
      oauth_sign_header(verb.c_str(), u.c_str(), type ? type->c_str() : nullptr, body, body_len,
                        detail::c_method(m, op), realm ? realm->c_str() : nullptr,
                        keys.consumer_key().c_str(), keys.consumer_secret().c_str(), keys.c_token(),
                        keys.c_token_secret()),
      op, "the request cannot be signed (bad method word, realm, body or key)");
}

// ======================================================================
// Token replies and the authorize step
// ======================================================================

// The token of a token reply ("oauth_token=...&oauth_token_secret=...&..."),
// both values decoded. Throws error when either is missing.
inline token parse_token(std::string_view reply) {
  const char *op = "parse_token";
  detail::wiped_string text(detail::c_arg(reply, op, "the reply"));
  token t;
  t.token = detail::take(oauth_param_value(text.text.c_str(), "oauth_token"), op,
                         "the reply holds no oauth_token");
  t.secret = detail::take(oauth_param_value(text.text.c_str(), "oauth_token_secret"), op,
                          "the reply holds no oauth_token_secret");
  return t;
}

// The value of the first parameter called name in a form-encoded text (a
// token reply, the query of a callback): decoded ("%XX" a byte, '+' a
// space), "" for a parameter without a value, nullopt when there is no such
// parameter (or its value decodes to a NUL byte). Throws error for an empty
// name.
inline std::optional<std::string> param_value(std::string_view text, std::string_view name) {
  const char *op = "param_value";
  const std::string t = detail::c_arg(text, op, "the text");
  const std::string n = detail::c_arg(name, op, "the name");
  if (n.empty()) throw error(op, "the name is empty");
  detail::c_text value(oauth_param_value(t.c_str(), n.c_str()));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

// The URL the user opens to approve a request token: url with
// oauth_token=TOKEN (percent-encoded) added to its query.
inline std::string authorize_url(std::string_view url, const token &request_token) {
  const char *op = "authorize_url";
  return detail::add_query(detail::c_arg(url, op, "the URL"),
                           "oauth_token=" + detail::escape(request_token.token, op, "the token"));
}

// ======================================================================
// HTTP
// ======================================================================

// A reply: the final status, the header block as received (status line
// first, lines ending in CRLF) and the body bytes (which may hold NUL).
struct response {
  long status = 0;
  std::string headers;
  std::string body;
  // client::send_all() only, for a request that got no reply: what
  // oauth_send() returns for it (a libcurl code, or -1 for a request
  // refused before sending) and why, in plain words; 0 and empty when a
  // reply came.
  int result = 0;
  std::string error;

  // The value of the first header called name (any case), blanks around it
  // dropped; nullopt when the reply has none.
  std::optional<std::string> header(std::string_view name) const {
    std::vector<std::string> lines;
    std::size_t at = headers.find('\n');  // past the status line
    while (at != std::string::npos && at + 1 < headers.size()) {
      std::size_t end = headers.find('\n', at + 1);
      lines.push_back(headers.substr(at + 1, end == std::string::npos ? end : end - at - 1));
      at = end;
    }
    return detail::header_value(lines, name);
  }
};

// One request of client::send_all(), as data: any method (empty: GET, or
// POST with a body), header lines "Name: value" sent as given, the
// body's Content-Type (a form's fields are signed, any other body is
// covered by oauth_body_hash), the body bytes or none.
struct http_request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> header_lines;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
};

// Where a client puts the protocol parameters and the signature.
enum class placement {
  header,  // the Authorization header (the default; any body)
  query,   // the URL's query (with oauth_body_hash there for a body that is no form)
  body,    // a form body ("application/x-www-form-urlencoded"; POST, PUT, ...)
};

// Bytes received and sent so far by the current attempt (totals 0 while
// unknown).
struct transfer_progress {
  long long down_total = 0;
  long long down_now = 0;
  long long up_total = 0;
  long long up_now = 0;
};

// The settings of one request, over OAuthRequestOptions: a value that a
// client keeps (client::set_options) or that one call takes. Every member
// left as it is means the CURLOPT_* environment variable, else the
// library's default (see oauth_send(3)).
struct request_options {
  // Where the signature goes.
  kelvorin::placement placement = kelvorin::placement::header;
  // oauth_body_hash on a body that is no form; false leaves it out.
  bool body_hash = true;
  // The whole request, redirects and retries included; none:
  // CURLOPT_TIMEOUT, else 300 s.
  std::optional<std::chrono::milliseconds> timeout;
  // Each connect; none: CURLOPT_CONNECTTIMEOUT, else 30 s.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects followed at most (0: none); none: as CURLOPT_FOLLOWLOCATION.
  std::optional<int> max_redirects;
  // CA certificates; none: CURLOPT_CAINFO, else the system's store.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
  // No certificate or host name check at all (never a default).
  bool insecure = false;
  // Extra attempts after 429/503 (Retry-After honoured) or a connection
  // that failed before the request was sent; each signed afresh.
  int retries = 0;
  // The most reply bytes taken; none: CURLOPT_MAXFILESIZE, else 1 GiB; 0:
  // no limit.
  std::optional<unsigned long long> max_reply_bytes;
  // Takes the reply body piece by piece (response::body stays empty);
  // false stops the transfer.
  std::function<bool(std::string_view piece)> sink;
  // Reports the transfer; false stops it.
  std::function<bool(const transfer_progress &)> progress;
  // The User-Agent; none: "kelvorin-agent/1.0.1".
  std::optional<std::string> user_agent;
};

namespace detail {

// Frees an OAuthResponse on every path.
struct response_guard {
  OAuthResponse reply{};
  response_guard() = default;
  response_guard(const response_guard &) = delete;
  response_guard &operator=(const response_guard &) = delete;
  ~response_guard() { oauth_response_free(&reply); }
};

// The header lines as C texts, checked for NUL bytes, plus room for one
// more line and the closing null.
inline std::vector<const char *> c_lines(const std::vector<std::string> &lines,
                                         const char *operation) {
  std::vector<const char *> out;
  out.reserve(lines.size() + 2);
  for (const std::string &line : lines) {
    if (line.find('\0') != std::string::npos)
      throw error(operation, "a header line holds a NUL byte");
    out.push_back(line.c_str());
  }
  return out;
}

// The bytes of an optional body as the C calls take them: null and 0
// without one; with one, never a null pointer (an empty view may have none).
inline void c_body(std::optional<std::string_view> body, const char **data, std::size_t *size) {
  if (body) {
    *data = body->data() != nullptr ? body->data() : "";
    *size = body->size();
  }
}

// One request through oauth_http_request(); lines ends with null.
inline response perform(const char *operation, const std::string &http_method,
                        const std::string &url, const std::vector<const char *> &lines,
                        std::optional<std::string_view> body) {
  const char *data = nullptr;
  std::size_t size = 0;
  c_body(body, &data, &size);
  response_guard guard;
  if (oauth_http_request(http_method.c_str(), url.c_str(), lines.data(), data, size,
                         &guard.reply) != 0)
    throw error(operation, guard.reply.error != nullptr ? guard.reply.error : "the request failed",
                guard.reply.status);
  if (guard.reply.headers == nullptr || guard.reply.body == nullptr)
    throw error(operation, "the reply came without its header block or body");
  response out;
  out.status = guard.reply.status;
  out.headers = guard.reply.headers;
  out.body.assign(guard.reply.body, guard.reply.body_len);
  return out;
}

// What oauth_send() calls back into, and the first exception a callback
// threw (it must not cross the C layer: the transfer stops, and it is
// rethrown once oauth_send() returned).
struct send_callbacks {
  const std::function<bool(std::string_view)> *sink = nullptr;
  const std::function<bool(const transfer_progress &)> *progress = nullptr;
  std::exception_ptr failure;
};

inline std::size_t sink_call(void *user, const char *data, std::size_t len) noexcept {
  send_callbacks *calls = static_cast<send_callbacks *>(user);
  try {
    return (*calls->sink)(std::string_view(data, len)) ? len : 0;
  } catch (...) {
    if (!calls->failure) calls->failure = std::current_exception();
    return 0;
  }
}

inline int progress_call(void *user, long long down_total, long long down_now,
                         long long up_total, long long up_now) noexcept {
  send_callbacks *calls = static_cast<send_callbacks *>(user);
  try {
    return (*calls->progress)(transfer_progress{down_total, down_now, up_total, up_now}) ? 0 : 1;
  } catch (...) {
    if (!calls->failure) calls->failure = std::current_exception();
    return 1;
  }
}

// The caller's texts that oauth_send() reads, kept alive for the call.
struct send_texts {
  std::optional<std::string> ca_file, ca_path, user_agent, body_file;
};

inline OAuthRequestOptions c_options(const request_options &o, send_texts *texts,
                                     send_callbacks *calls, const char *operation) {
  OAuthRequestOptions c{};
  c.size = sizeof c;
  c.placement = o.placement == placement::query  ? OAUTH_IN_QUERY
                : o.placement == placement::body ? OAUTH_IN_BODY
                                                 : OAUTH_IN_HEADER;
  c.omit_body_hash = o.body_hash ? 0 : 1;
  auto millis = [operation](std::chrono::milliseconds ms) {
    if (ms.count() <= 0) throw error(operation, "a timeout must be positive");
    return ms.count() > 0x7fffffffLL ? 0x7fffffffL : static_cast<long>(ms.count());
  };
  if (o.timeout) c.timeout_ms = millis(*o.timeout);
  if (o.connect_timeout) c.connect_timeout_ms = millis(*o.connect_timeout);
  if (o.max_redirects) c.follow_redirects = *o.max_redirects > 0 ? *o.max_redirects : -1;
  if (o.ca_file) c.ca_file = (texts->ca_file = c_arg(*o.ca_file, operation, "the CA file"))->c_str();
  if (o.ca_path) c.ca_path = (texts->ca_path = c_arg(*o.ca_path, operation, "the CA path"))->c_str();
  c.insecure = o.insecure ? 1 : 0;
  c.retries = o.retries > 0 ? o.retries : 0;
  if (o.max_reply_bytes)
    c.max_reply_bytes = *o.max_reply_bytes == 0                     ? -1
                        : *o.max_reply_bytes > 0x7fffffffffffffffULL ? -1
                                                                    : static_cast<long long>(*o.max_reply_bytes);
  if (o.sink) {
    calls->sink = &o.sink;
    c.sink = sink_call;
    c.sink_user = calls;
  }
  if (o.progress) {
    calls->progress = &o.progress;
    c.progress = progress_call;
    c.progress_user = calls;
  }
  if (o.user_agent)
    c.user_agent = (texts->user_agent = c_arg(*o.user_agent, operation, "the user agent"))->c_str();
  if (texts->body_file) c.body_file = texts->body_file->c_str();
  return c;
}

// One call of oauth_send(): keys null sends unsigned. Throws error when no
// reply came (with the result as error::code()), and what a callback threw.
inline response send(const char *operation, const OAuthCredentials *keys, const std::string &verb,
                     const std::string &url, const std::vector<std::string> &header_lines,
                     const char *content_type, std::optional<std::string_view> body,
                     const request_options &options,
                     std::optional<std::string> body_file = std::nullopt) {
  std::vector<const char *> lines = c_lines(header_lines, operation);
  lines.push_back(nullptr);
  send_texts texts;
  texts.body_file = std::move(body_file);
  send_callbacks calls;
  OAuthRequestOptions c = c_options(options, &texts, &calls, operation);
  const char *data = nullptr;
  std::size_t size = 0;
  c_body(body, &data, &size);
  response_guard guard;
  int result = oauth_send(keys, verb.c_str(), url.c_str(), lines.data(), content_type, data, size,
                          &c, &guard.reply);
  if (calls.failure) std::rethrow_exception(calls.failure);
  if (result != 0)
    throw error(operation, guard.reply.error != nullptr ? guard.reply.error : "the request failed",
                guard.reply.status, result);
  response out;
  out.status = guard.reply.status;
  if (guard.reply.headers != nullptr) out.headers = guard.reply.headers;
  if (guard.reply.body != nullptr) out.body.assign(guard.reply.body, guard.reply.body_len);
  return out;
}

inline bool is_form(std::string_view content_type) noexcept {
  const std::string_view form = "application/x-www-form-urlencoded";
  std::size_t end = content_type.find(';');
  std::string_view type = content_type.substr(0, end);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return iequals(type, form);
}

}  // namespace detail

// Sends one request as it is (nothing signed: for instance a URL that
// sign_url() signed): any method, header lines "Name: value" sent as given,
// the body bytes or none. Returns the reply, whatever its status; throws
// error when no reply came ("connection refused", "timed out", ...) or the
// request was refused before sending (a line break in a header line, ...).
inline response request(std::string_view http_method, std::string_view url,
                        const std::vector<std::string> &header_lines = {},
                        std::optional<std::string_view> body = std::nullopt) {
  const char *op = "request";
  const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
  const std::string u = detail::c_arg(url, op, "the URL");
  std::vector<const char *> lines = detail::c_lines(header_lines, op);
  lines.push_back(nullptr);
  return detail::perform(op, verb, u, lines, body);
}

// request() with options: timeouts, CA, redirects, retries, a sink, ...
// (the placement and body hash have no meaning without a signature).
inline response request(std::string_view http_method, std::string_view url,
                        const std::vector<std::string> &header_lines,
                        std::optional<std::string_view> body, const request_options &options) {
  const char *op = "request";
  const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
  const std::string u = detail::c_arg(url, op, "the URL");
  return detail::send(op, nullptr, verb, u, header_lines, nullptr, body, options);
}

// Signs and sends requests with one set of credentials: a small value type
// that holds the credentials (wiped with it), the method, the realm and the
// request options (the placement among them). Every request, and every
// redirect and retry of it, is signed afresh (a new nonce and timestamp).
class client {
 public:
  explicit client(credentials keys, method m = method::hmac_sha1)
      : keys_(std::move(keys)), method_(m) {
    detail::c_method(m, "client");
  }

  // The realm named first in the Authorization header (not signed);
  // nullopt for none (the default).
  client &set_realm(std::optional<std::string> realm) {
    if (realm) detail::c_arg(*realm, "client::set_realm", "the realm");
    realm_ = std::move(realm);
    return *this;
  }
  // Where the signature goes; placement::header by default.
  client &set_placement(placement where) {
    options_.placement = where;
    return *this;
  }
  // The options of every request from now on (the placement included).
  client &set_options(request_options options) {
    options_ = std::move(options);
    return *this;
  }
  const request_options &options() const noexcept { return options_; }
  // Signs from now on with this token (e.g. the access token of the flow).
  client &use_token(const token &t) {
    keys_ = keys_.with_token(t);
    return *this;
  }

  const credentials &keys() const noexcept { return keys_; }
  method signature_method() const noexcept { return method_; }

  // Signs and sends one request: any method, header lines "Name: value"
  // sent as given (a "Content-Type" line among them decides whether the
  // body is a form, whose fields are signed, or covered by
  // oauth_body_hash), the body bytes or none. Returns the reply, whatever
  // its status; throws error when it cannot be signed or no reply came.
  response request(std::string_view http_method, std::string_view url,
                   const std::vector<std::string> &header_lines = {},
                   std::optional<std::string_view> body = std::nullopt) const {
    return send("client::request", http_method, url, header_lines, body);
  }

  // Signs and sends every request at once through oauth_send_many(), on
  // this thread, with the client's options: at most max_parallel in flight
  // (0 or less: 16), as HTTP/2 streams on one connection where the server
  // offers them, each signed right before it goes out (a new nonce and
  // timestamp, also for each redirect and retry). Returns one response per
  // request, in the order of the requests: a request that got no reply has
  // its result and error set; one failing never stops the others. Throws
  // error only before anything is sent: for a request that cannot be
  // handed to the C layer (a NUL byte in its method, URL, content type or
  // a header line), or options with a sink or a progress callback.
  std::vector<response> send_all(const std::vector<http_request> &requests,
                                 int max_parallel = 16) const {
    const char *op = "client::send_all";
    std::vector<std::vector<const char *>> lines(requests.size());
    std::vector<OAuthRequest> c_requests(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const http_request &r = requests[i];
      detail::c_arg(r.method, op, "the HTTP method");
      detail::c_arg(r.url, op, "the URL");
      if (r.content_type) detail::c_arg(*r.content_type, op, "the content type");
      lines[i] = detail::c_lines(r.header_lines, op);
      lines[i].push_back(nullptr);
      OAuthRequest &c = c_requests[i];
      c.http_method = r.method.empty() ? nullptr : r.method.c_str();
      c.url = r.url.c_str();
      c.header_lines = lines[i].data();
      c.content_type = r.content_type ? r.content_type->c_str() : nullptr;
      c.body = r.body ? (r.body->data() != nullptr ? r.body->data() : "") : nullptr;
      c.body_len = r.body ? r.body->size() : 0;
    }
    OAuthCredentials keys{};
    keys.method = detail::c_method(method_, op);
    keys.consumer_key = keys_.consumer_key().c_str();
    keys.consumer_secret = keys_.consumer_secret().c_str();
    keys.token = keys_.c_token();
    keys.token_secret = keys_.c_token_secret();
    keys.realm = realm_ ? realm_->c_str() : nullptr;
    // A sink or a progress callback serves one request, not many.
    if (options_.sink || options_.progress)
      throw error(op, "the client's options stream to a sink or report progress: not for many "
                      "requests at once");
    detail::send_texts texts;
    detail::send_callbacks calls;
    OAuthRequestOptions options = detail::c_options(options_, &texts, &calls, op);
    std::vector<OAuthResponse> replies(requests.size());
    std::vector<int> results(requests.size());
    struct release_all {
      std::vector<OAuthResponse> &replies;
      ~release_all() {
        for (OAuthResponse &r : replies) oauth_response_free(&r);
      }
    } guard{replies};
    oauth_send_many(&keys, c_requests.data(), c_requests.size(), &options, max_parallel,
                    replies.data(), results.data());
    std::vector<response> out(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const OAuthResponse &reply = replies[i];
      out[i].status = reply.status;
      out[i].result = results[i];
      if (results[i] != 0) {
        out[i].error = reply.error != nullptr ? reply.error : "the request failed";
        continue;
      }
      if (reply.headers != nullptr) out[i].headers = reply.headers;
      if (reply.body != nullptr) out[i].body.assign(reply.body, reply.body_len);
    }
    return out;
  }

  // GET url, signed.
  response get(std::string_view url, const std::vector<std::string> &header_lines = {}) const {
    return send("client::get", "GET", url, header_lines, std::nullopt);
  }

  // GET url into the file at path, streamed (memory does not grow with its
  // size). The file is written under "path.part" and renamed to path only
  // for a 2xx reply, so a file already there is replaced by the resource,
  // never by an error page; for any other status path is left alone and
  // the response holds the start of the reply's body (at most 64 KiB).
  // Returns the reply (its body empty for a 2xx); throws error when no
  // reply came or the file cannot be written (nothing is left behind).
  response download(std::string_view url, const std::string &path) const {
    const char *op = "client::download";
    const std::string u = detail::c_arg(url, op, "the URL");
    const std::string file = detail::c_arg(path, op, "the path");
    const std::string part = file + ".part";
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::fopen(part.c_str(), "wb"),
                                                        &std::fclose);
    if (!out) throw error(op, "the file cannot be written");
    bool write_failed = false;
    request_options options = options_;
    options.sink = [&](std::string_view piece) {
      write_failed = std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size();
      return !write_failed;
    };
    response reply;
    try {
      reply = sign_and_send(op, keys_, "GET", u, {}, nullptr, std::nullopt, options);
    } catch (...) {
      out.reset();
      std::remove(part.c_str());
      if (write_failed) throw error(op, "the file cannot be written");
      throw;
    }
    bool closed = std::fclose(out.release()) == 0;
    if (!closed) {
      std::remove(part.c_str());
      throw error(op, "the file cannot be written");
    }
    if (reply.status >= 200 && reply.status <= 299) {
      if (std::rename(part.c_str(), file.c_str()) != 0) {
        std::remove(part.c_str());
        throw error(op, "the file cannot be written");
      }
      return reply;
    }
    if (std::FILE *in = std::fopen(part.c_str(), "rb")) {
      char chunk[4096];
      std::size_t got = 0;
      while (reply.body.size() < 65536 && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        reply.body.append(chunk, got);
      std::fclose(in);
      if (reply.body.size() > 65536) reply.body.resize(65536);
    }
    std::remove(part.c_str());
    return reply;
  }

  // Sends the file at path as the body (streamed, with its oauth_body_hash
  // read from the file first), with http_method ("PUT", "POST", ...) and
  // content_type as its Content-Type. Returns the reply, whatever its
  // status; throws error when no reply came or the file cannot be read.
  response upload(std::string_view http_method, std::string_view url, const std::string &path,
                  std::string_view content_type = "application/octet-stream") const {
    const char *op = "client::upload";
    const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
    const std::string u = detail::c_arg(url, op, "the URL");
    const std::string type = detail::c_arg(content_type, op, "the content type");
    request_options options = options_;
    if (options.placement == placement::body) options.placement = placement::header;
    return sign_and_send(op, keys_, verb, u, {}, type.c_str(), std::nullopt, options,
                         detail::c_arg(path, op, "the path"));
  }

  // POST body with its Content-Type (a line added before header_lines).
  response post(std::string_view url, std::string_view content_type, std::string_view body,
                const std::vector<std::string> &header_lines = {}) const {
    std::vector<std::string> lines;
    lines.reserve(header_lines.size() + 1);
    lines.push_back("Content-Type: " + detail::c_arg(content_type, "client::post", "the type"));
    lines.insert(lines.end(), header_lines.begin(), header_lines.end());
    return send("client::post", "POST", url, lines, body);
  }

  // The first leg: a request token from url (POST), for callback (a URL
  // or "oob"), signed without a token. Throws error unless a 2xx reply
  // holding oauth_token and oauth_token_secret came.
  token request_token(std::string_view url, std::string_view callback = "oob") const {
    const char *op = "client::request_token";
    return token_leg(op, keys_.without_token(), url,
                     "oauth_callback=" + detail::escape(callback, op, "the callback"));
  }

  // The last leg: the access token from url (POST) for the approved
  // request token and the verifier the user got. Throws as request_token().
  token access_token(std::string_view url, const token &request_token,
                     std::string_view verifier) const {
    const char *op = "client::access_token";
    return token_leg(op, keys_.with_token(request_token), url,
                     "oauth_verifier=" + detail::escape(verifier, op, "the verifier"));
  }

 private:
  // Signs through oauth_send() with keys, this client's method and realm.
  response sign_and_send(const char *op, const credentials &keys, const std::string &verb,
                         const std::string &url, const std::vector<std::string> &header_lines,
                         const char *content_type, std::optional<std::string_view> body,
                         const request_options &options,
                         std::optional<std::string> body_file = std::nullopt) const {
    OAuthCredentials c{};
    c.method = static_cast<int>(method_);
    c.consumer_key = keys.consumer_key().c_str();
    c.consumer_secret = keys.consumer_secret().c_str();
    c.token = keys.c_token();
    c.token_secret = keys.c_token_secret();
    c.realm = realm_ ? realm_->c_str() : nullptr;
    return detail::send(op, &c, verb, url, header_lines, content_type, body, options,
                        std::move(body_file));
  }

  response send(const char *op, std::string_view http_method, std::string_view url,
                const std::vector<std::string> &header_lines,
                std::optional<std::string_view> body) const {
    const std::string verb = detail::c_arg(http_method, op, "the HTTP method");
    const std::string u = detail::c_arg(url, op, "the URL");
    return sign_and_send(op, keys_, verb, u, header_lines, nullptr, body, options_);
  }

  token token_leg(const char *op, const credentials &keys, std::string_view url,
                  const std::string &parameter) const {
    const std::string u = detail::c_arg(url, op, "the URL");
    // The protocol parameter rides in the URL's query and moves into the
    // header: the URL is sent without it.
    request_options options = options_;
    options.placement = placement::header;
    options.sink = nullptr;
    response reply = sign_and_send(op, keys, "POST", detail::add_query(u, parameter), {}, nullptr,
                                   std::string_view(), options);
    detail::wipe_on_exit body(reply.body);  // it holds the token secret
    if (reply.status < 200 || reply.status > 299)
      throw error(op, "the server refused: HTTP " + std::to_string(reply.status), reply.status);
    try {
      return parse_token(reply.body);
    } catch (const error &e) {
      throw error(op, e.reason(), reply.status);
    }
  }

  credentials keys_;
  method method_;
  std::optional<std::string> realm_;
  request_options options_;
};

// ======================================================================
// Verifying requests (the server side)
// ======================================================================

// The verdict on an incoming request, over OAuthVerdict, in the order the
// checks run (the nonce comes last: a forged request never burns one).
enum class verdict : int {
  verified = OAUTH_VERIFIED,
  malformed = OAUTH_MALFORMED,
  missing_parameter = OAUTH_MISSING_PARAMETER,
  unsupported_method = OAUTH_UNSUPPORTED_METHOD,
  unknown_consumer = OAUTH_UNKNOWN_CONSUMER,
  unknown_token = OAUTH_UNKNOWN_TOKEN,
  stale_timestamp = OAUTH_STALE_TIMESTAMP,
  replayed_nonce = OAUTH_REPLAYED_NONCE,
  bad_signature = OAUTH_BAD_SIGNATURE,
  // the nonce store could not answer: answer 503, never "verified"
  unavailable = OAUTH_UNAVAILABLE,
};

// The verdict in plain words ("verified", "bad signature", ...); a static
// text, never null.
inline const char *to_string(verdict v) noexcept { return oauth_verdict_text(static_cast<int>(v)); }

// What the server knows: its secrets and nonce store as callbacks, its
// clock and its policy. A callback may throw: verify_request() then throws
// the same exception once the C call returned.
struct verifier {
  // The shared secret of consumer_key (HMAC, PLAINTEXT), or its certificate
  // or public key PEM (RSA methods); nullopt: unknown consumer. Required.
  // The text handed back is copied for the C layer and wiped here.
  std::function<std::optional<std::string>(std::string_view consumer_key, method m)>
      consumer_secret;
  // The secret of token; nullopt: unknown token. Required; called only for
  // a request with oauth_token.
  std::function<std::optional<std::string>(std::string_view consumer_key, std::string_view token)>
      token_secret;
  // 1 (or true): the nonce is new for this consumer, token and timestamp
  // (record it); 0 (or false): seen before; negative: the store cannot
  // answer (verdict::unavailable). Called only once the signature
  // verified; token is nullopt for a request without one. Empty: nonces
  // are not checked. A nonce_store (below) is such a callback.
  std::function<int(std::string_view consumer_key, std::optional<std::string_view> token,
                    std::string_view nonce, long long timestamp)>
      nonce_is_new;
  long long now = 0;             // seconds since the epoch; 0: the current time
  long long max_skew = 0;        // seconds either way; 0: 600
  std::vector<method> accepted;  // the methods accepted; empty: all but PLAINTEXT
};

namespace detail {

struct verify_call {
  const verifier *v;
  std::exception_ptr failure;
};

// A malloc'ed copy of the callback's secret for the C layer, which wipes
// and frees it; the callback's own string is wiped here.
inline char *hand_over(std::optional<std::string> &secret) {
  if (!secret) return nullptr;
  wipe_on_exit guard(*secret);
  if (secret->find('\0') != std::string::npos)
    throw error("verify_request", "a secret from the verifier holds a NUL byte");
  char *copy = static_cast<char *>(std::malloc(secret->size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, secret->c_str(), secret->size() + 1);
  return copy;
}

inline char *consumer_secret_of(void *context, const char *consumer_key, int m) noexcept {
  verify_call *call = static_cast<verify_call *>(context);
  if (call->failure) return nullptr;
  try {
    std::optional<std::string> secret = call->v->consumer_secret(
        consumer_key != nullptr ? consumer_key : "", static_cast<method>(m));
    return hand_over(secret);
  } catch (...) {
    call->failure = std::current_exception();
    return nullptr;
  }
}

inline char *token_secret_of(void *context, const char *consumer_key, const char *token) noexcept {
  verify_call *call = static_cast<verify_call *>(context);
  if (call->failure) return nullptr;
  try {
    std::optional<std::string> secret = call->v->token_secret(
        consumer_key != nullptr ? consumer_key : "", token != nullptr ? token : "");
    return hand_over(secret);
  } catch (...) {
    call->failure = std::current_exception();
    return nullptr;
  }
}

inline int nonce_is_new_of(void *context, const char *consumer_key, const char *token,
                           const char *nonce, long long timestamp) noexcept {
  verify_call *call = static_cast<verify_call *>(context);
  if (call->failure) return 0;
  try {
    std::optional<std::string_view> t;
    if (token != nullptr) t = token;
    const int fresh = call->v->nonce_is_new(consumer_key != nullptr ? consumer_key : "", t,
                                            nonce != nullptr ? nonce : "", timestamp);
    return fresh < 0 ? -1 : fresh > 0 ? 1 : 0;
  } catch (...) {
    call->failure = std::current_exception();
    return 0;
  }
}

}  // namespace detail

// Verifies one incoming request through oauth_verify_request():
// http_method as received; url absolute, as the client addressed it
// (scheme, host, port, path and query); authorization the Authorization
// header's value, if any; content_type the Content-Type header, if any;
// body the bytes received. Returns the verdict. A text from the request
// holding a NUL byte (where the C layer would read it cut) is
// verdict::malformed. Throws error for a verifier without consumer_secret
// or token_secret, and rethrows what a callback threw.
inline verdict verify_request(const verifier &v, std::string_view http_method, std::string_view url,
                              std::optional<std::string_view> authorization = std::nullopt,
                              std::optional<std::string_view> content_type = std::nullopt,
                              std::string_view body = {}) {
  if (!v.consumer_secret || !v.token_secret)
    throw error("verify_request", "the verifier needs consumer_secret and token_secret");
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(http_method) || has_nul(url) || (authorization && has_nul(*authorization)) ||
      (content_type && has_nul(*content_type)))
    return verdict::malformed;
  // The URL and the header can hold a PLAINTEXT signature, that is the
  // secrets: the copies made for the C call are wiped after it.
  const std::string verb(http_method);
  detail::wiped_string u{std::string(url)}, auth, type;
  if (authorization) auth.text = std::string(*authorization);
  if (content_type) type.text = std::string(*content_type);

  detail::verify_call call{&v, nullptr};
  OAuthVerifier c{};
  c.context = &call;
  c.consumer_secret = &detail::consumer_secret_of;
  c.token_secret = &detail::token_secret_of;
  c.nonce_is_new = v.nonce_is_new ? &detail::nonce_is_new_of : nullptr;
  c.now = v.now;
  c.max_skew = v.max_skew;
  for (method m : v.accepted) c.accepted |= 1u << detail::c_method(m, "verify_request");
  const int result = oauth_verify_request(&c, verb.c_str(), u.text.c_str(),
                                          authorization ? auth.text.c_str() : nullptr,
                                          content_type ? type.text.c_str() : nullptr,
                                          body.data() != nullptr ? body.data() : "", body.size());
  if (call.failure) std::rethrow_exception(call.failure);
  return static_cast<verdict>(result);
}

// A nonce store the application owns, over OAuthNonceStore: the
// in-process one (the constructor below), or one that servers share
// (kelvorin::redis_nonce_store in <kelvorin-redis.hpp>). Copies share one
// store, freed with the last of them; any number of threads may check it at
// once. It is a verifier's nonce_is_new as it stands:
//
//   kelvorin::nonce_store store(2 * 600);
//   v.nonce_is_new = store;
class nonce_store {
 public:
  // Remembers each nonce for window_seconds (use 2 x max_skew), at most
  // max_entries of them (0: 1,000,000). Throws error for a window below 1
  // second or above 2^40, or when the random source fails.
  explicit nonce_store(long long window_seconds, std::size_t max_entries = 0)
      : nonce_store(oauth_nonce_store_new(window_seconds, max_entries), "nonce_store",
                    "the window must be 1 second to 2^40 seconds") {}

  // 1: new (now recorded); 0: seen; -1: the store cannot answer (full of
  // live entries, or a shared store unreachable). token nullopt: a request
  // without oauth_token. A text holding a NUL byte gives -1.
  int check(std::string_view consumer_key, std::optional<std::string_view> token,
            std::string_view nonce, long long timestamp) const {
    auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(consumer_key) || has_nul(nonce) || (token && has_nul(*token))) return -1;
    const std::string k(consumer_key), n(nonce), t(token ? *token : std::string_view());
    return oauth_nonce_store_check(store_.get(), k.c_str(), token ? t.c_str() : nullptr,
                                   n.c_str(), timestamp);
  }

  // The verifier's nonce_is_new.
  int operator()(std::string_view consumer_key, std::optional<std::string_view> token,
                 std::string_view nonce, long long timestamp) const {
    return check(consumer_key, token, nonce, timestamp);
  }

  // The C object, for an OAuthVerifier (context and oauth_nonce_store_check);
  // owned by this store and its copies.
  OAuthNonceStore *get() const noexcept { return store_.get(); }

 protected:
  // Takes over store, a new OAuthNonceStore; null throws error(operation,
  // reason).
  nonce_store(OAuthNonceStore *store, const char *operation, const char *reason)
      : store_(store, &oauth_nonce_store_free) {
    if (!store_) throw error(operation, reason);
  }

 private:
  std::shared_ptr<OAuthNonceStore> store_;
};

}  // namespace kelvorin

#endif  // KELVORIN_HPP
