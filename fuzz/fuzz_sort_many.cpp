// SPDX-License-Identifier: MIT
// Sorting many parameters: the signing pipeline sorts a large array its own
// way (radix steps on packed keys from a few thousand parameters on); the
// order must be exactly that of qsort() with oauth_cmpstringp, which
// fuzz_cmpstringp holds against an independent reference. The fuzzed lines
// are combined into thousands of elements with long shared prefixes,
// duplicates and bare names.
#include <algorithm>

#include "fuzz_common.h"
#include "kelvorin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  // 17 to 8192 elements: the small, the middle and the radix paths.
  size_t n = 17 + (static_cast<size_t>(data[0]) << 5 | data[1] % 32) * 32 % 8176;
  std::vector<std::string> lines(1);
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == '\n' || data[i] == 0) {
      if (lines.size() >= 64) break;
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(data[i]));
    }
  }
  const size_t l = lines.size();
  std::vector<std::string> elements;
  elements.reserve(n);
  for (size_t j = 0; j < n; ++j) elements.push_back(lines[j % l] + lines[(j * 7 + j / l) % l]);

  int count = 0;
  char **params = nullptr;
  oauth_add_param_to_array(&count, &params, "http://host/p");
  for (const std::string &e : elements) oauth_add_param_to_array(&count, &params, e.c_str());
  // The array as the pipeline will sort it: with the protocol parameters.
  oauth_add_protocol(&count, &params, METHOD_PLAINTEXT, "key", "token");
  std::vector<char *> expected(params + 1, params + count);
  qsort(expected.data(), expected.size(), sizeof(char *), oauth_cmpstringp);
  std::vector<std::string> expected_texts(expected.begin(), expected.end());

  // Nonce, timestamp and version are present, so the pipeline adds the
  // consumer key, method, token and signature again; compare the sorted
  // part without the elements it appended.
  int before = count;
  oauth_sign_array2_process(&count, &params, nullptr, METHOD_PLAINTEXT, nullptr, "key", "secret",
                            "token", nullptr);
  FUZZ_CHECK(count == before + 4);
  FUZZ_CHECK(strncmp(params[count - 1], "oauth_signature=", 16) == 0);
  for (int i = 2; i < count - 1; ++i) {
    const char *a = params[i - 1], *b = params[i];
    FUZZ_CHECK(oauth_cmpstringp(&a, &b) <= 0);
  }
  // The same multiset of texts: everything expected, plus the three
  // elements appended a second time.
  std::vector<std::string> got(params + 1, params + count - 1);
  std::vector<std::string> appended = {"oauth_consumer_key=key", "oauth_signature_method=PLAINTEXT",
                                       "oauth_token=token"};
  std::vector<std::string> want = expected_texts;
  want.insert(want.end(), appended.begin(), appended.end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  FUZZ_CHECK(got == want);
  oauth_free_array(&count, &params);
  return 0;
}
