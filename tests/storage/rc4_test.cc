// RC4 against published test vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/rc4.h"

namespace tarvo {
namespace {

// Feeds the rc4 class known keys and compares its output, turned into upper-case hex with the high
// digit first, with the expected text. One test enciphers short texts in place, leaving out the
// terminating zero; the other asks for bare keystream.
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(rc4, published_vectors) {
  struct row {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  for (const row& r : std::vector<row>{{"Key", "Plaintext", "BBF316E8D940AF0AD3"},
                                       {"Wiki", "pedia", "1021BF0420"},
                                       {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"}}) {
    std::vector<uint8_t> buf(r.plain, r.plain + std::strlen(r.plain));
    rc4(r.key, std::strlen(r.key)).apply(buf.data(), buf.size());
    EXPECT_EQ(hex(buf), r.cipher) << r.key;
  }
}

TEST(rc4, keystream_continues_across_calls) {
  // Key 0x0102030405 (RFC 6229), first 16 output bytes.
  const uint8_t key[] = {1, 2, 3, 4, 5};
  std::vector<uint8_t> a(16);
  rc4 gen(key, sizeof key);
  // Splits 16 bytes into 5 and 11: the generator must keep its state, since a restart would repeat
  // the first bytes from position 5.
  gen.keystream(a.data(), 5);
  gen.keystream(a.data() + 5, 11);
  EXPECT_EQ(hex(a), "B2396305F03DC027CCC3524A0A1118A8");
}

}  // namespace
}  // namespace tarvo
