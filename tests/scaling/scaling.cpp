// SPDX-License-Identifier: MIT
// Measures how the cost of splitting, sorting and signing grows with the
// number of parameters, from 10 to 100,000: prints the time per call and
// the time divided by n log2 n, which stays roughly flat when the growth is
// n log n. A measurement for people, not a test: it asserts nothing.
//
// Usage: kelvorin_scaling [max_n]
//        kelvorin_scaling --once n   (one split, sort and sign of n
//        parameters, for instruction counts: valgrind --tool=callgrind
//        --toggle-collect=oauth_sign_url2 kelvorin_scaling --once n)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string url_with(int n) {
  std::string url = "http://host/path?";
  for (int i = 0; i < n; ++i) {
    // A scrambled order, so that the sort has work to do.
    long k = (static_cast<long>(i) * 7919 + 13) % n;
    url += "param" + std::to_string(k) + "=value" + std::to_string(k * 31) + "&";
  }
  return url;
}

template <typename F>
double seconds_per_call(F f, int n) {
  // Enough repetitions for a tenth of a second of work at least.
  int reps = std::max(1, 200000 / std::max(n, 1));
  auto start = Clock::now();
  for (int r = 0; r < reps; ++r) f();
  std::chrono::duration<double> d = Clock::now() - start;
  return d.count() / reps;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "--once") == 0) {
    std::string url = url_with(atoi(argv[2]));
    char **params = nullptr;
    int count = oauth_split_url_parameters(url.c_str(), &params);
    if (count > 1)
      qsort(params + 1, static_cast<size_t>(count - 1), sizeof(char *), oauth_cmpstringp);
    oauth_free_array(&count, &params);
    free(oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, "key", "secret", "token",
                         "token secret"));
    return 0;
  }
  int max_n = argc > 1 ? atoi(argv[1]) : 100000;
  printf("%8s  %12s %9s  %12s %9s  %12s %9s\n", "n", "split us", "ns/nlogn", "sort us", "ns/nlogn",
         "sign us", "ns/nlogn");
  for (int n = 10; n <= max_n; n *= 10) {
    std::string url = url_with(n);
    char **params = nullptr;
    int count = oauth_split_url_parameters(url.c_str(), &params);
    double nlogn = n * std::log2(static_cast<double>(n));

    double split = seconds_per_call(
        [&] {
          char **p = nullptr;
          int c = oauth_split_url_parameters(url.c_str(), &p);
          oauth_free_array(&c, &p);
        },
        n);
    std::vector<char *> slots(params + 1, params + count);
    double sort = seconds_per_call(
        [&] {
          std::vector<char *> copy = slots;
          qsort(copy.data(), copy.size(), sizeof(char *), oauth_cmpstringp);
        },
        n);
    double sign = seconds_per_call(
        [&] {
          free(oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, "key", "secret",
                               "token", "token secret"));
        },
        n);
    oauth_free_array(&count, &params);
    printf("%8d  %12.1f %9.2f  %12.1f %9.2f  %12.1f %9.2f\n", n, split * 1e6, split * 1e9 / nlogn,
           sort * 1e6, sort * 1e9 / nlogn, sign * 1e6, sign * 1e9 / nlogn);
  }
  return 0;
}
