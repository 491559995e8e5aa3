// SPDX-License-Identifier: MIT
// Transport throughput: signed GETs per second through oauth_http_get(),
// oauth_http_request() and oauth_send(), side by side with the limit, one libcurl handle per
// thread that sends the same unsigned request again and again. Run by
// scripts/bench-transport against a local nginx, over HTTP and HTTPS, on 1
// and on 8 threads; every ratio compares figures of the same run.
//
//   kelvorin_bench_transport --http URL --https URL --cafile PEM
//                            [--seconds S] [--rounds N]
//   kelvorin_bench_transport --rss URL     peak RSS of one reply, in KiB
//   kelvorin_bench_transport --rss-sink URL             the same, oauth_send()
//                                                       streaming to a sink
//   kelvorin_bench_transport --rss-upload URL --file F  oauth_send() sending F
//                                                       as body_file
//   --only limit|get|request|send|signed-once and --threads N narrow a run
//   (for profiling).
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"

namespace {

// kSignedOnce is a reference, not a target: the reused handle sending one
// signed URL again and again, which shows what the longer signed request
// itself costs beside the transport.
enum Mode { kLimit, kHttpGet, kHttpRequest, kSend, kSignedOnce };
constexpr Mode kModes[] = {kLimit, kHttpGet, kHttpRequest, kSend, kSignedOnce};
const char *const kModeNames[] = {"reused libcurl handle (limit)", "oauth_http_get",
                                  "oauth_http_request", "oauth_send (header)",
                                  "reused handle, URL signed once"};
const char *const kModeShort[] = {"limit", "get", "request", "send", "signed-once"};

// oauth_send() signs in the Authorization header, afresh for each request.
const OAuthCredentials kKeys = {METHOD_HMAC_SHA1, "bench-consumer", "bench-consumer-secret",
                                "bench-token", "bench-token-secret", nullptr};

size_t discard(char *, size_t size, size_t nmemb, void *counter) {
  *static_cast<size_t *>(counter) += size * nmemb;
  return size * nmemb;
}

// The request an application sends: signed afresh every time.
char *signed_url(const std::string &url) {
  return oauth_sign_url2(url.c_str(), nullptr, METHOD_HMAC_SHA1, nullptr, "bench-consumer",
                         "bench-consumer-secret", "bench-token", "bench-token-secret");
}

// Requests one thread completes until the deadline; -1 when one failed.
long run_thread(Mode mode, const std::string &url, const std::string &cafile, std::atomic<bool> *go,
                std::chrono::steady_clock::time_point *deadline) {
  CURL *curl = nullptr;
  size_t received = 0;
  std::string fixed = url;
  if (mode == kSignedOnce) {
    char *once = signed_url(url);
    fixed = once;
    free(once);
  }
  if (mode == kLimit || mode == kSignedOnce) {
    curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, fixed.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kelvorin-agent/1.0.1");
    curl_easy_setopt(curl, CURLOPT_CAINFO, cafile.c_str());
  }
  while (!go->load()) std::this_thread::yield();
  long done = 0;
  bool ok = true;
  while (ok && std::chrono::steady_clock::now() < *deadline) {
    if (curl) {
      ok = curl_easy_perform(curl) == CURLE_OK;
    } else if (mode == kSend) {
      OAuthResponse response;
      ok = oauth_send(&kKeys, "GET", url.c_str(), nullptr, nullptr, nullptr, 0, nullptr,
                      &response) == 0 &&
           response.status == 200;
      oauth_response_free(&response);
    } else if (mode == kHttpGet) {
      char *target = signed_url(url);
      char *reply = oauth_http_get(target, nullptr);
      ok = reply != nullptr;
      free(reply);
      free(target);
    } else {
      char *target = signed_url(url);
      OAuthResponse response;
      ok = oauth_http_request("GET", target, nullptr, nullptr, 0, &response) == 0 &&
           response.status == 200;
      oauth_response_free(&response);
      free(target);
    }
    ++done;
  }
  if (curl) curl_easy_cleanup(curl);
  return ok ? done : -1;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Requests per second of mode on threads threads for seconds seconds; the
// client's own CPU time per request (user and system, microseconds) goes
// to *cpu_us. Only this process is counted, not the server.
double measure(Mode mode, const std::string &url, const std::string &cafile, int threads,
               double seconds, double *cpu_us) {
  std::atomic<bool> go{false};
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  auto deadline = std::chrono::steady_clock::time_point::max();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back(
        [&, t] { counts[static_cast<size_t>(t)] = run_thread(mode, url, cafile, &go, &deadline); });
  // The threads are ready (handles made); the clock starts for all at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double cpu_start = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  go = true;
  for (auto &thread : pool) thread.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_start;
  long total = 0;
  for (long count : counts) {
    if (count < 0) return -1;
    total += count;
  }
  *cpu_us = total ? cpu * 1e6 / static_cast<double>(total) : 0;
  return static_cast<double>(total) / elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Fetches url once through oauth_http_request() (or oauth_http_get() with
// "get") and prints the body size and the peak RSS before and after.
int rss_of_one_reply(const char *url, bool through_get) {
  long before = max_rss_kib();
  size_t size = 0;
  if (through_get) {
    char *reply = oauth_http_get(url, nullptr);
    if (!reply) return 1;
    size = strlen(reply);
    free(reply);
  } else {
    OAuthResponse response;
    if (oauth_http_request("GET", url, nullptr, nullptr, 0, &response) != 0) {
      fprintf(stderr, "rss: %s\n", response.error);
      oauth_response_free(&response);
      return 1;
    }
    size = response.body_len;
    oauth_response_free(&response);
  }
  printf("body_bytes=%zu before_kib=%ld peak_kib=%ld\n", size, before, max_rss_kib());
  return 0;
}

size_t discard_piece(void *counter, const char *, size_t len) {
  *static_cast<unsigned long long *>(counter) += len;
  return len;
}

int note_upload(void *sent, long long, long long, long long, long long up_now) {
  *static_cast<long long *>(sent) = up_now;
  return 0;
}

// oauth_send() streaming a reply to a sink (file null) or a file as the body
// (file given): prints the bytes moved and the peak RSS before and after.
// The first, small request sets up the thread's handle and libcurl, so that
// the growth is what streaming costs.
int rss_of_streaming(const char *url, const char *file) {
  OAuthResponse warm;
  std::string small = std::string(url).substr(0, std::string(url).rfind('/')) + "/ok";
  if (oauth_send(&kKeys, "GET", small.c_str(), nullptr, nullptr, nullptr, 0, nullptr, &warm) != 0) {
    fprintf(stderr, "rss: %s\n", warm.error);
    oauth_response_free(&warm);
    return 1;
  }
  oauth_response_free(&warm);
  long before = max_rss_kib();
  unsigned long long received = 0;
  long long sent = 0;
  OAuthRequestOptions options{};
  options.size = sizeof options;
  options.max_reply_bytes = -1;
  options.sink = discard_piece;
  options.sink_user = &received;
  if (file) {
    options.body_file = file;
    options.progress = note_upload;
    options.progress_user = &sent;
  }
  OAuthResponse response;
  int rc = oauth_send(&kKeys, file ? "PUT" : "GET", url, nullptr,
                      file ? "application/octet-stream" : nullptr, nullptr, 0, &options, &response);
  if (rc != 0 || response.status != 200) {
    fprintf(stderr, "rss: %d %ld %s\n", rc, response.status, response.error ? response.error : "");
    oauth_response_free(&response);
    return 1;
  }
  oauth_response_free(&response);
  printf("body_bytes=%llu before_kib=%ld peak_kib=%ld\n",
         file ? static_cast<unsigned long long>(sent) : received, before, max_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string http, https, cafile;
  double seconds = 1.0;
  int rounds = 3;
  std::string only;
  int only_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rss" || flag == "--rss-get")
      return rss_of_one_reply(argv[i + 1], flag == "--rss-get");
    if (flag == "--rss-sink") return rss_of_streaming(argv[i + 1], nullptr);
    if (flag == "--rss-upload" && i + 3 < argc && strcmp(argv[i + 2], "--file") == 0)
      return rss_of_streaming(argv[i + 1], argv[i + 3]);
    if (flag == "--http") http = argv[i + 1];
    else if (flag == "--https") https = argv[i + 1];
    else if (flag == "--cafile") cafile = argv[i + 1];
    else if (flag == "--seconds") seconds = atof(argv[i + 1]);
    else if (flag == "--rounds") rounds = atoi(argv[i + 1]);
    else if (flag == "--only") only = argv[i + 1];
    else if (flag == "--threads") only_threads = atoi(argv[i + 1]);
  }
  if (http.empty() || https.empty() || cafile.empty() || rounds < 1) {
    fprintf(stderr, "usage: %s --http URL --https URL --cafile PEM [--seconds S] [--rounds N]\n",
            argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  setenv("CURLOPT_CAINFO", cafile.c_str(), 1);
  bool met = true;
  // The client's CPU per request is steadier than the rate on a busy
  // machine: it shows what the library adds beside libcurl.
  printf("%-6s %-8s %-32s %12s %8s %14s\n", "scheme", "threads", "sender", "requests/s", "ratio",
         "client CPU/req");
  for (const char *scheme : {"https", "http"}) {
    const std::string &url = strcmp(scheme, "https") == 0 ? https : http;
    for (int threads : {1, 8}) {
      if (only_threads && threads != only_threads) continue;
      // Rounds interleave the senders, so that a slow patch of the
      // machine touches all of them alike.
      std::vector<double> rates[5], cpus[5];
      for (int round = 0; round < rounds; ++round)
        for (Mode mode : kModes) {
          if (!only.empty() && only != kModeShort[mode]) {
            rates[mode].push_back(1);
            cpus[mode].push_back(0);
            continue;
          }
          double cpu_us = 0;
          double rate = measure(mode, url, cafile, threads, seconds, &cpu_us);
          if (rate < 0) {
            fprintf(stderr, "bench-transport: a request through %s failed\n", kModeNames[mode]);
            return 1;
          }
          rates[mode].push_back(rate);
          cpus[mode].push_back(cpu_us);
        }
      double limit = median(rates[kLimit]);
      for (Mode mode : kModes) {
        double rate = median(rates[mode]);
        double ratio = rate / limit;
        bool target = mode == kLimit || mode == kSignedOnce || ratio >= 0.8;
        met = met && target;
        printf("%-6s %-8d %-32s %12.0f %7.2fx %11.1f us%s\n", scheme, threads, kModeNames[mode],
               rate, ratio, median(cpus[mode]), target ? "" : "  (target 0.80x not met)");
      }
    }
  }
  printf("targets (>= 0.80x the limit): %s\n", met ? "met" : "NOT met");
  curl_global_cleanup();
  return 0;
}
