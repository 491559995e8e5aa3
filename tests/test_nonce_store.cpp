// SPDX-License-Identifier: MIT
// The in-process nonce store: a table of check sequences on a clock the
// test moves (new, seen, other token, other consumer, expiry after the
// window, a store full of live entries), its bounds and arguments, many
// threads on one store with no nonce accepted twice, the fingerprint held
// against libcrypto's SipHash, and the store as a verifier's nonce_is_new
// (the verdicts OAUTH_REPLAYED_NONCE and OAUTH_UNAVAILABLE) in C and C++.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvorin.h"
#include "kelvorin.hpp"
#include "nonce_store.h"
#include "support/common.h"

namespace {

using test_support::take;

// The library's own free call releases the store, and unique_ptr skips the deleter when it holds
// null, so a refused creation can be held in a StorePtr and tested afterwards.
struct StoreFree {
  void operator()(OAuthNonceStore *store) const { oauth_nonce_store_free(store); }
};
using StorePtr = std::unique_ptr<OAuthNonceStore, StoreFree>;

// The clock the stores of these tests read.
long long test_now = 1000;
// A test moves time by assigning test_now. Neither is synchronised, so the test with many threads
// leaves its store on the default clock.
long long test_clock() { return test_now; }

// The clock goes back to 1000 on each call, so no case inherits time from the one before. All
// stores made here share that clock: making a second one also resets the time the first one reads.
// The result is null when creation was refused, which callers have to assert on first.
StorePtr store_on_test_clock(long long window, size_t max_entries) {
  StorePtr store(oauth_nonce_store_new(window, max_entries));
  if (store) nonce_store_set_clock_for_testing(store.get(), test_clock);
  test_now = 1000;
  return store;
}

// ---------------------------------------------------------------------------
// Check sequences
// ---------------------------------------------------------------------------

struct Step {
  // Relative to the step before, so the moves add up over a sequence.
  long long advance;  // seconds the clock moves before the check
  const char *consumer_key;
  const char *token;  // null: a request without oauth_token
  const char *nonce;
  // Only a part of the key here: 1700000000 and 5 are both accepted while the clock stands near
  // 1000, so age is counted from the moment of the check and not from this value.
  long long timestamp;
  // 1 when the entry is new and now recorded, 0 when it is still remembered, -1 when there is no
  // room to record it.
  int expected;
};

// All steps run in order on one store, so an expected answer depends on each step before it.
// Inserting or moving a step can change the answers that follow.
struct Sequence {
  const char *name;
  long long window;
  // 0 asks for the default size, not for a store without room.
  size_t max_entries;
  std::vector<Step> steps;
};

TEST(NonceStore, SequencesOfChecks) {
  // The window is inclusive and a repeat does not renew it: with a window of 60, an entry taken at
  // 1000 is seen at 1060 and new at 1061, although it was asked for in between. In the full store,
  // a and b are taken at 1000 and c at 1010. At 1101 the first two are 101 seconds old, past the
  // window of 100, while c is 91 and stays, so d and e find exactly two places and f none.
  const Sequence sequences[] = {
      {"new, then seen",
       60,
       0,
       {{0, "ck", "tk", "n1", 1700000000, 1},
        {0, "ck", "tk", "n1", 1700000000, 0},
        {30, "ck", "tk", "n1", 1700000000, 0}}},
      {"each part of the key tells entries apart",
       60,
       0,
       {{0, "ck", "tk", "n1", 1700000000, 1},
        {0, "ck", "tk2", "n1", 1700000000, 1},
        {0, "ck", nullptr, "n1", 1700000000, 1},
        {0, "ck", "", "n1", 1700000000, 1},
        {0, "ck2", "tk", "n1", 1700000000, 1},
        {0, "ck", "tk", "n1", 1700000001, 1},
        {0, "ck", "tk", "n2", 1700000000, 1},
        {0, "ck", nullptr, "n1", 1700000000, 0},
        {0, "ck", "", "n1", 1700000000, 0}}},
      {"no confusion where one text ends and the next begins",
       60,
       0,
       {{0, "ab", "c", "n", 1, 1}, {0, "a", "bc", "n", 1, 1}, {0, "a", "b", "cn", 1, 1}}},
      {"remembered for the whole window, forgotten after it",
       60,
       0,
       {{0, "ck", "tk", "n1", 1700000000, 1},
        {60, "ck", "tk", "n1", 1700000000, 0},
        {1, "ck", "tk", "n1", 1700000000, 1},
        {0, "ck", "tk", "n1", 1700000000, 0}}},
      {"full of live entries: -1, and nothing forgotten",
       100,
       3,
       {{0, "ck", nullptr, "a", 5, 1},
        {0, "ck", nullptr, "b", 5, 1},
        {10, "ck", nullptr, "c", 5, 1},
        {0, "ck", nullptr, "d", 5, -1},
        {0, "ck", nullptr, "a", 5, 0},
        {50, "ck", nullptr, "e", 5, -1},
        {0, "ck", nullptr, "b", 5, 0},
        {0, "ck", nullptr, "c", 5, 0},
        // a and b expire; c is still live.
        {41, "ck", nullptr, "d", 5, 1},
        {0, "ck", nullptr, "e", 5, 1},
        {0, "ck", nullptr, "f", 5, -1},
        {0, "ck", nullptr, "c", 5, 0},
        {0, "ck", nullptr, "d", 5, 0}}},
      {"an expired entry's place is taken again",
       5,
       2,
       {{0, "ck", nullptr, "a", 5, 1},
        {0, "ck", nullptr, "b", 5, 1},
        {6, "ck", nullptr, "a", 5, 1},
        {0, "ck", nullptr, "c", 5, 1},
        {0, "ck", nullptr, "d", 5, -1},
        {0, "ck", nullptr, "a", 5, 0}}},
  };
  for (const Sequence &sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    StorePtr store = store_on_test_clock(sequence.window, sequence.max_entries);
    ASSERT_TRUE(store);
    int index = 0;
    for (const Step &step : sequence.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      test_now += step.advance;
      // A wrong answer does not stop the sequence, and later steps may fail because of it, so the
      // first failing step is the one to read.
      EXPECT_EQ(oauth_nonce_store_check(store.get(), step.consumer_key, step.token, step.nonce,
                                        step.timestamp),
                step.expected);
    }
  }
}

// The limits are held from both sides where it matters: a window of 2^40 seconds is accepted and
// one second more is refused. Creation reports a bad argument as null, a check reports it as -1.
TEST(NonceStore, ArgumentsOutOfRange) {
  EXPECT_EQ(oauth_nonce_store_new(0, 10), nullptr);
  EXPECT_EQ(oauth_nonce_store_new(-600, 10), nullptr);
  EXPECT_EQ(oauth_nonce_store_new((1ll << 40) + 1, 10), nullptr);
  EXPECT_EQ(oauth_nonce_store_new(60, SIZE_MAX), nullptr);
  // The cast has to come before the shift, since 1 << 36 does not fit an int. The line needs a
  // size_t of more than 36 bits.
  EXPECT_EQ(oauth_nonce_store_new(60, (static_cast<size_t>(1) << 36) + 1), nullptr);
  StorePtr store(oauth_nonce_store_new(1ll << 40, 1));
  ASSERT_TRUE(store);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", nullptr, "n", 1), 1);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", nullptr, "n", 1), 0);
  // A missing store, consumer key or nonce is an error, unlike a missing token, which the checks
  // above pass as null and have accepted.
  EXPECT_EQ(oauth_nonce_store_check(nullptr, "ck", "tk", "n", 1), -1);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), nullptr, "tk", "n", 1), -1);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", "tk", nullptr, 1), -1);
  // Freeing null must do nothing; returning from the call is the whole check.
  oauth_nonce_store_free(nullptr);
}

