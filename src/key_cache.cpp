// SPDX-License-Identifier: MIT
// A small cache of decoded private keys.
//
// Decoding a PEM private key costs most of an RSA signature, and a freshly
// decoded key sets up its blinding values again on its first signature, so
// an application that signs every request with the same consumer key would
// pay well over twice the cost of the signature itself. The cache keeps the
// last kKeyCacheSlots keys, keyed by the SHA-256 of the exact PEM text:
// the text itself is never stored.
//
// The keys are kept by one process only: every lookup compares the process
// id with the one the keys were decoded in, so a child made by fork(), even
// by a raw system call, drops its parent's keys (and their blinding values)
// and decodes its own. A pthread_atfork handler resets the lock in a child
// forked while another thread held it. The keys are freed, their secrets
// cleared by libcrypto, when they are evicted, by oauth_forget_keys(), and
// when the library is unloaded or the process exits.
//
// Sections, in file order:
//   The cache    Slot, Cache, the fork and exit hooks, find, drop_if_forked
//   Lookups      cached_private_key: hit, or decode without the lock and keep
//   Forgetting   oauth_forget_keys
#include "key_cache.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kelvorin.h"

namespace {

struct Slot {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  EVP_PKEY *key;            // null: the slot is free
  unsigned long long used;  // the tick of the last lookup that found it
};

struct Cache {
  pthread_mutex_t lock;
  pid_t pid;  // the process the keys were decoded in
  unsigned long long tick;
  Slot slots[kKeyCacheSlots];
};

Cache cache = {PTHREAD_MUTEX_INITIALIZER, 0, 0, {}};
pthread_once_t fork_hook_once = PTHREAD_ONCE_INIT;
pthread_once_t exit_hook_once = PTHREAD_ONCE_INIT;

struct Locked {
  Locked() { pthread_mutex_lock(&cache.lock); }
  ~Locked() { pthread_mutex_unlock(&cache.lock); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// Takes the keys out of every slot into out (which has room for all) and
// returns how many; the caller frees them after it has let go of the lock.
int empty_slots(EVP_PKEY **out) {
  int n = 0;
  for (Slot &slot : cache.slots) {
    if (slot.key != nullptr) out[n++] = slot.key;
    OPENSSL_cleanse(slot.digest, sizeof slot.digest);
    slot.key = nullptr;
    slot.used = 0;
  }
  return n;
}

void free_keys(EVP_PKEY **keys, int count) {
  for (int i = 0; i < count; ++i) EVP_PKEY_free(keys[i]);
}

// In the child of fork() only the forking thread runs: a lock that another
// thread of the parent held would never be released.
void reset_lock_in_child() { pthread_mutex_init(&cache.lock, nullptr); }

void forget_at_exit() { oauth_forget_keys(); }

void install_fork_hook() { pthread_atfork(nullptr, nullptr, reset_lock_in_child); }

// Registered on the first key kept, when libcrypto has set up its own exit
// handler: ours runs first (and at dlclose), while libcrypto can still free
// the keys.
void install_exit_hook() { std::atexit(forget_at_exit); }

// The slot that holds the key of digest, or null. Called with the lock held.
Slot *find(const unsigned char *digest) {
  for (Slot &slot : cache.slots)
    if (slot.key != nullptr && CRYPTO_memcmp(slot.digest, digest, sizeof slot.digest) == 0)
      return &slot;
  return nullptr;
}

// Called with the lock held: keys decoded in another process are taken out
// into stale (room for all slots), to be freed after the lock is let go.
int drop_if_forked(EVP_PKEY **stale) {
  const pid_t pid = getpid();
  if (cache.pid == pid) return 0;
  cache.pid = pid;
  return empty_slots(stale);
}

}  // namespace

EVP_PKEY *cached_private_key(const char *pem, EVP_PKEY *(*decode)(const char *pem)) {
  pthread_once(&fork_hook_once, install_fork_hook);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(pem), std::strlen(pem), digest);

  EVP_PKEY *stale[kKeyCacheSlots];
  int stale_count = 0;
  {
    Locked locked;
    stale_count = drop_if_forked(stale);
    if (Slot *slot = find(digest)) {
      slot->used = ++cache.tick;
      EVP_PKEY *key = slot->key;
      EVP_PKEY_up_ref(key);
      OPENSSL_cleanse(digest, sizeof digest);
      return key;  // a hit: nothing was dropped
    }
  }
  free_keys(stale, stale_count);

  // Decoded without the lock: other threads keep signing meanwhile.
  EVP_PKEY *key = decode(pem);
  if (key == nullptr) {
    OPENSSL_cleanse(digest, sizeof digest);
    return nullptr;
  }
  pthread_once(&exit_hook_once, install_exit_hook);

  EVP_PKEY *evicted = nullptr;
  {
    Locked locked;
    stale_count = drop_if_forked(stale);
    if (Slot *kept = find(digest)) {
      // Another thread decoded the same text first: keep its key.
      kept->used = ++cache.tick;
      evicted = key;
      key = kept->key;
    } else {
      Slot *victim = &cache.slots[0];
      for (Slot &slot : cache.slots) {
        if (slot.key == nullptr) {
          victim = &slot;
          break;
        }
        if (slot.used < victim->used) victim = &slot;
      }
      evicted = victim->key;
      std::memcpy(victim->digest, digest, sizeof digest);
      victim->key = key;
      victim->used = ++cache.tick;
    }
    EVP_PKEY_up_ref(key);
  }
  free_keys(stale, stale_count);
  EVP_PKEY_free(evicted);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

void oauth_forget_keys(void) {
  EVP_PKEY *keys[kKeyCacheSlots];
  int count = 0;
  {
    Locked locked;
    count = empty_slots(keys);
  }
  free_keys(keys, count);
}

int key_cache_size_for_testing(void) {
  Locked locked;
  int n = 0;
  for (const Slot &slot : cache.slots) n += slot.key != nullptr;
  return n;
}
