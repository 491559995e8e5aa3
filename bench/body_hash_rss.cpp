// SPDX-License-Identifier: MIT
// Hashes one file with oauth_body_hash_file() and prints the result and the
// process's peak resident set size in KiB, for comparing file sizes.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "kelvorin.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  char *hash = oauth_body_hash_file(argv[1]);
  if (!hash) {
    std::fprintf(stderr, "%s: can not open %s\n", argv[0], argv[1]);
    return 1;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s maxrss_kib=%ld\n", hash, usage.ru_maxrss);
  std::free(hash);
  return 0;
}
