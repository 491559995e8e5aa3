// SPDX-License-Identifier: MIT
// Byte classification tables built at compile time, so that no locale can
// widen what counts as a digit or a letter. Private to the library.
#ifndef KELVORIN_BYTE_TABLE_H
#define KELVORIN_BYTE_TABLE_H

// One value per byte.
struct ByteTable {
  unsigned char value[256];
};

// Hexadecimal digit values, 0xFF for every other byte.
constexpr ByteTable make_hex_table() {
  ByteTable table{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned char v = 0xFF;
    if (c >= '0' && c <= '9') v = static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') v = static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') v = static_cast<unsigned char>(c - 'a' + 10);
    table.value[c] = v;
  }
  return table;
}

inline constexpr ByteTable kHexValue = make_hex_table();

// RFC 3986, 2.3: the unreserved set, the only bytes RFC 5849, 3.6 leaves
// unescaped: 1 for each of them, 0 for every other byte.
constexpr ByteTable make_unreserved_table() {
  ByteTable table{};
  for (unsigned c = 0; c < 256; ++c)
    table.value[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_' || c == '~'
                         ? 1
                         : 0;
  return table;
}

#endif