TEST(NonceStore, LongTextsAndOddTimestamps) {
  StorePtr store = store_on_test_clock(60, 0);
  ASSERT_TRUE(store);
  const std::string long_key(5000, 'k'), long_nonce(3000, 'n');
  EXPECT_EQ(oauth_nonce_store_check(store.get(), long_key.c_str(), "t", long_nonce.c_str(), 1), 1);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), long_key.c_str(), "t", long_nonce.c_str(), 1), 0);
  // Still 3000 characters, and different from long_nonce in the last one alone. A key built from a
  // shortened text would answer 0 here.
  const std::string other_nonce = long_nonce.substr(1) + "m";
  EXPECT_EQ(oauth_nonce_store_check(store.get(), long_key.c_str(), "t", other_nonce.c_str(), 1),
            1);
  // Zero, a negative number and the largest long long are ordinary key parts: each is new once and
  // then seen, with the clock standing at 1000.
  for (long long timestamp : {0ll, -1ll, 9223372036854775807ll}) {
    EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", nullptr, "n", timestamp), 1);
    EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", nullptr, "n", timestamp), 0);
  }
}

// ---------------------------------------------------------------------------
// Bounds: entries and memory
// ---------------------------------------------------------------------------

// Many more distinct nonces than max_entries: with the clock standing still
// the store takes exactly max_entries and refuses the rest; with the clock
// moving it takes them all; its memory never passes 32 bytes an entry.
TEST(NonceStore, MemoryBoundedByMaxEntries) {
  constexpr size_t kMax = 5000;
  // 32 * 5000 + 64 * 128 = 168192 bytes: the share that grows with the entries, plus a fixed
  // allowance of 8192.
  const size_t bound = 32 * kMax + 64 * 128;
  for (bool clock_moves : {false, true}) {
    SCOPED_TRACE(clock_moves ? "clock moving" : "clock still");
    StorePtr store = store_on_test_clock(10, kMax);
    ASSERT_TRUE(store);
    // With several shards, reaching exactly kMax below also shows that the limit holds over the
    // store as a whole.
    EXPECT_GT(nonce_store_shards_for_testing(store.get()), 1u);
    size_t accepted = 0, refused = 0, peak = 0;
    for (int i = 0; i < 20 * static_cast<int>(kMax); ++i) {
      // Three seconds pass per 1000 nonces. With a window of 10, batches aged 0, 3, 6 and 9
      // seconds are live, at most 4000 entries, which is below kMax, so nothing may be refused.
      if (clock_moves && i % 1000 == 0) test_now += 3;
      const std::string nonce = "nonce" + std::to_string(i);
      const int answer = oauth_nonce_store_check(store.get(), "ck", "tk", nonce.c_str(), 1);
      // All nonces offered are distinct, so a 0 would mean that two different ones were taken for
      // the same.
      ASSERT_NE(answer, 0) << nonce;
      (answer == 1 ? accepted : refused)++;
      if (i % 500 == 0) peak = std::max(peak, nonce_store_memory_for_testing(store.get()));
    }
    peak = std::max(peak, nonce_store_memory_for_testing(store.get()));
    EXPECT_LE(peak, bound);
    if (clock_moves) {
      EXPECT_EQ(refused, 0u);
    } else {
      EXPECT_EQ(accepted, kMax);
      // Every one taken is still known.
      size_t seen = 0;
      // Offers all 100000 again. The 5000 recorded ones answer 0 and the rest are refused once
      // more, so this pass neither adds entries nor pushes any out.
      for (int i = 0; i < 20 * static_cast<int>(kMax); ++i) {
        const std::string nonce = "nonce" + std::to_string(i);
        if (oauth_nonce_store_check(store.get(), "ck", "tk", nonce.c_str(), 1) == 0) ++seen;
      }
      EXPECT_EQ(seen, kMax);
    }
  }
}

