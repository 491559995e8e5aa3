// SPDX-License-Identifier: MIT
// Percent-encoding: escaping gives only the unreserved set and "%XX" with
// upper-case digits, unescaping the escaped text gives it back, and
// unescaping any text never grows it.
#include "fuzz_common.h"
#include "kelvorin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz::text_of(data, size);

  char *escaped = oauth_url_escape(text.c_str());
  FUZZ_CHECK(escaped != nullptr);
  size_t escaped_len = strlen(escaped);
  for (size_t i = 0; i < escaped_len; ++i) {
    unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped_len);
      for (int k = 1; k <= 2; ++k) {
        unsigned char d = static_cast<unsigned char>(escaped[i + k]);
        FUZZ_CHECK((d >= '0' && d <= '9') || (d >= 'A' && d <= 'F'));
      }
      i += 2;
    } else {
      FUZZ_CHECK(reference::is_unreserved(c));
    }
  }
  FUZZ_CHECK(escaped == reference::escape(text));

  size_t decoded_len = 12345;
  char *decoded = oauth_url_unescape(escaped, &decoded_len);
  FUZZ_CHECK(decoded != nullptr);
  FUZZ_CHECK(decoded_len == text.size());
  FUZZ_CHECK(memcmp(decoded, text.data(), text.size()) == 0);
  FUZZ_CHECK(decoded[decoded_len] == '\0');
  free(decoded);
  free(escaped);

  // Unescaping arbitrary text: never longer than the input, NUL after it.
  decoded = oauth_url_unescape(text.c_str(), &decoded_len);
  FUZZ_CHECK(decoded != nullptr);
  FUZZ_CHECK(decoded_len <= text.size());
  FUZZ_CHECK(decoded[decoded_len] == '\0');
  if (text.find('%') == std::string::npos) {
    FUZZ_CHECK(decoded_len == text.size() && memcmp(decoded, text.data(), text.size()) == 0);
  }
  free(decoded);

  // Joining: the escaped halves with one '&' between them.
  size_t half = text.size() / 2;
  std::string a = text.substr(0, half), b = text.substr(half);
  char *joined = oauth_catenc(2, a.c_str(), b.c_str());
  FUZZ_CHECK(joined == reference::escape(a) + "&" + reference::escape(b));
  free(joined);
  return 0;
}
