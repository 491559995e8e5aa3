// SPDX-License-Identifier: MIT
// Base64: decoding an encoded block gives it back, the encoded text uses only
// the RFC 4648 alphabet with correct padding, and decoding any text stays
// within the room the header promises (3 * ceil(len / 4) + 1 bytes, and
// len + 3 bytes): the destination is allocated to exactly the smaller of the
// two, so that AddressSanitizer catches every byte written beyond it.
#include "fuzz_common.h"
#include "kelvorin.h"

namespace {

bool in_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;

  // Round trip of the raw bytes, NULs included. A size of 0 means "measure
  // a text", so the empty block goes through the text form.
  int n = static_cast<int>(size);
  char *encoded = n > 0 ? oauth_encode_base64(n, data)
                        : oauth_encode_base64(0, reinterpret_cast<const unsigned char *>(""));
  FUZZ_CHECK(encoded != nullptr);
  size_t len = strlen(encoded);
  FUZZ_CHECK(len == 4 * ((size + 2) / 3));
  size_t pad = size % 3 == 0 ? 0 : 3 - size % 3;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (i >= len - pad) {
      FUZZ_CHECK(c == '=');
    } else {
      FUZZ_CHECK(in_alphabet(c));
    }
  }
  size_t room = 3 * ((len + 3) / 4) + 1;
  unsigned char *decoded = static_cast<unsigned char *>(malloc(room));
  int got = oauth_decode_base64(decoded, encoded);
  FUZZ_CHECK(got == n);
  FUZZ_CHECK(size == 0 || memcmp(decoded, data, size) == 0);
  free(decoded);
  free(encoded);

  // Any text: the decoder writes no more than the promised room.
  std::string text = fuzz::text_of(data, size);
  size_t l = text.size();
  if (l > 0) {
    size_t by_quads = 3 * ((l + 3) / 4) + 1;
    size_t by_len = l + 3;
    room = by_quads < by_len ? by_quads : by_len;
    decoded = static_cast<unsigned char *>(malloc(room));
    got = oauth_decode_base64(decoded, text.c_str());
    FUZZ_CHECK(got >= 0 && static_cast<size_t>(got) < room);
    FUZZ_CHECK(decoded[got] == '\0');
    free(decoded);
  }

  // The single-character mappings agree with each other and with the
  // whole-buffer coders' alphabet.
  for (size_t i = 0; i < size && i < 64; ++i) {
    unsigned char v = data[i];
    char c = oauth_b64_encode(v);
    FUZZ_CHECK(oauth_b64_is_base64(c) == 1);
    FUZZ_CHECK(oauth_b64_decode(c) == (v > 63 ? 63 : v));
    char ch = static_cast<char>(v);
    int is = oauth_b64_is_base64(ch);
    FUZZ_CHECK(is == ((in_alphabet(v) || v == '=') ? 1 : 0));
    if (in_alphabet(v)) FUZZ_CHECK(oauth_b64_encode(oauth_b64_decode(ch)) == ch);
    else FUZZ_CHECK(oauth_b64_decode(ch) == 63);
  }
  return 0;
}
