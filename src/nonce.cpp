// SPDX-License-Identifier: MIT
// Nonce bytes from a per-thread buffer.
//
// One RAND_bytes() call costs about as much as the whole rest of an
// HMAC-signed request, whatever its size, so each thread draws a page's
// worth at once and hands it out a few bytes per nonce. The page is marked
// MADV_WIPEONFORK: a forked child finds it zeroed, which reads as empty, and
// draws its own bytes; it can never hand out its parent's (a pthread_atfork
// handler would miss a fork made by a raw system call). MADV_DONTDUMP keeps
// the bytes out of core dumps. Every byte is wiped as it is handed out, and
// the page is wiped and unmapped when its thread ends. Where the kernel
// refuses either mark, the thread draws straight from RAND_bytes() for every
// nonce.
//
// Sections, in file order:
//   The buffer   ThreadBuffer, set_up (map and mark), ThreadExit (release)
//   Nonces       nonce_fill -> nonce_from_bytes, from the buffer or directly
//   For tests    nonce_use_buffer_for_testing, nonce_live_buffers_for_testing
#include "nonce.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// RFC 5849, 3.3 leaves the nonce to the client; services check it against
// their own rules, and the strictest common ones are oauthlib's defaults
// (20 to 30 characters, letters and digits) and a cap of 24 characters. So
// every nonce is 24 letters and digits, each of the 62 equally likely: a
// random byte from 248 up is rejected (248 = 4 * 62), any other gives the
// character at its value mod 62. 24 characters carry 142 bits.
constexpr char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kAlphabetSize = sizeof kNonceAlphabet - 1;
constexpr unsigned kRejectFrom = 256 - 256 % kAlphabetSize;
static_assert(kAlphabetSize == 62 && kRejectFrom == 248);

// The buffer: a header that counts the bytes not yet handed out, then the
// bytes, which are handed out from the front. A page of zeros (a fresh
// mapping, or a forked child's copy) is an empty buffer.
constexpr size_t kPageBytes = 4096;
constexpr size_t kHeaderBytes = 64;
constexpr size_t kRandomBytes = kPageBytes - kHeaderBytes;

enum Mode : unsigned char { kUnset = 0, kBuffered, kDirect };

// Plain data, so that reaching it costs no initialisation check.
struct ThreadBuffer {
  unsigned char *page;
  Mode mode;
};
thread_local ThreadBuffer tls_buffer;

std::atomic<long> live_buffers{0};

void unmap(ThreadBuffer &buffer) {
  if (buffer.page == nullptr) return;
  OPENSSL_cleanse(buffer.page, kPageBytes);
  munmap(buffer.page, kPageBytes);
  buffer.page = nullptr;
  live_buffers.fetch_sub(1, std::memory_order_relaxed);
}

// Touched once per thread, when its page is mapped: its destructor runs at
// thread exit and releases the page. A nonce asked for after that (from
// another thread-exit destructor) is drawn directly.
struct ThreadExit {
  bool armed = false;
  ~ThreadExit() {
    unmap(tls_buffer);
    tls_buffer.mode = kDirect;
  }
};
thread_local ThreadExit tls_exit;

// A predictable nonce would let old requests be replayed, so a random
// source that fails ends the process the way memory exhaustion does.
[[noreturn]] void random_source_failed() {
  static constexpr char message[] = "Random source failed.";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  std::exit(1);
}

Mode set_up(ThreadBuffer &buffer) {
#if defined(MADV_WIPEONFORK) && defined(MADV_DONTDUMP)
  void *page =
      mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    if (madvise(page, kPageBytes, MADV_WIPEONFORK) == 0 &&
        madvise(page, kPageBytes, MADV_DONTDUMP) == 0) {
      buffer.page = static_cast<unsigned char *>(page);
      live_buffers.fetch_add(1, std::memory_order_relaxed);
      tls_exit.armed = true;
      return buffer.mode = kBuffered;
    }
    munmap(page, kPageBytes);
  }
#endif
  return buffer.mode = kDirect;
}

// Takes characters from the count random bytes at bytes until out holds
// kNonceLength of them; returns how many bytes it used. *filled counts the
// characters already in out.
size_t take_characters(char *out, size_t *filled, const unsigned char *bytes, size_t count) {
  size_t used = 0;
  while (*filled < kNonceLength && used < count) {
    const unsigned b = bytes[used++];
    if (b < kRejectFrom) out[(*filled)++] = kNonceAlphabet[b % kAlphabetSize];
  }
  return used;
}

}  // namespace

size_t nonce_fill(char *out) {
  // 24 characters need 24 bytes and a few more in about one nonce of three
  // (each byte is rejected with probability 8/256); the bytes are used
  // where they lie and wiped there.
  ThreadBuffer &buffer = tls_buffer;
  size_t filled = 0;
  if (buffer.mode != kBuffered && (buffer.mode == kDirect || set_up(buffer) == kDirect)) {
    unsigned char bytes[kNonceLength + 8];
    while (filled < kNonceLength) {
      if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) random_source_failed();
      take_characters(out, &filled, bytes, sizeof bytes);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return kNonceLength;
  }
  while (filled < kNonceLength) {
    uint32_t left;
    std::memcpy(&left, buffer.page, sizeof left);
    unsigned char *bytes = buffer.page + kHeaderBytes;
    if (left == 0 || left > kRandomBytes) {
      if (RAND_bytes(bytes, static_cast<int>(kRandomBytes)) != 1) random_source_failed();
      left = kRandomBytes;
    }
    unsigned char *next = bytes + (kRandomBytes - left);
    const size_t used = take_characters(out, &filled, next, left);
    OPENSSL_cleanse(next, used);
    left -= static_cast<uint32_t>(used);
    std::memcpy(buffer.page, &left, sizeof left);
  }
  return kNonceLength;
}

bool nonce_use_buffer_for_testing(bool buffered) {
  ThreadBuffer &buffer = tls_buffer;
  if (!buffered) {
    unmap(buffer);
    buffer.mode = kDirect;
    return false;
  }
  if (buffer.mode != kBuffered) set_up(buffer);
  return buffer.mode == kBuffered;
}

long nonce_live_buffers_for_testing(void) { return live_buffers.load(std::memory_order_relaxed); }
