// SPDX-License-Identifier: MIT
// Benchmark driver. Every figure that matters is a ratio between two
// benchmarks of the same run (see scripts/bench); absolute times on a
// shared machine mean little.
#include "bench_util.h"

#include <cstdio>
#include <cstring>
#include <map>

bool g_smoke = false;

namespace {
int failures = 0;
std::map<std::string, std::pair<bool, std::string>> outcomes;
}  // namespace

// Google Benchmark may call one benchmark function several times while it settles the iteration
// count, so the outcome is stored under key. The check runs once and adds at most one failure, yet
// each later call with a failed key still marks its own state as skipped. A false answer tells the
// caller to return without timing.
bool bench_check_once(benchmark::State &state, const std::string &key,
                      const std::function<bool(std::string &why)> &check) {
  auto it = outcomes.find(key);
  if (it == outcomes.end()) {
    std::string why;
    bool ok = check(why);
    it = outcomes.emplace(key, std::make_pair(ok, why)).first;
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "CHECK FAILED: %s: %s\n", key.c_str(), why.c_str());
    }
  }
  if (!it->second.first) state.SkipWithError(("check failed: " + it->second.second).c_str());
  return it->second.first;
}

int bench_failures() { return failures; }

int main(int argc, char **argv) {
  // --smoke is taken out before Google Benchmark sees the arguments, since
  // ReportUnrecognizedArguments() would reject it: {prog, --smoke, --x} becomes {prog, --x} with
  // kept = 2.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) g_smoke = true;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  register_sign_benchmarks();
  register_codec_benchmarks();
  register_body_hash_benchmarks();
  register_nonce_store_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  body_hash_cleanup();
  if (failures) {
    std::fprintf(stderr, "%d benchmark check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
