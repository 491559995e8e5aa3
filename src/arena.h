/* SPDX-License-Identifier: MIT */
/* A working arena for one call: blocks handed out by bumping a pointer,
 * released all at once, every byte handed out wiped first. The URL signing
 * functions build their parameter array in one, since that array never
 * leaves the library. Internal to the library. */
#ifndef KELVORIN_ARENA_H
#define KELVORIN_ARENA_H

#include <stddef.h>

struct ArenaChunk;

struct Arena {
  char *next;         /* where the next block starts */
  char *end;          /* the end of the current chunk */
  ArenaChunk *chunks; /* newest first */
  size_t first_size;  /* the size of the first chunk, once one is needed */
  char *local;        /* the caller's buffer used before any chunk, or null */
  char *local_end;    /* its end */
  char *local_used;   /* how far it was used, once a chunk took over */
};

/* Starts an empty arena whose first chunk, taken at the first block, holds
 * at least expected bytes of blocks. */
void arena_start(Arena *arena, size_t expected);

/* As arena_start(), with the caller's buffer (aligned for any object, on
 * its stack, say) used for the blocks before any chunk is taken: a typical
 * call then takes no heap memory at all. The buffer is wiped at release
 * and must outlive the arena. */
void arena_start_local(Arena *arena, void *buffer, size_t size, size_t expected);

/* A block of size bytes, aligned for any object; fail-stop like xmalloc().
 * Its size is kept in front of it (arena_block_size()). */
void *arena_alloc(Arena *arena, size_t size);

/* The size that block was handed out with. */
size_t arena_block_size(const void *block);

/* Whether block lies in one of arena's chunks. */
bool arena_owns(const Arena *arena, const void *block);

/* Wipes every byte handed out and returns the heap chunks. */
void arena_release(Arena *arena);

#endif
