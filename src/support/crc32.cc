// Slicing-by-8 CRC-32 (MSB first). The tables are built at compile time; no shared mutable
// state, so every function here is safe to call concurrently.
#include "support/crc32.h"

#include <array>

namespace tarvo {

namespace {

constexpr uint32_t polynomial = 0x04C11DB7u;

// tables[0] is the classic table: tables[0][i] is the CRC register after shifting in byte i
// with a zero register. tables[k][i] is the same byte followed by k zero bytes, which lets the
// main loop fold eight input bytes with eight independent look-ups.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; bit++) {
      c = (c & 0x80000000u) ? (c << 1) ^ polynomial : c << 1;
    }
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; k++) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t prev = t[k - 1][i];
      t[k][i] = (prev << 8) ^ t[0][prev >> 24];
    }
  }
  return t;
}

constexpr crc_tables tables = make_tables();

inline uint32_t load_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

uint32_t crc32_bytewise(const void* data, size_t len, uint32_t crc) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < len; i++) {
    crc = (crc << 8) ^ tables[0][(crc >> 24) ^ p[i]];
  }
  return crc;
}

uint32_t crc32(const void* data, size_t len, uint32_t crc) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len >= 8) {
    uint32_t hi = crc ^ load_be32(p);
    uint32_t lo = load_be32(p + 4);
    crc = tables[7][hi >> 24] ^ tables[6][(hi >> 16) & 0xFF] ^ tables[5][(hi >> 8) & 0xFF] ^
          tables[4][hi & 0xFF] ^ tables[3][lo >> 24] ^ tables[2][(lo >> 16) & 0xFF] ^
          tables[1][(lo >> 8) & 0xFF] ^ tables[0][lo & 0xFF];
    p += 8;
    len -= 8;
  }
  return crc32_bytewise(p, len, crc);
}

}  // namespace tarvo
