// UTF-8 decoding for the query engine.
#include "query/query_text.h"

#include <cstdint>

namespace tarvo {

namespace {

// Decodes one sequence at s[0, n); returns its length, 0 when it is invalid (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t decode_one(const unsigned char* s, std::size_t n, std::uint32_t& cp) {
  // Reading s[0] needs n >= 1, which both callers ensure by looping only while i < n. The bytes C3
  // A9 give cp = 3, then (3 << 6) | 0x29 = 0xE9.
  const unsigned char c = s[0];
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte, or one from 0xF8 up, cannot begin a sequence.
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // min catches the overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append(std::uint32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(char16_t(cp));
  } else {
    // U+1F600 leaves 0xF600 here: 0x3D goes into the high half and 0x200 into the low one, giving
    // D83D DE00.
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::size_t utf8_to_utf16(const char* s, std::size_t n, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_one(p + i, n - i, cp);
    if (len == 0) return i;
    append(cp, out);
    i += len;
  }
  return n;
}

void bytes_to_utf16(const char* s, std::size_t n, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    std::uint32_t cp = 0;
    std::size_t len = decode_one(p + i, n - i, cp);
    if (len == 0) {
      // A lone E9 becomes U+00E9 and decoding resumes at the very next byte.
      cp = p[i];
      len = 1;
    }
    append(cp, out);
    i += len;
  }
}

}  // namespace tarvo
