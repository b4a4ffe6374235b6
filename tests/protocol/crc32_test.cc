// CRC-32 (MSB first, polynomial 0x04C11DB7, initial 0, no reflection, no final xor).
#include "support/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace tarvo {
namespace {

// Bit-at-a-time definition, independent of the tables.
uint32_t crc32_bits(const uint8_t* p, size_t n, uint32_t crc = 0) {
  for (size_t i = 0; i < n; i++) {
    crc ^= uint32_t(p[i]) << 24;
    for (int b = 0; b < 8; b++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(Crc32, KnownValues) {
  const char* check = "123456789";
  EXPECT_EQ(crc32(check, 9), 0x89A1897Fu);
  EXPECT_EQ(crc32_bytewise(check, 9), 0x89A1897Fu);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
  // With initial value 0 and no inversion, leading zero bytes do not change the sum.
  const uint8_t zeros[32] = {};
  EXPECT_EQ(crc32(zeros, sizeof zeros), 0u);
}

TEST(Crc32, SlicedMatchesBitwiseAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (auto& b : buf) b = uint8_t(rng());
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t len = 0; len + offset <= buf.size(); len += (len < 40 ? 1 : 37)) {
      ASSERT_EQ(crc32(buf.data() + offset, len), crc32_bits(buf.data() + offset, len))
          << "offset " << offset << " length " << len;
    }
  }
}

TEST(Crc32, ContinuesAcrossPieces) {
  std::vector<uint8_t> buf(1000);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(i * 31 + 5);
  uint32_t whole = crc32(buf.data(), buf.size());
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    EXPECT_EQ(crc32(buf.data() + cut, buf.size() - cut, crc32(buf.data(), cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace tarvo
