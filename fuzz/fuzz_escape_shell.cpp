// SPDX-License-Identifier: MIT
// Shell escaping: every single quote is followed by backslash, quote, quote;
// nothing else changes; undoing that gives the text back.
#include "fuzz_common.h"
#include "kelvorin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz::text_of(data, size);
  char *escaped = oauth_escape_shell(text.c_str());
  FUZZ_CHECK(escaped != nullptr);
  std::string out(escaped);
  free(escaped);
  size_t quotes = 0;
  for (char c : text) quotes += (c == '\'');
  FUZZ_CHECK(out.size() == text.size() + 3 * quotes);
  std::string undone;
  for (size_t i = 0; i < out.size(); ++i) {
    undone.push_back(out[i]);
    if (out[i] == '\'') {
      FUZZ_CHECK(out.compare(i + 1, 3, "\\''") == 0);
      i += 3;
    }
  }
  FUZZ_CHECK(undone == text);
  return 0;
}