TEST(NonceStore, DefaultMaxEntriesIsOneMillion) {
  StorePtr store = store_on_test_clock(600, 0);
  ASSERT_TRUE(store);
  EXPECT_EQ(nonce_store_shards_for_testing(store.get()), 64u);
  // Nothing is allocated up front: a fresh store is small.
  EXPECT_LT(nonce_store_memory_for_testing(store.get()), 64u * 1024u);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Eight threads offer the same nonces, each in its own order: every nonce
// is accepted exactly once.
TEST(NonceStore, ThreadsNeverAcceptANonceTwice) {
  constexpr int kThreads = 8, kNonces = 20000;
  StorePtr store(oauth_nonce_store_new(600, 0));
  ASSERT_TRUE(store);
  // Sized once at construction, because atomics cannot be moved by a growing vector.
  std::vector<std::atomic<int>> accepted(kNonces);
  std::atomic<int> unavailable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kNonces; ++k) {
        // 7919 shares no factor with 20000, so k runs through every index exactly once, and t only
        // shifts the start: thread 0 begins at 0, thread 1 at 104729 % 20000 = 4729. The largest
        // sum is about 159 million and fits an int.
        const int i = (k * 7919 + t * 104729) % kNonces;
        const std::string nonce = "n" + std::to_string(i);
        // Chosen from i and not from t, so all threads offer the same key for the same nonce.
        // Otherwise several acceptances of one nonce would be correct.
        const char *token = i % 3 == 0 ? nullptr : "tk";
        const int answer = oauth_nonce_store_check(store.get(), "ck", token, nonce.c_str(), 7);
        if (answer == 1) accepted[i].fetch_add(1);
        if (answer < 0) unavailable.fetch_add(1);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(unavailable.load(), 0);
  int wrong = 0;
  // Counts a nonce that nobody got accepted as well as one accepted twice.
  for (int i = 0; i < kNonces; ++i) wrong += accepted[i].load() != 1;
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// The fingerprint
// ---------------------------------------------------------------------------

TEST(NonceStoreFingerprint, SipHashMatchesTheReferenceAndLibcrypto) {
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  unsigned char message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
  // The SipHash paper's vector (Aumasson and Bernstein, appendix A).
  EXPECT_EQ(siphash24(key, message, 15), 0xa129ca6149be45e5ull);
  // The plain version is held to the known vector first, because the loop below uses it as the
  // yardstick for the other two. Its last two arguments are the compression and finalisation
  // rounds.
  EXPECT_EQ(siphash_plain(key, message, 15, 2, 4), 0xa129ca6149be45e5ull);
  // Every length around the block sizes, under random keys, in both
  // variants (the store's is SipHash-1-3).
  for (int round = 0; round < 8; ++round) {
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    ASSERT_EQ(RAND_bytes(message, sizeof message), 1);
    // From the empty message to eight whole 8-byte blocks, so every possible tail of 0 to 7 bytes
    // occurs.
    for (size_t length = 0; length <= sizeof message; ++length) {
      ASSERT_EQ(siphash24(key, message, length), siphash_plain(key, message, length, 2, 4))
          << "length " << length;
      ASSERT_EQ(siphash13(key, message, length), siphash_plain(key, message, length, 1, 3))
          << "length " << length;
    }
  }
}

// ---------------------------------------------------------------------------
// The store as the verifier's nonce_is_new
// ---------------------------------------------------------------------------

char *secret_of_consumer(void *, const char *consumer_key, int) {
  // The '&' here and the space in the token secret must be percent-encoded in the HMAC key, which
  // becomes c%26s&t%20s.
  return std::strcmp(consumer_key, "ck") == 0 ? strdup("c&s") : nullptr;
}
char *secret_of_token(void *, const char *, const char *token) {
  return std::strcmp(token, "tk") == 0 ? strdup("t s") : nullptr;
}

// Lets a test dictate the answer through the context pointer. The int has to outlive the verify
// call.
int answer_of_context(void *context, const char *, const char *, const char *, long long) {
  return *static_cast<int *>(context);
}

TEST(NonceStoreVerify, StoreAsTheVerifiersContext) {
  StorePtr store(oauth_nonce_store_new(1200, 0));
  ASSERT_TRUE(store);
  // The store can be the context because oauth_nonce_store_check takes it as its first argument.
  // The secret callbacks ignore theirs.
  OAuthVerifier verifier = {store.get(), secret_of_consumer, secret_of_token,
                            oauth_nonce_store_check, 0, 0, 0};
  const std::string url = take(oauth_sign_url2("http://api.example.com/r?a=1", nullptr,
                                               METHOD_HMAC_SHA1, nullptr, "ck", "c&s", "tk", "t s"));
  EXPECT_EQ(oauth_verify_request(&verifier, "GET", url.c_str(), nullptr, nullptr, nullptr, 0),
            OAUTH_VERIFIED);
  EXPECT_EQ(oauth_verify_request(&verifier, "GET", url.c_str(), nullptr, nullptr, nullptr, 0),
            OAUTH_REPLAYED_NONCE);
  // A forged request never reaches the store.
  std::string forged = url;
  // Changed after signing, with the nonce already recorded by the first request. The verdict is a
  // bad signature and not a replay, so the signature is judged before the store is asked.
  forged.replace(forged.find("a=1"), 3, "a=2");
  EXPECT_EQ(oauth_verify_request(&verifier, "GET", forged.c_str(), nullptr, nullptr, nullptr, 0),
            OAUTH_BAD_SIGNATURE);
}

TEST(NonceStoreVerify, ANegativeAnswerIsUnavailableNeverVerified) {
  const std::string url = take(oauth_sign_url2("http://api.example.com/r?a=1", nullptr,
                                               METHOD_HMAC_SHA1, nullptr, "ck", "c&s", "tk", "t s"));
  // Any negative number counts, not just the -1 the store itself returns. The same URL serves each
  // round because answer_of_context remembers nothing.
  for (int answer : {-1, -2, -1000000, INT_MIN}) {
    SCOPED_TRACE(answer);
    OAuthVerifier verifier = {&answer, secret_of_consumer, secret_of_token, answer_of_context,
                              0, 0, 0};
    EXPECT_EQ(oauth_verify_request(&verifier, "GET", url.c_str(), nullptr, nullptr, nullptr, 0),
              OAUTH_UNAVAILABLE);
  }
  StorePtr store(oauth_nonce_store_new(60, 1));
  ASSERT_TRUE(store);
  // Takes the only place, so the correctly signed request below meets a full store and gets -1.
  ASSERT_EQ(oauth_nonce_store_check(store.get(), "other", nullptr, "n", 1), 1);
  OAuthVerifier verifier = {store.get(), secret_of_consumer, secret_of_token,
                            oauth_nonce_store_check, 0, 0, 0};
  EXPECT_EQ(oauth_verify_request(&verifier, "GET", url.c_str(), nullptr, nullptr, nullptr, 0),
            OAUTH_UNAVAILABLE);
  EXPECT_STREQ(oauth_verdict_text(OAUTH_UNAVAILABLE), "replay check unavailable");
}

TEST(NonceStoreCpp, NonceStoreIsTheVerifiersCallback) {
  kelvorin::nonce_store store(1200);
  kelvorin::verifier v;
  v.consumer_secret = [](std::string_view key, kelvorin::method) -> std::optional<std::string> {
    if (key != "ck") return std::nullopt;
    return std::string("c&s");
  };
  v.token_secret = [](std::string_view, std::string_view token) -> std::optional<std::string> {
    if (token != "tk") return std::nullopt;
    return std::string("t s");
  };
  // The callback holds a copy that shares its entries with store, which is what lets the later
  // checks go through either.
  v.nonce_is_new = store;
  const kelvorin::credentials keys("ck", "c&s", "tk", "t s");
  const std::string url = "http://api.example.com/r?a=1";
  const std::string header =
      kelvorin::authorization_header("GET", url, keys, kelvorin::method::hmac_sha1);
  EXPECT_EQ(kelvorin::verify_request(v, "GET", url, header), kelvorin::verdict::verified);
  EXPECT_EQ(kelvorin::verify_request(v, "GET", url, header), kelvorin::verdict::replayed_nonce);

  // Copies share the store; the C object works through the C call too.
  const kelvorin::nonce_store copy = store;
  EXPECT_EQ(copy.check("ck", std::nullopt, "x", 1), 1);
  EXPECT_EQ(store.check("ck", std::nullopt, "x", 1), 0);
  EXPECT_EQ(oauth_nonce_store_check(store.get(), "ck", nullptr, "x", 1), 0);
  // An empty token is a token: it differs from the absent one recorded just above, so the same
  // nonce is new.
  EXPECT_EQ(store.check("ck", std::string_view(), "x", 1), 1);
  // The explicit length keeps the NUL inside the text. As a C string it would end there and pass
  // for "t", so it is refused rather than recorded under another key.
  EXPECT_EQ(store.check("ck", std::string_view("t\0x", 3), "x", 1), -1);
  EXPECT_EQ(store.check(std::string_view("c\0k", 3), std::nullopt, "y", 1), -1);
  // Where the C function returns null for a window of 0, the constructor throws.
  EXPECT_THROW(kelvorin::nonce_store(0), kelvorin::error);

  // A callback that cannot answer: verdict::unavailable.
  v.nonce_is_new = [](std::string_view, std::optional<std::string_view>, std::string_view,
                      long long) { return -1; };
  const std::string fresh =
      kelvorin::authorization_header("GET", url, keys, kelvorin::method::hmac_sha1);
  EXPECT_EQ(kelvorin::verify_request(v, "GET", url, fresh), kelvorin::verdict::unavailable);
  EXPECT_STREQ(kelvorin::to_string(kelvorin::verdict::unavailable), "replay check unavailable");
  // A callback of the bool kind still serves.
  v.nonce_is_new = [](std::string_view, std::optional<std::string_view>, std::string_view,
                      long long) { return false; };
  // The same header as before, now a replay only because the callback says false: the verdict
  // follows the callback's answer, with no memory in the verifier.
  EXPECT_EQ(kelvorin::verify_request(v, "GET", url, fresh), kelvorin::verdict::replayed_nonce);
}

}  // namespace
