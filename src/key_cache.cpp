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
// and decodes its own. A child lets go of its parent's keys without a lock
// another thread may have held and without calling libcrypto: in the child
// of a threaded parent, a lock held at the fork by another thread (the
// cache's, or one of libcrypto's, such as a key's own) is never released,
// and freeing a key takes libcrypto's locks. So a pthread_atfork handler
// resets the cache's lock and sets the parent's keys aside, untouched and
// reachable, for as long as the child lives (its image holds the parent's
// key texts as well; exec or exit ends both). The keys are freed, their
// secrets cleared by libcrypto, when they are evicted, by
// oauth_forget_keys(), and when the library is unloaded or the process
// exits.
//
// Sections, in file order:
//   The cache    Slot, Cache, inherited keys, the fork and exit hooks, find,
//                drop_if_forked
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

// The keys a child found in its parent's slots, kept reachable here: room
// for eight generations of forks, each of a full cache (a descendant deeper
// still drops the pointers of its oldest ancestors' keys). Static, since
// even an allocator may wait for a lock in such a child. Written only by a
// child, with the lock just reset or held.
struct Inherited {
  EVP_PKEY *keys[8 * kKeyCacheSlots];
  int count;
};
Inherited inherited = {{}, 0};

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

// Sets the parent's keys aside in a child; the slots are empty again.
// Takes no lock, allocates nothing and calls nothing of libcrypto.
void set_parents_keys_aside() {
  EVP_PKEY *keys[kKeyCacheSlots];
  const int count = empty_slots(keys);
  constexpr int kRoom = static_cast<int>(sizeof inherited.keys / sizeof inherited.keys[0]);
  if (inherited.count + count > kRoom) inherited.count = 0;
  for (int i = 0; i < count; ++i) inherited.keys[inherited.count++] = keys[i];
  cache.pid = getpid();
}

// In the child of fork() only the forking thread runs: a lock that another
// thread of the parent held would never be released.
void reset_in_child() {
  pthread_mutex_init(&cache.lock, nullptr);
  set_parents_keys_aside();
}

void forget_at_exit() { oauth_forget_keys(); }

void install_fork_hook() { pthread_atfork(nullptr, nullptr, reset_in_child); }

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

// Called with the lock held: keys decoded in another process (a child
// made by a raw system call, which runs no fork handler) are set aside.
void drop_if_forked() {
  if (cache.pid != getpid()) set_parents_keys_aside();
}

}  // namespace

EVP_PKEY *cached_private_key(const char *pem, EVP_PKEY *(*decode)(const char *pem)) {
  pthread_once(&fork_hook_once, install_fork_hook);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(pem), std::strlen(pem), digest);

  {
    Locked locked;
    drop_if_forked();
    if (Slot *slot = find(digest)) {
      slot->used = ++cache.tick;
      EVP_PKEY *key = slot->key;
      EVP_PKEY_up_ref(key);
      OPENSSL_cleanse(digest, sizeof digest);
      return key;
    }
  }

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
    drop_if_forked();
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
  EVP_PKEY_free(evicted);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

void oauth_forget_keys(void) {
  EVP_PKEY *keys[kKeyCacheSlots];
  int count = 0;
  {
    Locked locked;
    // In a child, what the slots still hold is its parent's: set aside.
    drop_if_forked();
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
