// An OAuth 1.0 reference over std::string, independent of the library: the
// baselines hash its base strings, and the checks compare the library's
// signatures with HMACs of them.
#include "bench_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "kelvorin.h"

std::string ref_escape(const std::string &text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ref_unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ref_base64(const unsigned char *data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<std::string> ref_protocol(const char *nonce, const char *timestamp, const char *token,
                                      const char *consumer_key, const char *sig_method) {
  return {std::string("oauth_nonce=") + nonce,
          std::string("oauth_timestamp=") + timestamp,
          std::string("oauth_token=") + token,
          std::string("oauth_consumer_key=") + consumer_key,
          std::string("oauth_signature_method=") + sig_method,
          "oauth_version=1.0"};
}

std::string ref_base_string(const std::string &method, const std::string &url,
                            const std::vector<std::string> &protocol) {
  size_t q = url.find('?');
  std::string base = url.substr(0, q);
  std::vector<std::string> params;
  if (q != std::string::npos) {
    std::string query = url.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find_first_of("&?", start);
      if (end == std::string::npos) end = query.size();
      std::string token = query.substr(start, end - start);
      if (!token.empty()) {
        std::replace(token.begin(), token.end(), '+', ' ');
        params.push_back(ref_unescape(token));
      }
      start = end + 1;
    }
  }
  params.insert(params.end(), protocol.begin(), protocol.end());

  // RFC 5849, 3.4.1.3.2: sort by encoded name, then encoded value.
  struct Encoded {
    std::string name;
    bool has_value;
    std::string value;
  };
  std::vector<Encoded> enc;
  for (const std::string &p : params) {
    size_t eq = p.find('=');
    if (eq == std::string::npos) enc.push_back({p, false, ""});
    else enc.push_back({ref_escape(p.substr(0, eq)), true, ref_escape(p.substr(eq + 1))});
  }
  std::sort(enc.begin(), enc.end(), [](const Encoded &a, const Encoded &b) {
    return std::tie(a.name, a.has_value, a.value) < std::tie(b.name, b.has_value, b.value);
  });
  std::string normalized;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (i) normalized += '&';
    normalized += enc[i].name;
    normalized += '=';
    normalized += enc[i].value;
  }
  return ref_escape(method) + "&" + ref_escape(base) + "&" + ref_escape(normalized);
}

std::string ref_hmac_key(const char *consumer_secret, const char *token_secret) {
  return ref_escape(consumer_secret ? consumer_secret : "") + "&" +
         ref_escape(token_secret ? token_secret : "");
}

std::string ref_hmac_sha1_b64(const std::string &key, const std::string &message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(), md, &len);
  return ref_base64(md, len);
}

std::string ref_param_value(const char *serialized, const std::string &name) {
  std::string s = serialized ? serialized : "";
  std::string needle = name + "=";
  size_t pos = 0;
  while ((pos = s.find(needle, pos)) != std::string::npos) {
    if (pos == 0 || s[pos - 1] == '&' || s[pos - 1] == '?') {
      size_t start = pos + needle.size();
      size_t end = s.find('&', start);
      return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += needle.size();
  }
  return "<missing>";
}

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
