/* SPDX-License-Identifier: MIT */
/* The signing pipeline: the one place that splits a request text, turns
 * parameters into their normalised form (RFC 5849, 3.4.1.3.2), sorts them,
 * builds the base string URI and the signature base string, signs, and
 * writes the signed request. Every signing and verifying function of the
 * library runs on it: the URL and array functions, oauth_sign_header(), the
 * verifier, the splitters and the serializer. Internal to the library.
 *
 * A parameter is a name and a value kept apart, each a span of the
 * caller's text in the coding it was written in; nothing is decoded into a
 * copy of its own: a span is read once, decoded and percent-encoded in the
 * same pass, into the parameter's normalised text. */
#ifndef KELVORIN_PIPELINE_H
#define KELVORIN_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string_view>

#include "xmalloc.h"

/* How the bytes of a span are written. */
enum Coding : unsigned char {
  kCodingPlain = 0,   /* the bytes themselves (array elements, protocol values) */
  kCodingPercent = 1, /* percent-encoded, '+' a plus (Authorization header, RFC 5849, 3.5.1) */
  kCodingForm = 2     /* percent-encoded, '+' a space (query, form body; 3.4.1.3.1) */
};

/* Where a parameter came from, for the placement of the result. */
enum Origin : unsigned char {
  kOriginQuery = 0,
  kOriginBody = 1,
  kOriginHeader = 2,
  kOriginProtocol = 3,
  kOriginArray = 4
};

struct Param {
  std::string_view name;
  std::string_view value;
  Coding coding;
  Origin origin;
  bool has_value;         /* false: a bare name ("flag"), rendered "flag=" */
  int index;              /* the array element it stands for (array functions), else -1 */
  const char *text;       /* normalised: encoded name, '=', encoded value */
  uint32_t name_length;   /* bytes of the encoded name in text */
  uint32_t length;        /* bytes of text */
  uint64_t key;           /* the first 8 bytes of text as sort_params() orders them */
};

/* The parameters of one request: inline room for a typical request, a
 * heap block beyond it. Start with param_list_start(), end with
 * param_list_release(). */
struct ParamList {
  Param *items;
  size_t count;
  size_t capacity;
  Param local[32];
};

void param_list_start(ParamList *list);
Param *param_list_add(ParamList *list);
void param_list_release(ParamList *list);

/* A small block on the stack for a typical request, the heap beyond it. */
template <typename T, size_t N>
struct LocalBlock {
  T local[N];
  T *items;
  explicit LocalBlock(size_t n)
      : items(n <= N ? local : static_cast<T *>(xmalloc(n * sizeof(T)))) {}
  ~LocalBlock() {
    if (items != local) std::free(items);
  }
  LocalBlock(const LocalBlock &) = delete;
  LocalBlock &operator=(const LocalBlock &) = delete;
};

/* ----------------------------------------------------------------------
 * Splitting (RFC 3986, 3; RFC 5849, 3.4.1.3.1)
 * ---------------------------------------------------------------------- */

/* A request text cut into its base URL and the run of parameter tokens.
 * A text that begins with a scheme and "://" (RFC 3986, 3.1: a letter, then
 * letters, digits, '+', '-', '.'), after any '&' and '?' at its start, is a
 * URL: its base is all before its first '?', '&' included (3.3: '&' is
 * data of the path), and its tokens are the query's, split on '&' only (a
 * later '?' is data, 3.4). Any other text is split from its start on '&'
 * and its first '?', and its first token (an oauth_signature token
 * skipped) is the base. With drop_fragment, the first '#' and all after it
 * are left out (3.5). */
struct RequestParts {
  std::string_view base;
  const char *next; /* where the tokens after the base start */
  const char *end;
  const char *query_mark; /* a '?' that separates tokens, or null */
  bool drop_signature;    /* next_token() skips oauth_signature tokens (signing) */
  bool is_url;            /* the text begins with "scheme://" */
};

/* False when the text holds no base at all (only delimiters). */
bool split_request(std::string_view text, bool drop_fragment, RequestParts *parts);

/* The next parameter token, or false at the end: empty tokens are skipped,
 * and with drop_signature any oauth_signature token (a received signature:
 * "oauth_signature=" in any case at its start, as written). */
bool next_token(RequestParts *parts, std::string_view *token);

