// SPDX-License-Identifier: MIT
// Each hand-written fast path against its plain twin, in one run. The
// library is built once per variant, each without one fast path; this
// binary loads every variant named on its command line (NAME=PATH) with
// dlopen and times oauth_sign_url2 of each on W1, W2 and a 1 MiB form body,
// interleaved with the others. Before timing, every variant must sign the
// three workloads, with a fixed nonce and timestamp, exactly as the first.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using SignUrl2 = char *(*)(const char *, char **, int, const char *, const char *, const char *,
                           const char *, const char *);

struct Variant {
  std::string name;
  SignUrl2 sign;
};

const char kW1Url[] = "http://photos.example.net/photos?file=vacation.jpg&size=original";
// The twenty parameters of the signing benchmark's W2.
const char kW2Url[] =
    "https://api.example.com/v2/search/items"
    "?q=caf%C3%A9+au+lait&filter=price%3E%3D10%20%26%20price%3C%3D20&expr=a%2Bb%3Dc"
    "&path=~user%2Fdocs&glob=*.jpg&rate=100%25&name=J%C3%BCrgen%20M%C3%BCller"
    "&city=%E6%9D%B1%E4%BA%AC&empty=&blank=&tag=red&tag=blue&sort%20by=date%20desc"
    "&a%26b=1&k%7E%2A=3&page=2&per_page=50&emoji=%F0%9F%93%B7&note=50%25%20off%20*today*"
    "&lang=de-DE";

// The signing benchmark's form body: 4096 parameters of 256 bytes.
std::string form_request() {
  std::string body = "http://photos.example.net/upload?";
  const size_t start = body.size();
  uint32_t x = 88172645u;
  const std::string text = "Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln%2C%20a%26b%3Dc%20~_.-%2A%21";
  for (int i = 0; body.size() - start < (1u << 20); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i) body += '&';
    body += "field" + std::to_string(x % 100003u) + "=";
    while ((body.size() - start) % 256 != 0)
      body += text.substr(0, std::min<size_t>(text.size(), 256 - (body.size() - start) % 256));
  }
  return body;
}

struct Workload {
  const char *name;
  std::string url;
  bool post;
};

std::string signed_text(const Variant &v, const std::string &url, bool post) {
  char *body = nullptr;
  char *out = v.sign(url.c_str(), post ? &body : nullptr, 0, nullptr, "dpf43f3p2l4k3l03",
                     "kd94hf93k423kf44", "nnch734d00sl2jdk", "pfkkdhi9sl3r4s00");
  std::string text = std::string(out ? out : "<null>") + "|" + (body ? body : "");
  std::free(out);
  std::free(body);
  return text;
}

void bm_sign(benchmark::State &state, const Variant *v, const Workload *w) {
  for (auto _ : state) {
    char *body = nullptr;
    char *out = v->sign(w->url.c_str(), w->post ? &body : nullptr, 0, nullptr, "dpf43f3p2l4k3l03",
                        "kd94hf93k423kf44", "nnch734d00sl2jdk", "pfkkdhi9sl3r4s00");
    benchmark::DoNotOptimize(out);
    std::free(out);
    std::free(body);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<Variant> variants;
  for (int i = 1; i < argc; ++i) {
    const char *eq = std::strchr(argv[i], '=');
    if (eq == nullptr) continue;
    void *lib = dlopen(eq + 1, RTLD_NOW | RTLD_LOCAL);
    void *sym = lib ? dlsym(lib, "oauth_sign_url2") : nullptr;
    if (sym == nullptr) {
      std::fprintf(stderr, "bench_paths: cannot load %s: %s\n", eq + 1, dlerror());
      return 1;
    }
    variants.push_back(
        {std::string(argv[i], static_cast<size_t>(eq - argv[i])), reinterpret_cast<SignUrl2>(sym)});
  }
  if (variants.empty()) {
    std::fprintf(stderr, "usage: kelvorin_bench_paths NAME=LIBRARY...\n");
    return 1;
  }
  static std::vector<Workload> workloads = {
      {"W1", kW1Url, false}, {"W2", kW2Url, false}, {"form_1MiB", form_request(), true}};
  const std::string fixed = "&oauth_nonce=kllo9940pd9333jh&oauth_timestamp=1191242096";
  for (const Workload &w : workloads) {
    const std::string want = signed_text(variants[0], w.url + fixed, w.post);
    for (const Variant &v : variants)
      if (signed_text(v, w.url + fixed, w.post) != want) {
        std::fprintf(stderr, "CHECK FAILED: %s signs %s unlike %s\n", v.name.c_str(), w.name,
                     variants[0].name.c_str());
        return 1;
      }
  }
  for (const Workload &w : workloads)
    for (const Variant &v : variants)
      benchmark::RegisterBenchmark(("paths/" + v.name + "/" + w.name).c_str(), bm_sign, &v, &w)
          ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
