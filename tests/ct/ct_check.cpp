// SPDX-License-Identifier: MIT
// Constant-time check of the four equality functions, run under valgrind
// memcheck. The bytes of both inputs are marked undefined before each call
// and only the returned value is marked defined after it: memcheck then
// reports every conditional jump and every memory index that depended on
// the bytes. The lengths and the null-ness of the pointers are public and
// stay defined.
//
// With --negative-control the same cases run against a deliberately leaky
// early-exit comparison defined here, and with --negative-control=index
// against one that has no branch but looks a table up by the bytes: memcheck
// must catch both. Those runs are expected to fail, and prove that the
// harness can fail.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvorin.h"

// The historic misspelled names are called here on purpose: they stay
// exported and must keep working.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

__attribute__((noinline)) int leaky_equals_n(const char *a, const char *b, size_t a_len,
                                             size_t b_len) {
  if (a_len != b_len) return 0;
  for (size_t i = 0; i < a_len; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

__attribute__((noinline)) int leaky_equals(const char *a, const char *b) {
  return leaky_equals_n(a, b, strlen(a), strlen(b));
}

// No branch on the bytes, but a memory index that depends on them (a cache
// timing channel).
volatile unsigned char kDiffers[256];

__attribute__((noinline)) int indexing_equals_n(const char *a, const char *b, size_t a_len,
                                                size_t b_len) {
  unsigned acc = static_cast<unsigned>(a_len ^ b_len);
  for (size_t i = 0; i < a_len && b_len > 0; ++i)
    acc |= kDiffers[static_cast<unsigned char>(a[i] ^ b[i % b_len])];
  return acc == 0;
}

__attribute__((noinline)) int indexing_equals(const char *a, const char *b) {
  return indexing_equals_n(a, b, strlen(a), strlen(b));
}

typedef int (*EqualsN)(const char *, const char *, size_t, size_t);
typedef int (*EqualsText)(const char *, const char *);

struct Case {
  const char *name;
  size_t a_len;
  size_t b_len;
  int differ_at;  // -1: the common prefix is equal
  int expected;
};

const Case kCases[] = {
    {"equal", 64, 64, -1, 1},
    {"differ in the first byte", 64, 64, 0, 0},
    {"differ in the last byte", 64, 64, 63, 0},
    {"a shorter than b", 63, 64, -1, 0},
    {"a longer than b", 64, 63, -1, 0},
    {"a much longer than b (b read cyclically)", 200, 7, -1, 0},
    {"single byte, equal", 1, 1, -1, 1},
    {"single byte, different", 1, 1, 0, 0},
};

// Fills a and b (each with a NUL after its length) with bytes that have the
// top bit set, so that the text forms' length scan finds no NUL among them.
void fill(const Case &c, char *a, char *b) {
  for (size_t i = 0; i < c.a_len; ++i) a[i] = static_cast<char>(0x80 | ((i * 37 + 11) & 0x7f));
  for (size_t i = 0; i < c.b_len; ++i) b[i] = static_cast<char>(0x80 | ((i * 37 + 11) & 0x7f));
  if (c.differ_at >= 0) b[c.differ_at] = static_cast<char>(b[c.differ_at] ^ 0x01);
  if (c.a_len > c.b_len && c.b_len > 0) {
    // b read cyclically must not match a by accident.
    for (size_t i = c.b_len; i < c.a_len; ++i) a[i] = b[i % c.b_len];
  }
  a[c.a_len] = '\0';
  b[c.b_len] = '\0';
}

// Marks every bit of the bytes undefined.
void secret_bytes(char *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

// Marks the bytes undefined except their top bit, which stays a defined 1:
// whether a byte is NUL stays public (the length of a text is not secret),
// everything else about it is secret.
void secret_text(char *p, size_t n) {
  if (!RUNNING_ON_VALGRIND) return;
  unsigned char *vbits = static_cast<unsigned char *>(malloc(n ? n : 1));
  memset(vbits, 0x7f, n);
  if (n > 0 && VALGRIND_SET_VBITS(p, vbits, n) != 1) {
    fprintf(stderr, "ct_check: VALGRIND_SET_VBITS failed\n");
    exit(3);
  }
  free(vbits);
}

int failures = 0;

void report(const char *function, const Case &c, int got) {
  VALGRIND_MAKE_MEM_DEFINED(&got, sizeof got);
  if (got != c.expected) {
    fprintf(stderr, "ct_check: %s, %s: got %d, expected %d\n", function, c.name, got, c.expected);
    ++failures;
  }
}

void run_n(const char *function, EqualsN f) {
  for (const Case &c : kCases) {
    char *a = static_cast<char *>(malloc(c.a_len + 1));
    char *b = static_cast<char *>(malloc(c.b_len + 1));
    fill(c, a, b);
    secret_bytes(a, c.a_len);
    secret_bytes(b, c.b_len);
    report(function, c, f(a, b, c.a_len, c.b_len));
    free(a);
    free(b);
  }
}

void run_text(const char *function, EqualsText f) {
  for (const Case &c : kCases) {
    char *a = static_cast<char *>(malloc(c.a_len + 1));
    char *b = static_cast<char *>(malloc(c.b_len + 1));
    fill(c, a, b);
    secret_text(a, c.a_len);
    secret_text(b, c.b_len);
    report(function, c, f(a, b));
    free(a);
    free(b);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool negative = argc > 1 && strcmp(argv[1], "--negative-control") == 0;
  bool indexing = argc > 1 && strcmp(argv[1], "--negative-control=index") == 0;
  for (int i = 1; i < 256; ++i) kDiffers[i] = 1;
  if (!RUNNING_ON_VALGRIND) {
    fprintf(stderr, "ct_check: not under valgrind; only the results are checked\n");
  }
  if (negative) {
    run_n("leaky_equals_n", leaky_equals_n);
    run_text("leaky_equals", leaky_equals);
  } else if (indexing) {
    run_n("indexing_equals_n", indexing_equals_n);
    run_text("indexing_equals", indexing_equals);
  } else {
    run_n("oauth_time_independent_equals_n", oauth_time_independent_equals_n);
    run_n("oauth_time_indepenent_equals_n", oauth_time_indepenent_equals_n);
    run_text("oauth_time_independent_equals", oauth_time_independent_equals);
    run_text("oauth_time_indepenent_equals", oauth_time_indepenent_equals);
  }
  if (failures != 0) return 2;
  fprintf(stderr, "ct_check: %s cases done\n",
          negative   ? "negative-control"
          : indexing ? "indexing negative-control"
                     : "all");
  return 0;
}
