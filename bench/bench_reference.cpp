// SPDX-License-Identifier: MIT
// An OAuth 1.0 reference over std::string, independent of the library: the
// baselines hash its base strings, and the checks compare the library's
// signatures with HMACs of them.
#include "bench_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kelvorin.h"

// Builds OAuth base strings and keys with plain string operations, and extracts signatures from
// what the library returns. ref_protocol supplies the protocol parameters as raw name=value texts,
// which ref_base_string merges with the decoded query, sorts and encodes. A caller then signs that
// string with the key from ref_hmac_key and compares the result with lib_signature_fixed, which
// sends the same nonce and timestamp through the library.
std::vector<std::string> ref_protocol(const char *nonce, const char *timestamp, const char *token,
                                      const char *consumer_key, const char *sig_method) {
  return {std::string("oauth_nonce=") + nonce,
          std::string("oauth_timestamp=") + timestamp,
          std::string("oauth_token=") + token,
          std::string("oauth_consumer_key=") + consumer_key,
          std::string("oauth_signature_method=") + sig_method,
          "oauth_version=1.0"};
}

// Expects the protocol values unescaped, since they are encoded here together with the query
// parameters.
std::string ref_base_string(const std::string &method, const std::string &url,
                            const std::vector<std::string> &protocol) {
  size_t q = url.find('?');
  std::string base = url.substr(0, q);
  std::vector<std::string> params;
  if (q != std::string::npos) {
    std::string query = url.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      // A second '?' separates parameters just as '&' does.
      size_t end = query.find_first_of("&?", start);
      if (end == std::string::npos) end = query.size();
      std::string token = query.substr(start, end - start);
      if (!token.empty()) {
        // Must come before unescaping: a literal '+' becomes a space, while %2B still decodes to a
        // plus sign.
        std::replace(token.begin(), token.end(), '+', ' ');
        params.push_back(reference::unescape(token));
      }
      // When the last token ends at query.size(), start moves one past it and the loop stops.
      start = end + 1;
    }
  }
  params.insert(params.end(), protocol.begin(), protocol.end());

  // RFC 5849, 3.4.1.3.2: sort by encoded name, then encoded value.
  std::vector<reference::SortKey> enc;
  for (const std::string &p : params) enc.push_back(reference::sort_key(p));
  std::sort(enc.begin(), enc.end(), [](const reference::SortKey &a, const reference::SortKey &b) {
    return reference::sorts_before(a, b);
  });
  std::string normalized;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (i) normalized += '&';
    normalized += enc[i].name;
    normalized += '=';
    normalized += enc[i].value;
  }
  // The normalized parameters are escaped a second time here, so a space that became %20 appears
  // as %2520 in the base string.
  return reference::escape(method) + "&" + reference::escape(base) + "&" +
         reference::escape(normalized);
}

// A null secret counts as empty, but the '&' stays: with no token secret the key is the consumer
// secret followed by '&'.
std::string ref_hmac_key(const char *consumer_secret, const char *token_secret) {
  return reference::escape(consumer_secret ? consumer_secret : "") + "&" +
         reference::escape(token_secret ? token_secret : "");
}

// Returns the value still escaped. The '=' in the needle keeps a search for oauth_signature from
// stopping at oauth_signature_method.
std::string ref_param_value(const char *serialized, const std::string &name) {
  std::string s = serialized ? serialized : "";
  std::string needle = name + "=";
  size_t pos = 0;
  while ((pos = s.find(needle, pos)) != std::string::npos) {
    // A match counts only at the start of a parameter, so a longer name that merely ends in the
    // wanted one is passed over.
    if (pos == 0 || s[pos - 1] == '&' || s[pos - 1] == '?') {
      size_t start = pos + needle.size();
      size_t end = s.find('&', start);
      return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += needle.size();
  }
  return "<missing>";
}

// Adding a nonce and a timestamp to the array before signing fixes the result, so it can be
// compared with a precomputed one. For the RSA methods the consumer secret carries the PEM private
// key.
std::string lib_signature_fixed(const std::string &url, int method, const char *nonce,
                                const char *timestamp, const char *consumer_key,
                                const char *consumer_secret, const char *token,
                                const char *token_secret) {
  char **params = nullptr;
  int count = oauth_split_url_parameters(url.c_str(), &params);
  std::string n = std::string("oauth_nonce=") + nonce;
  std::string t = std::string("oauth_timestamp=") + timestamp;
  oauth_add_param_to_array(&count, &params, n.c_str());
  oauth_add_param_to_array(&count, &params, t.c_str());
  char *signed_url = oauth_sign_array2(&count, &params, nullptr, method, nullptr, consumer_key,
                                       consumer_secret, token, token_secret);
  std::string sig = ref_param_value(signed_url, "oauth_signature");
  std::free(signed_url);
  oauth_free_array(&count, &params);
  return sig;
}
