// SPDX-License-Identifier: MIT
// The in-process nonce store (oauth_nonce_store_new) and the two functions
// every store answers through (oauth_nonce_store_check, _free).
//
// A store remembers a 64-bit fingerprint of each (consumer key, token,
// timestamp, nonce): SipHash-1-3 under a key drawn per store, so nobody
// outside can aim entries at one probe chain, and a fixed 16 bytes per
// entry whatever the texts hold. Two different nonces share a fingerprint
// with a chance of about n / 2^64; the harm would be one genuine request
// refused as a replay, never a replay let through.
//
// The entries are spread over up to 64 shards by the fingerprint's top bits,
// each with its own lock and an equal part of max_entries, so threads only
// meet when they hit the same shard. A shard is an open-addressing table
// (linear probing), grown by doubling up to 4/3 of the shard's part and kept
// at most three quarters full; an entry lives until its expiry (window + 1
// seconds after it was recorded, on a coarse monotonic clock, so it is never
// forgotten early), and an expired entry's slot is taken again by the next
// insertion that probes past it. A shard that holds its part of entries
// drops the expired ones by rebuilding its table, at most once per clock
// second; when every entry it holds is live, it answers -1: a store never
// forgets an unexpired nonce to make room.
//
// Sections, in file order:
//   Fingerprints   siphash13/siphash24 (fast path) and siphash_plain (EVP_MAC)
//   Shards         Slot, Shard, probe, rebuild, shard_check
//   The store      MemoryStore, memory_check (the main path), memory_destroy
//   Exported       oauth_nonce_store_new, _free, _check; the test hooks
#include "nonce_store.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "handles.h"
#include "nonce_store_type.h"
#include "xmalloc.h"

namespace {

// ---------------------------------------------------------------------------
// Fingerprints
// ---------------------------------------------------------------------------

// Fetched once per process, never changed.
EVP_MAC *siphash_mac() {
  static MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr));
  return mac.get();
}

}  // namespace

