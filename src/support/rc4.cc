// RC4 key scheduling and output generation. Not thread-safe per object.
#include "support/rc4.h"

namespace tarvo {

rc4::rc4(const void* key, size_t key_len) {
  const uint8_t* k = static_cast<const uint8_t*>(key);
  for (int n = 0; n < 256; n++) s_[n] = static_cast<uint8_t>(n);
  if (key_len == 0) return;  // identity permutation; callers never key with nothing
  uint8_t j = 0;
  for (size_t n = 0; n < 256; n++) {
    j = static_cast<uint8_t>(j + s_[n] + k[n % key_len]);
    uint8_t t = s_[n];
    s_[n] = s_[j];
    s_[j] = t;
  }
}

uint8_t rc4::next() {
  i_ = static_cast<uint8_t>(i_ + 1);
  j_ = static_cast<uint8_t>(j_ + s_[i_]);
  uint8_t t = s_[i_];
  s_[i_] = s_[j_];
  s_[j_] = t;
  return s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
}

void rc4::keystream(void* out, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(out);
  for (size_t n = 0; n < size; n++) p[n] = next();
}

void rc4::apply(void* buf, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  for (size_t n = 0; n < size; n++) p[n] ^= next();
}

}  // namespace tarvo
