// SPDX-License-Identifier: MIT
// Signs one workload n times, for instruction counts per stage under
// callgrind (scripts/bench-stages runs it twice, with n and with 0, so that
// process set-up drops out of the difference). A measurement, not a test.
//
// Usage: kelvorin_bench_stages W1|W2|W1-header|W2-header|W1-verify|W2-verify|W1-plaintext n
// (W1-plaintext: W1 with a fixed nonce and timestamp in an array, PLAINTEXT,
// through oauth_sign_array2, as the timing benchmark signs it)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvorin.h"

namespace {

// The signing calls use these four credentials directly, and the verify workload gets the same two
// secrets back through the callbacks below, so both sides work from one set.
const char kConsumerKey[] = "dpf43f3p2l4k3l03";
const char kConsumerSecret[] = "kd24iq12o263ja94";
const char kToken[] = "nnch734d00sl2jdk";
const char kTokenSecret[] = "pfsferu6ol9j7j98";

// The two signing workloads of bench/bench_sign.cpp.
const char kW1Url[] = "http://photos.example.net/photos?file=vacation.jpg&size=original";
const char kW2Url[] =
    "https://api.example.com/v2/search/items"
    "?q=caf%C3%A9+au+lait&filter=price%3E%3D10%20%26%20price%3C%3D20&expr=a%2Bb%3Dc"
    "&path=~user%2Fdocs&glob=*.jpg&rate=100%25&name=J%C3%BCrgen%20M%C3%BCller"
    "&city=%E6%9D%B1%E4%BA%AC&empty=&blank=&tag=red&tag=blue&sort%20by=date%20desc"
    "&a%26b=1&k%7E%2A=3&page=2&per_page=50&emoji=%F0%9F%93%B7&note=50%25%20off%20*today*"
    "&lang=de-DE";

// Both callbacks ignore their arguments and return a new heap copy on each call, so the strdup is
// part of what a verification costs here.
char *consumer_secret(void *, const char *, int) { return strdup(kConsumerSecret); }
char *token_secret(void *, const char *, const char *) { return strdup(kTokenSecret); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s W1|W2[-header|-verify] n\n", argv[0]);
    return 2;
  }
  const std::string workload = argv[1];
  // Text that is not a number gives 0, which skips the loops just as the baseline run does.
  const long n = std::atol(argv[2]);
  // Only the first two characters count: W2-header and W2-verify both pick kW2Url, and any other
  // name falls back to kW1Url.
  const char *url = workload.compare(0, 2, "W2") == 0 ? kW2Url : kW1Url;
  const bool header = workload.find("-header") != std::string::npos;
  const bool verify = workload.find("-verify") != std::string::npos;
  if (workload == "W1-plaintext") {
    const char *const elements[] = {"http://photos.example.net/photos", "file=vacation.jpg",
                                    "size=original", "oauth_nonce=kllo9940pd9333jh",
                                    "oauth_timestamp=1191242096"};
    for (long i = 0; i < n; ++i) {
      // The signing call takes count and array by address and may change both, so each round
      // builds its own from empty and frees it afterwards. The returned string is a separate
      // allocation.
      int count = 0;
      char **params = nullptr;
      for (const char *e : elements) oauth_add_param_to_array(&count, &params, e);
      std::free(oauth_sign_array2(&count, &params, nullptr, METHOD_PLAINTEXT, nullptr,
                                  kConsumerKey, kConsumerSecret, kToken, kTokenSecret));
      oauth_free_array(&count, &params);
    }
    return 0;
  }
  if (verify) {
    // Both URLs already carry a query, so further parameters can be joined with an ampersand.
    const std::string request = std::string(url) + "&oauth_nonce=kllo9940pd9333jh" +
                                "&oauth_timestamp=1191242096";
    // Signed once, outside the loop: a run with n = 0 does this work too, so it cancels out of the
    // difference and leaves only the verifications.
    char *signed_url = oauth_sign_url2(request.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr,
                                       kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
    // 1191242096 repeats the oauth_timestamp signed into the request; change the two together.
    OAuthVerifier verifier = {nullptr, consumer_secret, token_secret, nullptr, 1191242096, 0, 0};
    // Results are ORed together, so one non-zero result among n calls still shows in the value
    // main returns. With n = 0 it stays 0.
    int verdict = 0;
    for (long i = 0; i < n; ++i)
      verdict |= oauth_verify_request(&verifier, "GET", signed_url, nullptr, nullptr, nullptr, 0);
    std::free(signed_url);
    return verdict;
  }
  // Unlike the two branches above, these requests bring no nonce or timestamp of their own.
  for (long i = 0; i < n; ++i) {
    char *out = header ? oauth_sign_header("GET", url, nullptr, nullptr, 0, METHOD_HMAC_SHA1,
                                           "Photos", kConsumerKey, kConsumerSecret, kToken,
                                           kTokenSecret)
                       : oauth_sign_url2(url, nullptr, METHOD_HMAC_SHA1, nullptr, kConsumerKey,
                                         kConsumerSecret, kToken, kTokenSecret);
    std::free(out);
  }
  return 0;
}