uint64_t siphash_plain(const unsigned char key[16], const void *data, size_t length,
                       unsigned c_rounds, unsigned d_rounds) {
  EVP_MAC *mac = siphash_mac();
  if (mac == nullptr) return 0;
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return 0;
  size_t size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  unsigned char out[8];
  size_t out_length = 0;
  if (EVP_MAC_init(ctx.get(), key, 16, params) != 1 ||
      EVP_MAC_update(ctx.get(), static_cast<const unsigned char *>(data), length) != 1 ||
      EVP_MAC_final(ctx.get(), out, &out_length, sizeof out) != 1 || out_length != 8)
    return 0;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

// --- Fast path: SipHash written out. libcrypto's EVP_MAC costs more than
// the whole check may (a context, the key set up again, parameters parsed on
// every call); tests hold this against siphash_plain. The store uses
// SipHash-1-3, the variant hash tables use against flooding (Python,
// Rust): its key is secret and its output never leaves the store.
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline uint64_t load_le64(const unsigned char *p) {
  uint64_t value;
  std::memcpy(&value, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  template <int C>
  void compress(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  }
};

template <int C, int D>
uint64_t siphash(const unsigned char key[16], const void *data, size_t length) {
  const uint64_t k0 = load_le64(key), k1 = load_le64(key + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const unsigned char *p = static_cast<const unsigned char *>(data);
  const size_t whole = length & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) s.compress<C>(load_le64(p + i));
  uint64_t last = static_cast<uint64_t>(length) << 56;
  for (size_t i = whole; i < length; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  s.compress<C>(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash24(const unsigned char key[16], const void *data, size_t length) {
  return siphash<2, 4>(key, data, length);
}

uint64_t siphash13(const unsigned char key[16], const void *data, size_t length) {
  return siphash<1, 3>(key, data, length);
}

namespace {

// ---------------------------------------------------------------------------
// Shards
// ---------------------------------------------------------------------------

constexpr size_t kDefaultMaxEntries = 1000000;
constexpr unsigned kMaxShardBits = 6;       // 64 shards
constexpr size_t kEntriesPerShard = 1024;   // fewer shards below 64 x this
constexpr size_t kFirstSlots = 64;

// fingerprint 0 marks a free slot (a fingerprint of 0 is stored as 1).
struct Slot {
  uint64_t fingerprint;
  uint64_t expiry;  // live while the clock reads less than this
};

// Each shard on cache lines of its own: the shards' locks must not share a
// line, or threads on different shards would still meet.
struct alignas(64) Shard {
  std::mutex lock;
  Slot *slots = nullptr;  // slot_count of them; null until first used
  size_t slot_count = 0;
  size_t taken = 0;     // slots holding an entry, live or expired; at most capacity
  size_t capacity = 0;  // this shard's part of max_entries
  size_t max_slots = 0; // 4/3 x capacity: the table's final size
  uint64_t swept_at = 0; // the clock second of the last rebuild (0: none yet)
  // slots and slot_count as last published, read without the lock only to
  // prefetch the slot a check will probe: a stale value costs a useless
  // prefetch, never a wrong answer.
  std::atomic<Slot *> hint_slots{nullptr};
  std::atomic<size_t> hint_count{0};
};

// The first slot to probe for fingerprint in a table of count (< 2^32)
// slots: 32 bits of the fingerprint below those that chose the shard,
// scaled to count by a multiplication, so that a table needs no
// power-of-two size.
inline size_t home_slot(uint64_t fingerprint, size_t count) {
  const uint64_t bits = (fingerprint >> (32 - kMaxShardBits)) & 0xffffffffu;
  return static_cast<size_t>((bits * count) >> 32);
}

// The slot of fingerprint in the table: where it is, or else the first
// expired slot on its chain (to be taken again), or else the free slot
// that ends the chain. *found tells which.
enum Found { kFree, kExpired, kLive };
Slot *probe(Slot *slots, size_t count, uint64_t fingerprint, uint64_t now, Found *found) {
  Slot *reuse = nullptr;
  for (size_t i = home_slot(fingerprint, count);; i = i + 1 == count ? 0 : i + 1) {
    Slot *slot = &slots[i];
    if (slot->fingerprint == 0) {
      *found = reuse != nullptr ? kExpired : kFree;
      return reuse != nullptr ? reuse : slot;
    }
    const bool live = slot->expiry > now;
    if (slot->fingerprint == fingerprint) {
      *found = live ? kLive : kExpired;
      return live || reuse == nullptr ? slot : reuse;
    }
    if (!live && reuse == nullptr) reuse = slot;
  }
}

// Moves the live entries into a table of slot_count slots; expired ones
// are dropped.
void rebuild(Shard *shard, size_t slot_count, uint64_t now) {
  Slot *fresh = static_cast<Slot *>(xcalloc(slot_count, sizeof(Slot)));
  size_t taken = 0;
  if (shard->slots != nullptr) {
    for (size_t i = 0; i < shard->slot_count; ++i) {
      const Slot &old = shard->slots[i];
      if (old.fingerprint == 0 || old.expiry <= now) continue;
      size_t j = home_slot(old.fingerprint, slot_count);
      while (fresh[j].fingerprint != 0) j = j + 1 == slot_count ? 0 : j + 1;
      fresh[j] = old;
      ++taken;
    }
    std::free(shard->slots);
  }
  shard->slots = fresh;
  shard->slot_count = slot_count;
  shard->taken = taken;
  shard->hint_slots.store(fresh, std::memory_order_relaxed);
  shard->hint_count.store(slot_count, std::memory_order_relaxed);
}

int shard_check(Shard *shard, uint64_t fingerprint, uint64_t now, uint64_t expiry) {
  std::lock_guard<std::mutex> guard(shard->lock);
  if (shard->slots == nullptr) rebuild(shard, std::min(kFirstSlots, shard->max_slots), now);
  Found found;
  Slot *slot = probe(shard->slots, shard->slot_count, fingerprint, now, &found);
  if (found == kLive) return 0;
  if (found == kFree) {
    // A new slot: the table must stay at most three quarters full and the
    // shard within its part of max_entries.
    const size_t slot_count = shard->slot_count;
    if (shard->taken >= shard->capacity) {
      if (shard->swept_at == now) return -1;  // nothing has expired since
      shard->swept_at = now;
      rebuild(shard, slot_count, now);
      if (shard->taken >= shard->capacity) return -1;
      slot = probe(shard->slots, shard->slot_count, fingerprint, now, &found);
    } else if (4 * (shard->taken + 1) > 3 * slot_count && slot_count < shard->max_slots) {
      rebuild(shard, std::min(2 * slot_count, shard->max_slots), now);
      slot = probe(shard->slots, shard->slot_count, fingerprint, now, &found);
    }
    if (found == kFree) ++shard->taken;
  }
  slot->fingerprint = fingerprint;
  slot->expiry = expiry;
  return 1;
}

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------

long long monotonic_seconds() {
  // The coarse clock costs a few nanoseconds and lags by a tick at most:
  // the extra second on every expiry covers that.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec);
}

struct MemoryStore {
  OAuthNonceStore base;  // first: the pointer oauth_nonce_store_check dispatches on
  unsigned char key[16];
  uint64_t window;
  unsigned shard_shift;  // fingerprint >> shard_shift picks the shard (64: one shard)
  unsigned shard_count;
  long long (*clock)(void);
  void *shard_block;  // the allocation the shards live in
  Shard *shards;
};

MemoryStore *memory_store(OAuthNonceStore *store) { return reinterpret_cast<MemoryStore *>(store); }

// The fingerprint input: each text with its length before it, the token's
// absence apart from an empty token, the timestamp as 8 bytes.
constexpr size_t kInlineInput = 320;

void put(unsigned char **at, const void *bytes, size_t length) {
  std::memcpy(*at, bytes, length);
  *at += length;
}

uint64_t fingerprint_of(const MemoryStore *store, const char *consumer_key, const char *token,
                        const char *nonce, long long timestamp) {
  const size_t key_length = std::strlen(consumer_key), nonce_length = std::strlen(nonce);
  const size_t token_length = token != nullptr ? std::strlen(token) : 0;
  const size_t total = 3 * sizeof(uint64_t) + sizeof timestamp + key_length + token_length +
                       nonce_length;
  // Lengths as 4 bytes where they fit (one block less to hash), else 8; the
  // first word tells which.
  const bool short_texts = total < 0xffffffffu;
  const uint64_t lengths[3] = {key_length, token != nullptr ? token_length + 1 : 0, nonce_length};
  const uint32_t short_lengths[3] = {static_cast<uint32_t>(lengths[0]),
                                     static_cast<uint32_t>(lengths[1]),
                                     static_cast<uint32_t>(lengths[2])};
  unsigned char inline_input[kInlineInput];
  unsigned char *input = total <= sizeof inline_input
                             ? inline_input
                             : static_cast<unsigned char *>(xmalloc(total));
  unsigned char *at = input;
  if (short_texts) put(&at, short_lengths, sizeof short_lengths);
  else put(&at, lengths, sizeof lengths);
  put(&at, &timestamp, sizeof timestamp);
  put(&at, consumer_key, key_length);
  put(&at, token != nullptr ? token : "", token_length);
  put(&at, nonce, nonce_length);
  const size_t used = static_cast<size_t>(at - input);
#ifdef KELVORIN_NO_FAST_SIPHASH
  uint64_t fingerprint = siphash_plain(store->key, input, used, 1, 3);
#else
  uint64_t fingerprint = siphash13(store->key, input, used);
#endif
  if (input != inline_input) std::free(input);
  return fingerprint != 0 ? fingerprint : 1;
}

int memory_check(OAuthNonceStore *base, const char *consumer_key, const char *token,
                 const char *nonce, long long timestamp) {
  MemoryStore *store = memory_store(base);
  const uint64_t fingerprint = fingerprint_of(store, consumer_key, token, nonce, timestamp);
  Shard *shard =
      &store->shards[store->shard_shift < 64 ? fingerprint >> store->shard_shift : 0];
  // The slot is most likely not in any cache: its load overlaps the clock
  // and the lock.
  if (Slot *slots = shard->hint_slots.load(std::memory_order_relaxed))
    __builtin_prefetch(
        &slots[home_slot(fingerprint, shard->hint_count.load(std::memory_order_relaxed))], 1);
  const long long clock = store->clock();
  const uint64_t now = clock > 0 ? static_cast<uint64_t>(clock) : 0;
  const uint64_t expiry = now + store->window + 1;
  return shard_check(shard, fingerprint, now, expiry);
}

void memory_destroy(OAuthNonceStore *base) {
  MemoryStore *store = memory_store(base);
  for (unsigned i = 0; i < store->shard_count; ++i) {
    std::free(store->shards[i].slots);
    store->shards[i].~Shard();
  }
  std::free(store->shard_block);
  OPENSSL_cleanse(store->key, sizeof store->key);
  std::free(store);
}

constexpr OAuthNonceStoreType kMemoryStoreType = {sizeof(OAuthNonceStoreType), memory_check,
                                                  memory_destroy};

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------

OAuthNonceStore *oauth_nonce_store_new(long long window_seconds, size_t max_entries) {
  // The window bound keeps every expiry far from overflowing; the entry
  // bound is more than memory could ever hold.
  if (window_seconds <= 0 || window_seconds > (1ll << 40)) return nullptr;
  if (max_entries == 0) max_entries = kDefaultMaxEntries;
  // Every shard's table stays below 2^32 slots.
  if (max_entries > (static_cast<uint64_t>(1) << 36)) return nullptr;

  unsigned shard_bits = 0;
  while (shard_bits < kMaxShardBits && (max_entries >> (shard_bits + 1)) >= kEntriesPerShard)
    ++shard_bits;
  const unsigned shard_count = 1u << shard_bits;

  MemoryStore *store = static_cast<MemoryStore *>(xcalloc(1, sizeof(MemoryStore)));
  store->base.type = &kMemoryStoreType;
  if (RAND_bytes(store->key, sizeof store->key) != 1) {
    std::free(store);
    return nullptr;
  }
  store->window = static_cast<uint64_t>(window_seconds);
  store->shard_shift = 64 - shard_bits;
  store->shard_count = shard_count;
  store->clock = monotonic_seconds;
  // Shards start on cache-line boundaries.
  store->shard_block = xmalloc(shard_count * sizeof(Shard) + alignof(Shard));
  const uintptr_t raw = reinterpret_cast<uintptr_t>(store->shard_block);
  store->shards = reinterpret_cast<Shard *>((raw + alignof(Shard) - 1) & ~(alignof(Shard) - 1));
  for (unsigned i = 0; i < shard_count; ++i) {
    Shard *shard = new (&store->shards[i]) Shard();
    shard->capacity = max_entries / shard_count + (i < max_entries % shard_count ? 1 : 0);
    shard->max_slots = std::max<size_t>(2, shard->capacity + (shard->capacity + 2) / 3);
  }
  return &store->base;
}

void oauth_nonce_store_free(OAuthNonceStore *store) {
  if (store != nullptr) store->type->destroy(store);
}

int oauth_nonce_store_check(void *store, const char *consumer_key, const char *token,
                            const char *nonce, long long timestamp) {
  if (store == nullptr || consumer_key == nullptr || nonce == nullptr) return -1;
  OAuthNonceStore *base = static_cast<OAuthNonceStore *>(store);
  return base->type->check(base, consumer_key, token, nonce, timestamp);
}

void nonce_store_set_clock_for_testing(OAuthNonceStore *store, long long (*clock)(void)) {
  memory_store(store)->clock = clock != nullptr ? clock : monotonic_seconds;
}

size_t nonce_store_memory_for_testing(const OAuthNonceStore *base) {
  const MemoryStore *store = reinterpret_cast<const MemoryStore *>(base);
  size_t bytes = sizeof(MemoryStore) + store->shard_count * sizeof(Shard) + alignof(Shard);
  for (unsigned i = 0; i < store->shard_count; ++i)
    if (store->shards[i].slots != nullptr)
      bytes += store->shards[i].slot_count * sizeof(Slot);
  return bytes;
}

unsigned nonce_store_shards_for_testing(const OAuthNonceStore *store) {
  return reinterpret_cast<const MemoryStore *>(store)->shard_count;
}