/* Cuts a token at its first '=' as written (an encoded "%3D" is part of
 * the name). */
void cut_token(std::string_view token, Param *param);

/* Element 0 of a split: token, decoded when decode, with '+' a space when
 * plus_is_space (not in a URL), byte 0x01 an '&' unless keep_soh; then a
 * '/' when the URL has no path and the default port of its own scheme
 * dropped (80 for http, 443 for https). Writes to out, which has room for
 * token.size() + 2 bytes, with a NUL, and returns the length. *holds_nul
 * is set when a decoded byte was NUL. */
size_t make_base_element(char *out, std::string_view token, bool decode, bool plus_is_space,
                         bool keep_soh, bool *holds_nul);

/* Decodes a span into out (room for span.size() + 1 bytes) with the split
 * flags' rules, writes a NUL and returns the length; *holds_nul as above. */
size_t decode_split_span(char *out, std::string_view span, bool plus_is_space, bool keep_soh,
                         bool *holds_nul);

/* ----------------------------------------------------------------------
 * Normalising, sorting, the base string
 * ---------------------------------------------------------------------- */

/* An upper bound of the normalised text of param, a NUL after it counted. */
size_t normalised_bound(const Param &param);

/* Writes the normalised text of param (RFC 5849, 3.4.1.3.2: name and value
 * decoded as their coding says and percent-encoded, '=' between) to out
 * and sets param->text and its lengths. Returns the end of what it wrote,
 * or null when a byte decodes to NUL (such a parameter cannot be signed:
 * it would be sent cut), or, when strict, for a '%' without two hex
 * digits. */
char *normalise_param(char *out, Param *param, bool strict);

/* Normalises every parameter of list into one block that the caller frees
 * (*block); false as normalise_param() fails. */
bool normalise_all(ParamList *list, bool strict, char **block);

/* The room normalise_into() needs for list, and the same into out; each
 * text is followed by a NUL there, so that a value of unreserved bytes
 * (its own decoded form) can be read as a text where it stands. */
size_t normalised_total_bound(const ParamList &list);
bool normalise_into(ParamList *list, bool strict, char *out);

/* Sorts the count normalised parameters at items by encoded name, a bare
 * name first, then by encoded value (RFC 5849, 3.4.1.3.2; the order of
 * oauth_cmpstringp()). Fills order with count pointers into items. */
void sort_params(const Param *items, size_t count, const Param **order);

/* Whether a parameter's decoded name is name. */
bool param_name_is(const Param &param, std::string_view name);

/* Writes the decoded value of param (it normalised without a failure) to
 * out, room for value.size() + 1 bytes, with a NUL; returns the length. */
size_t decode_param_value(const Param &param, char *out);

/* The base string URI of RFC 5849, 3.4.1.2 for a base URL, written to out
 * (room for 3 * base.size() + 4 bytes) percent-encoded when escaped, as it
 * stands in the base string, else plain; returns the end. Scheme and host
 * in lower case, no userinfo, no empty or default port, "/" for an empty
 * path, a space as "%20"; query and fragment left out. A text without
 * "://" is written as it is but for its query and fragment. */
char *write_base_string_uri(char *out, std::string_view base, bool escaped);

/* The signature base string (RFC 5849, 3.4.1.1): the method upper-cased
 * (null: "GET"), the base string URI, the parameters of order joined by
 * '&', each part percent-encoded, joined by '&'. Every parameter of order
 * is signed. Returns a new text that the caller wipes and frees
 * (wipe_and_free) and its length through length. */
char *signature_base_string(const char *http_method, std::string_view base, const Param *const *order,
                            size_t count, size_t *length);

/* ----------------------------------------------------------------------
 * Signing
 * ---------------------------------------------------------------------- */

/* The credentials and the method of a signature. */
struct Signer {
  int method; /* a SignMethod value, checked by the caller */
  const char *consumer_key;
  const char *consumer_secret;
  const char *token; /* null: no oauth_token */
  const char *token_secret;
};

/* The signing key of RFC 5849, 3.4.2 and 3.4.4 (the encoded consumer
 * secret, '&', the encoded token secret; null ones empty), or for the RSA
 * methods the consumer secret (the PEM key) and the token secret as they
 * are. A new text that the caller wipes and frees; its length through
 * length. */
