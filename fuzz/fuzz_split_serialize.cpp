// SPDX-License-Identifier: MIT
// Splitting and serializing: any text splits (under every flag combination)
// and serializes (under every flag combination and from every start) without
// fault; and an array of name=value elements behind a base URL, serialized
// and split again, gives back the same elements.
#include "fuzz_common.h"
#include "kelvorin.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

bool starts_with_signature(const std::string &e) {
  static const char name[] = "oauth_signature=";
  if (e.size() < 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    char c = e[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

void any_text(const std::string &text, short flags, const std::string &separator, int ser_flags) {
  char **params = nullptr;
  int count = oauth_split_post_paramters(text.c_str(), &params, flags);
  FUZZ_CHECK(count >= 0);
  // Every stored element came from one token: never more elements than
  // bytes, never more than one past the count of separators.
  size_t separators = 0;
  for (char c : text) separators += (c == '&' || c == '?');
  FUZZ_CHECK(static_cast<size_t>(count) <= separators + 1);
  if (count == 0) FUZZ_CHECK(params == nullptr);
  for (int i = 0; i < count; ++i) FUZZ_CHECK(params[i] != nullptr);
  for (int first = 0; first <= count; ++first) {
    char *s = oauth_serialize_url_sep(count, first, params, separator.c_str(), ser_flags);
    FUZZ_CHECK(s != nullptr);
    if (first >= count) FUZZ_CHECK(s[0] == '\0');
    free(s);
  }
  char *s = oauth_serialize_url(count, 0, params);
  FUZZ_CHECK(s != nullptr);
  free(s);
  s = oauth_serialize_url_parameters(count, params);
  FUZZ_CHECK(s != nullptr);
  free(s);
  if (count > 0)
    FUZZ_CHECK(oauth_param_exists(params, count, "") == 0 ||
               oauth_param_exists(params, count, "") == 1);
  oauth_free_array(&count, &params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  short flags = static_cast<short>(data[0] & 7);
  int ser_flags = data[1] & 7;
  std::vector<std::string> f = fuzz::fields_of(data + 2, size - 2, 3);
  any_text(f[0], flags, f[1], ser_flags);

  // Round trip. Elements are the lines of the third field, each made to
  // hold a '='; element 0 is a fixed base URL.
  const std::string base = "http://host/p";
  std::vector<std::string> elements;
  std::string line;
  for (size_t i = 0; i <= f[2].size(); ++i) {
    if (i == f[2].size() || f[2][i] == '\n') {
      if (line.find('=') == std::string::npos) line.push_back('=');
      elements.push_back(line);
      line.clear();
    } else {
      line.push_back(f[2][i]);
    }
  }
  std::vector<char *> array;
  array.push_back(const_cast<char *>(base.c_str()));
  for (std::string &e : elements) array.push_back(&e[0]);
  int count = static_cast<int>(array.size());
  char *url = oauth_serialize_url(count, 0, array.data());
  FUZZ_CHECK(url != nullptr);
  // The signature parameter is the one name that splitting drops.
  std::vector<std::string> expected;
  for (const std::string &e : elements) {
    if (!starts_with_signature(e)) expected.push_back(e);
  }
  for (short split_flags : {short{0}, short{SPLIT_PLUS_IS_SPACE}, short{SPLIT_KEEP_SOH}}) {
    char **params = nullptr;
    int n = oauth_split_post_paramters(url, &params, split_flags);
    FUZZ_CHECK(n == static_cast<int>(expected.size()) + 1);
    FUZZ_CHECK(base == params[0]);
    for (size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(expected[i] == params[i + 1]);
    oauth_free_array(&n, &params);
  }
  free(url);

  // From element 1 the same list is a body: the first element is then
  // element 0 of the split and stays encoded, the others come back.
  char *body = oauth_serialize_url_parameters(count, array.data());
  FUZZ_CHECK(body != nullptr);
  char **params = nullptr;
  int n = oauth_split_post_paramters(body, &params, SPLIT_DECODE_FIRST);
  FUZZ_CHECK(n == static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    // Element 0 gets the base-URL rules; leave it out of the comparison.
    if (i > 0) FUZZ_CHECK(expected[i] == params[i]);
  }
  oauth_free_array(&n, &params);
  free(body);
  return 0;
}
