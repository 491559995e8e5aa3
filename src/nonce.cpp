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

constexpr char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
constexpr size_t kNonceMin = 15;
constexpr size_t kNonceMax = 30;

// The character of each byte value, b mod 63 into the alphabet (so bytes
// 252 to 255 give 'a' to 'd', a little more often than the others).
struct CharTable {
  char of[256];
};
constexpr CharTable make_char_table() {
  CharTable table{};
  for (unsigned b = 0; b < 256; ++b) table.of[b] = kNonceAlphabet[b % (sizeof kNonceAlphabet - 1)];
  return table;
}
constexpr CharTable kCharOf = make_char_table();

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

// The characters of a nonce from its bytes: the first gives the length.
size_t nonce_from_bytes(char *out, const unsigned char *bytes) {
  const size_t length = kNonceMin + bytes[0] % 16;
  for (size_t i = 0; i < length; ++i) out[i] = kCharOf.of[bytes[1 + i]];
  return length;
}

}  // namespace

size_t nonce_fill(char *out) {
  // One byte for the length, then one byte per character, read where they
  // lie and wiped there.
  constexpr size_t kMost = 1 + kNonceMax;
  ThreadBuffer &buffer = tls_buffer;
  if (buffer.mode != kBuffered && (buffer.mode == kDirect || set_up(buffer) == kDirect)) {
    unsigned char bytes[kMost];
    if (RAND_bytes(bytes, static_cast<int>(kMost)) != 1) random_source_failed();
    const size_t length = nonce_from_bytes(out, bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return length;
  }
  uint32_t left;
  std::memcpy(&left, buffer.page, sizeof left);
  unsigned char *bytes = buffer.page + kHeaderBytes;
  if (left < kMost || left > kRandomBytes) {
    // Too few left for the longest nonce: the rest is drawn over.
    if (RAND_bytes(bytes, static_cast<int>(kRandomBytes)) != 1) random_source_failed();
    left = kRandomBytes;
  }
  unsigned char *next = bytes + (kRandomBytes - left);
  const size_t length = nonce_from_bytes(out, next);
  OPENSSL_cleanse(next, 1 + length);
  left -= static_cast<uint32_t>(1 + length);
  std::memcpy(buffer.page, &left, sizeof left);
  return length;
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