char *signing_key(const Signer &signer, size_t *length);

/* The signature (RFC 5849, 3.4) of a base string as a new text that the
 * caller wipes and frees; an RSA key that cannot sign gives its failure
 * text ("kelvorin/OpenSSL: ..."), with *failed set. */
char *make_signature(const Signer &signer, const char *base_string, size_t length, bool *failed);

/* What the protocol parameters hold for one request: a nonce and a
 * timestamp made here unless the request brings its own. */
struct ProtocolValues {
  char nonce[32];
  char timestamp[24];
  const char *method_name;
};

/* Appends the protocol parameters (RFC 5849, 3.1) to list as
 * oauth_add_protocol() appends them to an array: oauth_nonce,
 * oauth_timestamp and oauth_version unless list holds them, oauth_token
 * when a token is given, oauth_consumer_key, oauth_signature_method. Their
 * values live in *values, which must outlive list. */
void add_protocol_params(ParamList *list, const Signer &signer, ProtocolValues *values);

/* ----------------------------------------------------------------------
 * The signed request in one call, for the library's own senders
 * ---------------------------------------------------------------------- */

/* Where the protocol parameters and the signature go. */
enum Placement { kPlaceAuthorization = 0, kPlaceQuery = 1, kPlaceBody = 2 };

struct SignedRequest {
  char *header; /* kPlaceAuthorization: the Authorization header value ("OAuth ...") */
  char *url;    /* the URL to send: base URL and the query in normalised form, oauth_* in it
                   for kPlaceQuery; with kPlaceAuthorization and kPlaceBody the query's
                   oauth_* parameters stay out of it */
  char *body;   /* kPlaceBody: the form body with the protocol parameters; kPlaceQuery and
                   kPlaceAuthorization with a form body: the form body as normalised;
                   else null */
};

/* Signs http_method (null: "GET", or "POST" with a form body) url with the
 * query's parameters ('+' a space), the fields of form_body when not null
 * (form_length bytes, '+' a space), and extra, a parameter such as the
 * oauth_body_hash element text ("name=value", plain) or null. oauth_*
 * parameters of the query and the form body are signed and travel where
 * placement puts the protocol parameters; the ones the call sets itself
 * (oauth_consumer_key, oauth_token with a token, oauth_signature_method,
 * oauth_signature, and oauth_body_hash when extra is given) are dropped.
 * realm (null: none) goes into the header unsigned. Each text of *out is
 * new and the caller's (wipe it: PLAINTEXT signatures are the secrets).
 * Returns false, with *out all null, for a url without "scheme://", a
 * method that is no SignMethod, a parameter that decodes to NUL, a form
 * body that holds a NUL byte, or a key that cannot sign. */
enum { kWantHeader = 1, kWantUrl = 2, kWantBody = 4 }; /* the texts of *out to write */
bool sign_request(const char *http_method, const char *url, const char *form_body,
                  size_t form_length, const char *extra, Placement placement, const char *realm,
                  const Signer &signer, unsigned outputs, SignedRequest *out);

/* Wipes and frees the texts of *request and sets them null. */
void signed_request_release(SignedRequest *request);

/* ----------------------------------------------------------------------
 * The exported signing functions' cores
 * ---------------------------------------------------------------------- */

/* oauth_sign_url2() for a valid method and a non-null url: null when the
 * url has no base or a parameter decodes to NUL. */
char *sign_url_text(const char *url, char **post_out, const char *http_method,
                    const Signer &signer);

/* oauth_sign_array2() (write_result) and oauth_sign_array2_process() on an
 * array the caller checked. */
char *sign_array(int *param_count, char ***params, char **post_out, bool write_result,
                 const char *http_method, const Signer &signer);

/* oauth_add_protocol(): the protocol parameters of add_protocol_params()
 * appended to an array as "name=value" elements (element 0 searched too). */
void add_protocol_elements(int *param_count, char ***params, const Signer &signer);

/* Renders a base element as the serializer does: a URL (holding ":/") as
 * it is but for spaces ("%20"), followed by '?'; anything else as a
 * parameter. *is_url tells which. out has room for 3 * element.size() + 2
 * bytes; returns the end. */
char *render_base(char *out, std::string_view element, bool *is_url);

#endif
