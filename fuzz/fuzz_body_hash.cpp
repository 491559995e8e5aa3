// SPDX-License-Identifier: MIT
// Body hash: a memory block and a file with the same bytes give the same
// text, "oauth_body_hash=" and the Base64 of the block's SHA-1 digest as
// libcrypto computes it, whatever the bytes (NULs included) and wherever the
// file's 64 KiB read steps fall.
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_common.h"
#include "kelvorin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(data, size, digest);
  char *b64 = oauth_encode_base64(SHA_DIGEST_LENGTH, digest);
  std::string expected = std::string("oauth_body_hash=") + b64;
  free(b64);
  FUZZ_CHECK(expected.size() == 44);

  char *from_data = oauth_body_hash_data(size, reinterpret_cast<const char *>(data));
  FUZZ_CHECK(from_data != nullptr && expected == from_data);
  free(from_data);

  unsigned char *copy = static_cast<unsigned char *>(malloc(SHA_DIGEST_LENGTH));
  memcpy(copy, digest, SHA_DIGEST_LENGTH);
  char *encoded = oauth_body_hash_encode(SHA_DIGEST_LENGTH, copy);  // takes copy over
  FUZZ_CHECK(encoded != nullptr && expected == encoded);
  free(encoded);

  int fd = memfd_create("kelvorin-body", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t w = write(fd, data + written, size - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  if (written == size) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    char *from_file = oauth_body_hash_file(path.c_str());
    FUZZ_CHECK(from_file != nullptr && expected == from_file);
    free(from_file);
  }
  close(fd);
  return 0;
}
