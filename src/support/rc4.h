// RC4 stream cipher: key scheduling and keystream output as published, with no initial
// output discarded. The page pool uses it to build the page keystream of an enciphered data
// file. An rc4 object is not thread-safe; separate objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

class rc4 {
 public:
  // Keys the generator with `key_len` bytes of `key`.
  // Key bytes are used cyclically (byte n % key_len); at most 256 of them matter. An empty
  // key leaves the identity permutation (callers always give at least one byte).
  rc4(const void* key, size_t key_len);

  // Writes the next `size` keystream bytes into `out`.
  void keystream(void* out, size_t size);

  // Exclusive-ors the next `size` keystream bytes into `buf` (enciphers or deciphers).
  void apply(void* buf, size_t size);

 private:
  uint8_t next();

  uint8_t s_[256];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace tarvo
