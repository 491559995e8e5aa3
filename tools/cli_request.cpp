// SPDX-License-Identifier: MIT
//
// request [METHOD] URL, get URL and post URL: what is sent, decided from
// the command line, then signed and sent by transfer().
//
// Main path of run_request(): the method and the URL, the body (-d,
// --data-file, -T), its content type, the header lines and the placement;
// then transfer() and print_reply().
#include <strings.h>

#include <cstring>

#include "cli.h"

namespace cli {
namespace {

constexpr const char *kFormType = "application/x-www-form-urlencoded";

// Matches only a whole header name, in any case: "accept: x" names Accept, but "Accept-Encoding:
// x" does not, since the character after the six compared is '-' and not ':'.
bool names_header(const char *line, const char *name) {
  const size_t n = std::strlen(name);
  if (strncasecmp(line, name, n) != 0) return false;
  return line[n] == ':';
}

// The method and the URL of the command line.
int request_target(const Options *o, const Body *body, char *method, size_t size,
                   const char **url) {
  // -X wins over every default below, for get and post too; only request with two operands refuses
  // it.
  const char *word = o->value[kOptionHttpMethod];
  *url = o->argument;
  if (o->command == kCommandRequest) {
    if (o->operand_count == 2) {
      if (word != nullptr)
        return fail(kExitUsage, "request: give the method once, as METHOD or as -X");
      word = o->operands[0];
      *url = o->operands[1];
    } else if (word == nullptr && !is_absolute_url(*url) && method_word(*url, method, size)) {
      // A lone operand that is no absolute URL but passes as a method, as in "request DELETE", is
      // taken for a method whose URL was forgotten.
      return fail(kExitUsage, "request: missing URL");
    }
  }
  // body must be loaded by now: -T makes the default PUT, any other body POST, and no body GET.
  if (word == nullptr) {
    if (o->command == kCommandPost) word = "POST";
    else if (body->upload_file != nullptr) word = "PUT";
    else word = body->given ? "POST" : "GET";
  }
  if (!method_word(word, method, size))
    return fail(kExitUsage, "invalid HTTP method '%.40s'", word);
  char shown[512];
  if (!is_absolute_url(*url))
    return fail(kExitUsage, "not an absolute URL: '%s'",
                shown_url(*url, shown, sizeof shown).data());
  return kExitOk;
}

// An explicit option beats the command's default; if several are given, header comes before query
// and query before body.
Placement chosen_placement(const Options *o) {
  if (given(o, kOptionInHeader)) return kInHeader;
  if (given(o, kOptionInQuery)) return kInQuery;
  if (given(o, kOptionInBody)) return kInBody;
  if (o->command == kCommandGet) return kInQuery;
  if (o->command == kCommandPost) return kInBody;
  return kInHeader;
}

}  // namespace

int run_request(const Options *o, const Credentials *c) {
  const char *word = command_word(o->command);
  int status = check_realm(o->value[kOptionRealm]);
  // Checks the sending options early; transfer() parses them again and ignores the result, so it
  // relies on this call.
  if (status == kExitOk) status = prepare_sending(o);
  if (status != kExitOk) return status;
  const Placement placement = chosen_placement(o);
  if (given(o, kOptionRealm) && placement != kInHeader)
    return fail(kExitUsage, "%s: --realm goes with the Authorization header only", word);

  // The user's header lines; a Content-Type among them is the body's type.
  const char *lines[kMaxHeaderLines + 2];
  // The two spare slots are for the Accept line added for JSON and the closing null.
  int line_count = 0;
  const char *typed = nullptr;
  bool accept = false;
  for (int i = 0; i < o->header_line_count; ++i) {
    const char *line = o->header_lines[i];
    if (names_header(line, "Authorization"))
      return fail(kExitUsage, "%s: the Authorization header is the signature's", word);
    if (names_header(line, "Content-Type")) {
      if (typed != nullptr || given(o, kOptionContentType))
        return fail(kExitUsage,
                    "%s: give --content-type or a Content-Type header line, not both", word);
      // The type is kept out of lines because it travels separately in Outgoing and would
      // otherwise be sent twice. typed points into the user's line, past the colon and blanks.
      typed = line + std::strlen("Content-Type:");
      while (*typed == ' ' || *typed == '\t') ++typed;
      continue;
    }
    accept = accept || names_header(line, "Accept");
    lines[line_count++] = line;
  }

  Body body;
  status = load_body(o, o->command == kCommandPost, &body);
  char method[32];
  const char *url = nullptr;
  if (status == kExitOk) status = request_target(o, &body, method, sizeof method, &url);
  // Last early return: from here on failures only set status, so that the releases at the end
  // always run.
  if (status != kExitOk) {
    release_body(&body);
    return status;
  }

  const char *content_type = o->value[kOptionContentType] != nullptr ? o->value[kOptionContentType]
                                                                     : typed;
  TextBuilder base_url = {nullptr, 0, 0};
  if (o->command == kCommandPost) {
    // Without a body the query is the form; with one, the query stays in
    // the URL as curl sends it, and both are signed.
    if (!body.given) {
      const char *query = std::strchr(url, '?');
      const char *fragment = std::strchr(url, '#');
      // A '?' after '#' belongs to the fragment. For "/p?a=1&b=2#x" the body becomes "a=1&b=2" and
      // the URL "/p", without the fragment.
      if (query != nullptr && (fragment == nullptr || query < fragment)) {
        const char *end = fragment != nullptr ? fragment : query + std::strlen(query);
        text_append(&body.store, query + 1, static_cast<size_t>(end - query - 1));
        text_append(&base_url, url, static_cast<size_t>(query - url));
        url = base_url.text;
      } else {
        // Even an empty form needs data that is not null, or the --in-body check below would
        // refuse a plain post.
        text_append(&body.store, "", 0);
      }
      body.given = true;
      body.data = body.store.text;
      body.length = body.store.length;
    }
    if (looks_structured(body.data, body.length))
      status = fail(kExitUsage,
                    "post: the body is not a form (name=value&...): send it with 'kelvorin "
                    "request POST URL --content-type TYPE'");
    content_type = kFormType;
  } else if (body.json) {
    // A type the user gave stays; JSON only fills the gap, and likewise for Accept.
    if (content_type == nullptr) content_type = "application/json";
    if (!accept) lines[line_count++] = "Accept: application/json";
  } else if (body.data != nullptr && content_type == nullptr) {
    if (looks_structured(body.data, body.length))
      status = fail(kExitUsage,
                    "request: the body is not a form (name=value&...): give its type, for "
                    "instance --content-type application/json");
    // Only a body held in memory defaults to a form; an upload without a type stays untyped.
    content_type = kFormType;
  }
  lines[line_count] = nullptr;
  if (status == kExitOk && placement == kInBody && !(body.data != nullptr && is_form(content_type)))
    status = fail(kExitUsage, "%s: --in-body needs a form body", word);

  if (status == kExitOk) {
    // Outgoing borrows all its pointers, so base_url and body are released only after the reply is
    // printed. The final false is in_memory, which lets the reply stream.
    Outgoing r = {method,
                  url,
                  lines,
                  content_type,
                  body.data,
                  body.length,
                  body.upload_file,
                  c,
                  placement,
                  o->value[kOptionRealm],
                  given(o, kOptionNoBodyHash),
                  false};
    Reply reply;
    status = transfer(o, &r, &reply);
    if (status == kExitOk) status = print_reply(o, &r, &reply);
    // Needed after a failed transfer too: it removes the temporary file left beside the -o target.
    // transfer() clears reply first, so this is valid on every path.
    release_reply(&reply);
  }
  text_release(&base_url);
  release_body(&body);
  return status;
}

}  // namespace cli
