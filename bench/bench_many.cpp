// SPDX-License-Identifier: MIT
// Many requests in flight: signed GETs per second through oauth_send_many()
// beside the limit, one libcurl multi handle sending the same requests
// unsigned with the same parallelism, and beside oauth_send() in a loop.
// Run by scripts/bench-transport against its local nginx (HTTP/2 over TLS,
// and HTTP/1.1 over TLS), which also runs requests-oauthlib for the same
// table; every ratio compares figures of the same run.
//
//   kelvorin_bench_many --mode limit|signed-once|many|loop --url URL --cafile PEM
//                       [--count N] [--parallel P] [--http1] [--rounds R]
// prints "rate=REQUESTS_PER_SECOND" (the median of the rounds) and fails
// when a request fails.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvorin.h"

namespace {

const char kConsumerKey[] = "bench-consumer";
const char kConsumerSecret[] = "bench-consumer-secret";
const char kToken[] = "bench-token";
const char kTokenSecret[] = "bench-token-secret";

using Clock = std::chrono::steady_clock;

size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

// The limit: count unsigned GETs on one multi handle, parallel at a time,
// each easy handle reused for the next request as soon as it is done.
bool run_limit(const std::string &url, const std::string &cafile, int count, int parallel,
               bool http1, const char *header_line) {
  curl_slist *headers = header_line ? curl_slist_append(nullptr, header_line) : nullptr;
  CURLM *multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
  std::vector<CURL *> handles;
  int started = 0, done = 0;
  bool ok = true;
  auto start = [&](CURL *curl) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kelvorin-agent/1.0.1");
    curl_easy_setopt(curl, CURLOPT_CAINFO, cafile.c_str());
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     http1 ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                           : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_multi_add_handle(multi, curl);
    ++started;
  };
  for (int i = 0; i < parallel && started < count; ++i) {
    CURL *curl = curl_easy_init();
    handles.push_back(curl);
    start(curl);
  }
  while (done < count && ok) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (m->data.result != CURLE_OK || status != 200) ok = false;
      ++done;
      CURL *curl = m->easy_handle;
      curl_multi_remove_handle(multi, curl);
      if (started < count) start(curl);
    }
    if (done < count) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL *curl : handles) {
    curl_multi_remove_handle(multi, curl);
    curl_easy_cleanup(curl);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return ok;
}

OAuthCredentials credentials() {
  OAuthCredentials c{};
  c.method = METHOD_HMAC_SHA1;
  c.consumer_key = kConsumerKey;
  c.consumer_secret = kConsumerSecret;
  c.token = kToken;
  c.token_secret = kTokenSecret;
  return c;
}

bool run_many(const std::string &url, const std::string &cafile, int count, int parallel) {
  std::vector<OAuthRequest> requests(static_cast<size_t>(count));
  for (OAuthRequest &r : requests) {
    r = OAuthRequest{};
    r.http_method = "GET";
    r.url = url.c_str();
  }
  std::vector<OAuthResponse> responses(requests.size());
  std::vector<int> results(requests.size());
  OAuthCredentials c = credentials();
  OAuthRequestOptions o{};
  o.size = sizeof o;
  o.ca_file = cafile.c_str();
  size_t replies = oauth_send_many(&c, requests.data(), requests.size(), &o, parallel,
                                   responses.data(), results.data());
  bool ok = replies == requests.size();
  for (size_t i = 0; i < responses.size(); ++i) {
    if (results[i] != 0 || responses[i].status != 200) ok = false;
    oauth_response_free(&responses[i]);
  }
  return ok;
}

// One request at a time through oauth_send(), each signed and sent in one
// call on the thread's reused handle.
bool run_loop(const std::string &url, const std::string &cafile, int count) {
  OAuthCredentials c = credentials();
  OAuthRequestOptions o{};
  o.size = sizeof o;
  o.ca_file = cafile.c_str();
  for (int i = 0; i < count; ++i) {
    OAuthResponse response;
    int result = oauth_send(&c, "GET", url.c_str(), nullptr, nullptr, nullptr, 0, &o, &response);
    bool ok = result == 0 && response.status == 200;
    oauth_response_free(&response);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode, url, cafile;
  int count = 5000, parallel = 16, rounds = 3;
  bool http1 = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--http1") {
      http1 = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char *value = argv[++i];
    if (flag == "--mode") mode = value;
    else if (flag == "--url") url = value;
    else if (flag == "--cafile") cafile = value;
    else if (flag == "--count") count = atoi(value);
    else if (flag == "--parallel") parallel = atoi(value);
    else if (flag == "--rounds") rounds = atoi(value);
  }
  if (url.empty() || cafile.empty() || count < 1 || parallel < 1 || rounds < 1 ||
      (mode != "limit" && mode != "signed-once" && mode != "many" && mode != "loop")) {
    fprintf(stderr,
            "usage: %s --mode limit|signed-once|many|loop --url URL --cafile PEM [--count N] "
            "[--parallel P] [--http1] [--rounds R]\n",
            argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  // signed-once: the limit sending one signed Authorization line again and
  // again, a reference for what the longer request itself costs.
  char *value = oauth_sign_header("GET", url.c_str(), nullptr, nullptr, 0, METHOD_HMAC_SHA1,
                                  nullptr, kConsumerKey, kConsumerSecret, kToken, kTokenSecret);
  std::string once = std::string("Authorization: ") + (value ? value : "");
  free(value);
  std::vector<double> rates;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    bool ok = mode == "limit"         ? run_limit(url, cafile, count, parallel, http1, nullptr)
              : mode == "signed-once" ? run_limit(url, cafile, count, parallel, http1, once.c_str())
              : mode == "many" ? run_many(url, cafile, count, parallel)
                               : run_loop(url, cafile, count);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      fprintf(stderr, "bench-many: a request through %s failed\n", mode.c_str());
      return 1;
    }
    rates.push_back(count / seconds);
  }
  std::sort(rates.begin(), rates.end());
  printf("rate=%.0f\n", rates[rates.size() / 2]);
  curl_global_cleanup();
  return 0;
}
