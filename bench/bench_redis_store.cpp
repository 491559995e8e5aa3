// SPDX-License-Identifier: MIT
// The Redis nonce store beside the in-process one, in one run: one check of
// a new nonce on 1 thread (a round trip to a redis-server on loopback), and
// the rate of 8 threads sharing one store (a connection each). The server
// comes from scripts/bench-redis, through KELVORIN_BENCH_REDIS_URL.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvorin-redis.h"

namespace {

OAuthNonceStore *g_store = nullptr;
std::atomic<long> g_refused{0};

// A nonce of the usual shape, 24 characters; the numbers of every thread of
// every run come from one counter, so no two checks of the process (Redis
// keeps the keys between runs) offer the same nonce.
struct NonceText {
  char text[32];
  NonceText() {
    std::memset(text, 'q', sizeof text);
    text[24] = '\0';
  }
  const char *with(unsigned long step) {
    std::to_chars(text + 4, text + 24, step);
    return text;
  }
};

std::atomic<unsigned long> g_next{1000000000ul};
constexpr unsigned long kPerThread = 10000000ul;

// state.range(0): 1 for Redis, 0 for the in-process store (1,000,000
// entries, 800,000 of them taken first, as in bench_nonce_store.cpp).
void bm_check(benchmark::State &state) {
  const bool redis = state.range(0) == 1;
  if (state.thread_index() == 0) {
    g_store = redis ? oauth_nonce_store_redis_new(std::getenv("KELVORIN_BENCH_REDIS_URL"), 600, 0)
                    : oauth_nonce_store_new(600, 0);
    g_refused = 0;
    if (!redis && g_store != nullptr) {
      NonceText warm;
      const unsigned long base = g_next.fetch_add(kPerThread);
      for (unsigned long i = 0; i < 800000; ++i)
        oauth_nonce_store_check(g_store, "dpf43f3p2l4k3l03", "nnch734d00sl2jdk",
                                warm.with(base + i), 1191242096);
    }
  }
  NonceText nonce;
  unsigned long step = g_next.fetch_add(kPerThread);
  long refused = 0;
  for (auto _ : state) {
    refused += oauth_nonce_store_check(g_store, "dpf43f3p2l4k3l03", "nnch734d00sl2jdk",
                                       nonce.with(step++), 1191242096) != 1;
  }
  g_refused += refused;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (g_store == nullptr) state.SkipWithError("no store (is KELVORIN_BENCH_REDIS_URL set?)");
    else if (g_refused.load() != 0) state.SkipWithError("the store refused a new nonce");
    oauth_nonce_store_free(g_store);
    g_store = nullptr;
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RegisterBenchmark("store/in_process", bm_check)->Arg(0)->Iterations(150000);
  benchmark::RegisterBenchmark("store/redis", bm_check)->Arg(1)->Iterations(20000);
  benchmark::RegisterBenchmark("store/redis", bm_check)
      ->Arg(1)
      ->Threads(8)
      ->Iterations(20000 / 8 * 4)
      ->UseRealTime();
  benchmark::RegisterBenchmark("store/redis", bm_check)->Arg(1)->Iterations(20000)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
