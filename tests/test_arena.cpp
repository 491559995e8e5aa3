// SPDX-License-Identifier: MIT
// The working arena: blocks of every size stay apart and aligned, keep
// their sizes, belong to their arena, and survive the growth of the arena
// until it is released.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "arena.h"

namespace {

TEST(Arena, BlocksStayApartAlignedAndSizedAcrossChunks) {
  for (size_t expected : {size_t{0}, size_t{100}, size_t{1} << 16}) {
    SCOPED_TRACE("expected " + std::to_string(expected));
    Arena arena;
    arena_start(&arena, expected);
    std::mt19937 rng(static_cast<unsigned>(expected) + 1);
    struct Block {
      unsigned char *at;
      size_t size;
      unsigned char fill;
    };
    std::vector<Block> blocks;
    // Small blocks, blocks larger than any chunk so far, and empty ones.
    for (int i = 0; i < 2000; ++i) {
      size_t size = rng() % 64;
      if (i % 97 == 0) size = 5000 + rng() % 70000;
      if (i % 13 == 0) size = 0;
      auto *at = static_cast<unsigned char *>(arena_alloc(&arena, size));
      ASSERT_NE(at, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % alignof(std::max_align_t), 0u);
      ASSERT_EQ(arena_block_size(at), size);
      ASSERT_TRUE(arena_owns(&arena, at));
      const auto fill = static_cast<unsigned char>(i);
      std::memset(at, fill, size);
      blocks.push_back({at, size, fill});
    }
    // Nothing written later reached an earlier block.
    for (const Block &b : blocks) {
      for (size_t j = 0; j < b.size; ++j) ASSERT_EQ(b.at[j], b.fill);
      ASSERT_EQ(arena_block_size(b.at), b.size);
    }
    int outside = 0;
    EXPECT_FALSE(arena_owns(&arena, &outside));
    std::vector<char> heap(64);
    EXPECT_FALSE(arena_owns(&arena, heap.data()));
    arena_release(&arena);
    EXPECT_FALSE(arena_owns(&arena, blocks.front().at));
  }
}

TEST(Arena, ReleasingAnUnusedArenaIsHarmless) {
  Arena arena;
  arena_start(&arena, 1000);
  arena_release(&arena);
  arena_release(&arena);
}

}  // namespace

namespace {

// The caller's buffer serves the first blocks; once it is full the arena
// goes on in heap chunks, and releasing wipes the buffer as far as it was
// used.
TEST(Arena, CallersBufferComesFirstAndIsWiped) {
  alignas(std::max_align_t) unsigned char local[256];
  std::memset(local, 0xAB, sizeof local);
  Arena arena;
  arena_start_local(&arena, local, sizeof local, 100);
  auto *first = static_cast<unsigned char *>(arena_alloc(&arena, 64));
  EXPECT_TRUE(first >= local && first < local + sizeof local);
  std::memset(first, 0x5A, 64);
  auto *spilled = static_cast<unsigned char *>(arena_alloc(&arena, 512));
  EXPECT_FALSE(spilled >= local && spilled < local + sizeof local);
  EXPECT_TRUE(arena_owns(&arena, first));
  EXPECT_TRUE(arena_owns(&arena, spilled));
  EXPECT_EQ(arena_block_size(spilled), 512u);
  arena_release(&arena);
  // The used part (size slot and block) is zero, the rest untouched.
  for (size_t i = 0; i < static_cast<size_t>(first - local) + 64; ++i) ASSERT_EQ(local[i], 0) << i;
  EXPECT_EQ(local[sizeof local - 1], 0xAB);
}

}  // namespace
