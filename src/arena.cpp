// SPDX-License-Identifier: MIT
// The working arena of one call.
//
// Sections, in file order:
//   Chunks    new_chunk: the first of the expected size, then each twice the
//             size of the last, up to 64 KiB (or one block's size)
//   Blocks    arena_alloc, arena_block_size, arena_owns
//   Release   arena_release: wipe what was handed out, free the chunks
// A caller's buffer (arena_start_local) stands before the first chunk.
#include "arena.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "xmalloc.h"

// A heap chunk: this header, then its bytes.
struct ArenaChunk {
  ArenaChunk *older;
  char *used_end;  // how far it was used, once a newer chunk took over
  size_t size;
  alignas(std::max_align_t) char bytes[1];
};

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
// Each block is preceded by one aligned slot that holds its size.
constexpr size_t kSizeSlot = kAlign;
constexpr size_t kSmallestChunk = 4096;
// Chunks stay below the size from which glibc's malloc maps fresh pages for
// every block (and the kernel zeroes them): a large request would otherwise
// pay a page fault per 4 KiB on every call.
constexpr size_t kLargestChunk = 64 * 1024;

size_t rounded(size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

[[noreturn]] void too_large() {
  // As xmalloc() reports an impossible request.
  xmalloc(SIZE_MAX);
  std::abort();
}

void new_chunk(Arena *arena, size_t need) {
  size_t size = arena->first_size < kSmallestChunk ? kSmallestChunk : arena->first_size;
  if (arena->chunks != nullptr && arena->chunks->size > size / 2) size = 2 * arena->chunks->size;
  if (size > kLargestChunk) size = kLargestChunk;
  if (size < need) size = need;
  if (size > SIZE_MAX - offsetof(ArenaChunk, bytes)) too_large();
  auto *chunk = static_cast<ArenaChunk *>(xmalloc(offsetof(ArenaChunk, bytes) + size));
  if (arena->chunks != nullptr) arena->chunks->used_end = arena->next;
  else if (arena->local != nullptr) arena->local_used = arena->next;
  chunk->older = arena->chunks;
  chunk->used_end = nullptr;
  chunk->size = size;
  arena->chunks = chunk;
  arena->next = chunk->bytes;
  arena->end = chunk->bytes + size;
}

}  // namespace

void arena_start(Arena *arena, size_t expected) {
  arena->next = nullptr;
  arena->end = nullptr;
  arena->chunks = nullptr;
  // Room for the blocks' size slots and rounding too.
  arena->first_size = expected < SIZE_MAX / 2 ? expected + expected / 2 : expected;
  arena->local = arena->local_end = arena->local_used = nullptr;
}

void arena_start_local(Arena *arena, void *buffer, size_t size, size_t expected) {
  arena_start(arena, expected);
  arena->local = static_cast<char *>(buffer);
  arena->local_end = arena->local + size;
  arena->next = arena->local;
  arena->end = arena->local_end;
}

void *arena_alloc(Arena *arena, size_t size) {
  if (size > SIZE_MAX - kSizeSlot - kAlign) too_large();
  const size_t need = kSizeSlot + rounded(size);
  if (arena->next == nullptr || static_cast<size_t>(arena->end - arena->next) < need)
    new_chunk(arena, need);
  char *block = arena->next + kSizeSlot;
  std::memcpy(arena->next, &size, sizeof size);
  arena->next += need;
  return block;
}

size_t arena_block_size(const void *block) {
  size_t size;
  std::memcpy(&size, static_cast<const char *>(block) - kSizeSlot, sizeof size);
  return size;
}

bool arena_owns(const Arena *arena, const void *block) {
  const char *p = static_cast<const char *>(block);
  if (arena->local != nullptr && p >= arena->local && p < arena->local_end) return true;
  for (const ArenaChunk *chunk = arena->chunks; chunk != nullptr; chunk = chunk->older)
    if (p >= chunk->bytes && p < chunk->bytes + chunk->size) return true;
  return false;
}

void arena_release(Arena *arena) {
  // The arena holds the signing key and the base string among the rest.
  char *current_end = arena->next;
  for (ArenaChunk *chunk = arena->chunks; chunk != nullptr;) {
    char *end = chunk == arena->chunks ? current_end : chunk->used_end;
    if (end != nullptr) OPENSSL_cleanse(chunk->bytes, static_cast<size_t>(end - chunk->bytes));
    ArenaChunk *older = chunk->older;
    std::free(chunk);
    chunk = older;
  }
  if (arena->local != nullptr) {
    char *end = arena->chunks == nullptr ? current_end : arena->local_used;
    if (end != nullptr && end > arena->local)
      OPENSSL_cleanse(arena->local, static_cast<size_t>(end - arena->local));
  }
  arena_start(arena, 0);
}
