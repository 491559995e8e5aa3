// SPDX-License-Identifier: MIT
// Command templates: the script is null exactly when a marker is missing or
// the template is refused; an accepted one holds each marker's reference
// once, and a template without quotes or backslashes is copied byte for byte
// around its markers and refused whenever it holds a construct that nests
// code the reading does not follow (backticks, $[ ${ $((, here-documents) or
// a marker inside $(...).
#include "fuzz_common.h"
#include "shell_transport.h"

namespace {

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool post = (data[0] & 1) != 0;
  const std::string tmpl = fuzz::text_of(data + 1, size - 1);
  char *script = ShellTemplateScript(tmpl.c_str(), post);
  const size_t url_at = tmpl.find("%u");
  const size_t body_at = post ? tmpl.find("%p") : std::string::npos;
  if (url_at == std::string::npos || (post && body_at == std::string::npos)) {
    FUZZ_CHECK(script == nullptr);
    return 0;
  }
  if (script == nullptr) return 0;
  std::string out(script);
  free(script);

  std::string preamble =
      "kelvorin_url=$(cat <&3; echo .); kelvorin_url=${kelvorin_url%.}; exec 3<&-\n";
  if (post)
    preamble += "kelvorin_body=$(cat <&4; echo .); kelvorin_body=${kelvorin_body%.}; exec 4<&-\n";
  FUZZ_CHECK(out.compare(0, preamble.size(), preamble) == 0);
  const std::string rest = out.substr(preamble.size());
  if (tmpl.find("kelvorin") == std::string::npos) {
    FUZZ_CHECK(count_of(rest, "${kelvorin_url}") == 1);
    FUZZ_CHECK(count_of(rest, "${kelvorin_body}") == (post ? 1u : 0u));
  }

  if (tmpl.find_first_of("'\"\\") != std::string::npos) return 0;
  // Unquoted throughout: nothing here may nest code.
  for (const char *nested : {"`", "$((", "$[", "${", "<<"})
    FUZZ_CHECK(tmpl.find(nested) == std::string::npos);
  // $(...) is followed to its ')': no marker stands inside one.
  for (size_t open = tmpl.find("$("); open != std::string::npos; open = tmpl.find("$(", open + 1)) {
    size_t close = tmpl.find(')', open);
    FUZZ_CHECK(close != std::string::npos);
    FUZZ_CHECK(!(url_at > open && url_at < close) && !(body_at > open && body_at < close));
  }
  std::string expected;
  for (size_t i = 0; i < tmpl.size();) {
    if (i == url_at || i == body_at) {
      expected += i == url_at ? "\"${kelvorin_url}\"" : "\"${kelvorin_body}\"";
      i += 2;
    } else if (tmpl[i] == '$' && (i + 1 == url_at || i + 1 == body_at)) {
      expected += "\\$";
      ++i;
    } else {
      expected += tmpl[i++];
    }
  }
  FUZZ_CHECK(rest == expected);
  return 0;
}
