// SPDX-License-Identifier: MIT
// The in-process nonce store: one oauth_nonce_store_check of a new nonce
// (what a server pays per verified request) on 1 and on 8 threads sharing
// one store, beside oauth_verify_request of W1 (bench_sign.cpp) and
// libcrypto's EVP_MAC SipHash of the same input, the primitive the store's
// hand-written fingerprint stands in for.
//
// Each run measures a store in its steady state: the store first takes
// 80% of its max_entries untimed, which grows its tables to their final
// size, and then the timed checks offer 15% more new nonces in all, split
// over the threads, so no table grows and no check meets a full shard while
// the clock runs. (Growing costs page faults and table copies a few times:
// a server pays them in its first minutes.) The cost of one check is taken
// on the default store (1,000,000 entries); the rate of 1 and 8 threads on
// one of 4,000,000, so that each thread runs long enough to be timed.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <charconv>
#include <cstring>

#include "bench_util.h"
#include "kelvorin.h"

namespace {


OAuthNonceStore *g_store = nullptr;
std::atomic<long> g_refused{0};

// A nonce of the usual shape: 24 characters, unique per thread and step.
struct NonceText {
  char text[32];
  explicit NonceText(int thread) {
    std::memset(text, 'q', sizeof text);
    text[0] = static_cast<char>('A' + thread);
    text[24] = '\0';
  }
  const char *with(unsigned long step) {
    std::to_chars(text + 4, text + 24, step);
    return text;
  }
};

// state.range(0): the store's max_entries.
void bm_store_check(benchmark::State &state) {
  const size_t max_entries = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) {
    g_store = oauth_nonce_store_new(600, max_entries);
    g_refused = 0;
    NonceText warm(25);
    for (unsigned long i = 0; i < max_entries / 10 * 8; ++i)
      oauth_nonce_store_check(g_store, "dpf43f3p2l4k3l03", "nnch734d00sl2jdk",
                              warm.with(1000000000ul + i), 1191242096);
  }
  NonceText nonce(state.thread_index());
  unsigned long step = 1000000000ul;
  long refused = 0;
  for (auto _ : state) {
    const int answer =
        oauth_nonce_store_check(g_store, "dpf43f3p2l4k3l03", "nnch734d00sl2jdk",
                                nonce.with(step++), 1191242096);
    refused += answer != 1;
  }
  g_refused += refused;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every check offered a new nonce to a store with room: all were new.
    if (g_refused.load() != 0) state.SkipWithError("the store refused a new nonce");
    oauth_nonce_store_free(g_store);
    g_store = nullptr;
  }
}

// The fingerprint's input through libcrypto's EVP_MAC SipHash, the way a
// store without the written-out fast path would compute it.
void bm_baseline_evp_siphash(benchmark::State &state) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr);
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char input[76];
  std::memset(input, 'x', sizeof input);
  size_t size = 8;
  unsigned c_rounds = 1, d_rounds = 3;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    unsigned char out[8];
    size_t out_length = 0;
    EVP_MAC_init(ctx, key, sizeof key, params);
    EVP_MAC_update(ctx, input, sizeof input);
    EVP_MAC_final(ctx, out, &out_length, sizeof out);
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
}

}  // namespace

void register_nonce_store_benchmarks() {
  // --smoke: stores a twentieth the size, the same paths.
  const int64_t kDefault = g_smoke ? 50000 : 1000000, kLarge = g_smoke ? 200000 : 4000000;
  benchmark::RegisterBenchmark("nonce_store/check", bm_store_check)
      ->Arg(kDefault)
      ->Iterations(kDefault / 100 * 15);
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("nonce_store/rate", bm_store_check)
        ->Arg(kLarge)
        ->Threads(threads)
        ->Iterations(kLarge / 100 * 15 / threads)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("nonce_store/baseline_evp_siphash", bm_baseline_evp_siphash);
}
